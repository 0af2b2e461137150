// The packed-row core's reads: a snapshot's key rows, prefetched as a walk
// lists children; the items of a packed row, batch after batch and by
// identifier, and of the open key in a write transaction; and the reads of
// the layouts of a row per item.
#include <utility>

#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "store/packed_core.h"

namespace mb {
namespace {

// Spare rows the snapshot keeps for reuse: a batch of children's, each of
// no more than a few pages. Reusing a read row's node and storage for the
// next one listed, rather than a free and an allocation a key, takes a
// bushy-tenth export 4% fewer instructions (bench/instructions: 138.8M
// against 144.7M).
constexpr std::size_t kBatchOfRows = kFirstBatchRows;
constexpr std::size_t kSpareRowBytes = 16 << 10;
// What a snapshot keeps of the rows of children it listed but did not read.
constexpr std::size_t kMostPrefetchedBytes = 4 << 20;
// The chunk rows of a key a snapshot's enumeration fetches at once, and
// the bytes it holds of them at most (a row at least): a few chunks a
// round trip, whatever the size of the key.
constexpr std::size_t kChunksAhead = 8;
constexpr std::size_t kChunksAheadBytes = 256 << 10;

void CopyHeader(const PackedEntry& entry, Item* item) {
  item->identifier = entry.item.identifier;
  item->attributes = entry.item.attributes;
  item->userType = entry.item.userType;
  item->dataType = entry.item.dataType;
  item->dataTag = entry.item.dataTag;
}

}  // namespace

HRESULT PackedCore::ReadKeyRow(KeyId key) {
  if (read_.key == key) return S_OK;
  read_.key = kNoKey;
  if (auto it = prefetched_.find(key); it != prefetched_.end()) {
    // The row's storage changes places with that of the row read before,
    // which the next Prefetch reuses, with the map's node.
    auto node = prefetched_.extract(it);
    read_.row.swap(node.mapped());
    prefetched_bytes_ -= read_.row.data.size() + sizeof(KeyRow);
    missed_while_full_ = 0;
    // Only small storage is kept: a spare holds what its last row took.
    if (spare_rows_.size() < kBatchOfRows &&
        node.mapped().data.capacity() <= kSpareRowBytes) {
      spare_rows_.push_back(std::move(node));
    }
    read_.Start();
    read_.key = key;
    return S_OK;
  }
  // Rows kept that reads keep missing are not what this walk reads.
  if (prefetched_bytes_ > kMostPrefetchedBytes &&
      ++missed_while_full_ > kBatchOfRows) {
    prefetched_.clear();
    prefetched_bytes_ = 0;
    missed_while_full_ = 0;
  }
  bool found = false;
  if (HRESULT s =
          engine_->ReadKeyRow(key, /*with_data=*/true, &read_.row, &found);
      s < 0) {
    return s;
  }
  if (HRESULT s = CheckRow(key, read_.row, found); s < 0) return s;
  read_.Start();
  read_.key = key;
  return S_OK;
}

// A child's row comes with the listing that names it, rather than by a
// read of its own as the walk reaches it: a bushy-tenth export takes 36%
// fewer instructions so (bench/instructions: 138.8M against 216.9M), and
// a PostgreSQL one a round trip a key fewer.
//
// What is kept is bounded: a walk needs the rows of the children of the
// keys on its path, which it reads in order. Once the bound is reached
// nothing more is kept until reads take rows out. (A walk that lists a
// key's many subkeys before it reads them, as an export does, lists them
// again as it reaches them: their first listing keeps no row,
// ListChildren.)
void PackedCore::Prefetch(KeyRow* row) {
  auto it = prefetched_.find(row->id);
  if (it == prefetched_.end() && prefetched_bytes_ > kMostPrefetchedBytes) {
    return;
  }
  if (it != prefetched_.end()) {
    prefetched_bytes_ -= it->second.data.size() + sizeof(KeyRow);
  } else if (!spare_rows_.empty()) {
    auto node = std::move(spare_rows_.back());
    spare_rows_.pop_back();
    node.key() = row->id;
    it = prefetched_.insert(std::move(node)).position;
  } else {
    it = prefetched_.try_emplace(row->id).first;
  }
  // The listed row's storage goes to the listing's next use.
  it->second.swap(*row);
  prefetched_bytes_ += it->second.data.size() + sizeof(KeyRow);
}

HRESULT PackedCore::ListChildren(KeyId parent, KeyId after, std::size_t limit,
                                 std::vector<ChildKey>* out) {
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ == 0) {
    out->clear();
    return S_OK;
  }
  bool prefetch = false;
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = WritePending(); s < 0) return s;
  } else {
    // A snapshot's walk reads each child's row next: its row comes with
    // its name, read once (ReadKeyRow takes it from the rows prefetched).
    prefetch = version_ >= 3;
    // The row a walk read last is the parent whose children it lists
    // next. A key that counts no subkeys, and was seen to have none when
    // it was listed, costs no search: most keys of a tree are leaves, and a
    // search each made a bushy export 1.42x as long (bench/compare).
    if (prefetch && read_.key == parent) {
      if (read_.row.subkeys == 0 && read_.row.children_seen == 0) {
        out->clear();
        return S_OK;
      }
      // Children that take more than one listing are listed again, with
      // their rows, as the walk reaches them: this first listing is for
      // their names (an export writes them all before any child).
      if (static_cast<std::uint64_t>(read_.row.subkeys) > limit) {
        prefetch = false;
      }
    }
  }
  if (HRESULT s =
          engine_->ListChildren(parent, after, limit, prefetch, &listed_);
      s < 0) {
    return s;
  }
  const std::size_t n = listed_.size();
  for (std::size_t i = 0; i < n; ++i) {
    KeyRow& row = listed_[i];
    ChildKey& child = RowSlot(out, i);
    child.id = row.id;
    if (HRESULT s = CheckChildRow(parent, row, &child.name); s < 0) {
      out->resize(i);
      return s;
    }
    if (prefetch) Prefetch(&row);
  }
  out->resize(n);
  return S_OK;
}

void PackedCore::ReadRow::Start() {
  chunk = kKeyRowChunk;
  reader = PackedItemReader(row.data);
  place = 0;
  ahead.clear();
  ahead_at = 0;
  bucket_valid = false;
  found_row.id = 0;
}

std::int64_t PackedCore::Position(std::int64_t chunk, std::size_t place) const {
  if (version_ < 5) return static_cast<std::int64_t>(place);
  return ItemPosition(chunk, place);
}

void PackedCore::Unposition(std::int64_t position, std::int64_t* chunk,
                            std::size_t* place) const {
  if (version_ < 5) {
    *chunk = kKeyRowChunk;
    *place = static_cast<std::size_t>(position);
    return;
  }
  *chunk = ChunkOf(position);
  *place = PlaceOf(position);
}

HRESULT PackedCore::SeekRead(std::int64_t position, bool* there) {
  *there = true;
  std::int64_t chunk = kKeyRowChunk;
  std::size_t place = 0;
  Unposition(position, &chunk, &place);
  // A read that goes on from where the last one stopped starts there.
  if (chunk == read_.chunk && place == read_.place) return S_OK;
  if (chunk == kKeyRowChunk) {
    read_.Start();
  } else if (chunk != read_.chunk) {
    bool found = false;
    if (HRESULT s = engine_->ReadChunk(chunk, &read_.chunk_row, &found);
        s < 0) {
      return s;
    }
    if (!found) {
      *there = false;
      return S_OK;
    }
    read_.chunk_row.id = chunk;
    if (HRESULT s = CheckChunk(read_.key, read_.chunk_row, true); s < 0) {
      return s;
    }
    read_.chunk = chunk;
    read_.ahead.clear();
    read_.ahead_at = 0;
  }
  read_.reader = PackedItemReader(chunk == kKeyRowChunk
                                      ? std::string_view(read_.row.data)
                                      : std::string_view(read_.chunk_row.data));
  read_.place = 0;
  while (read_.place < place &&
         read_.reader.Next(&read_.entry, /*copy_value=*/false)) {
    ++read_.place;
  }
  return Cut(read_.key);
}

HRESULT PackedCore::NextReadChunk(bool* more) {
  *more = false;
  if (version_ < 5) return S_OK;
  if (read_.ahead_at == read_.ahead.size()) {
    // A key that fits its row has no chunk rows.
    if (read_.chunk == kKeyRowChunk &&
        read_.row.items <= static_cast<std::int64_t>(read_.place)) {
      return S_OK;
    }
    if (HRESULT s = engine_->ListChunks(read_.key, read_.chunk, kChunksAhead,
                                        kChunksAheadBytes, &read_.ahead);
        s < 0) {
      return s;
    }
    read_.ahead_at = 0;
    if (read_.ahead.empty()) return S_OK;
  }
  read_.chunk_row.swap(read_.ahead[read_.ahead_at++]);
  if (HRESULT s = CheckChunk(read_.key, read_.chunk_row, true); s < 0) {
    return s;
  }
  read_.chunk = read_.chunk_row.id;
  read_.reader = PackedItemReader(read_.chunk_row.data);
  read_.place = 0;
  *more = true;
  return S_OK;
}

HRESULT PackedCore::FindRead(std::uint32_t identifier, bool* found,
                             std::string_view* value, std::int64_t* position) {
  *found = false;
  PackedItemReader reader(read_.row.data);
  std::size_t place = 0;
  while (reader.Next(&read_.entry, /*copy_value=*/false)) {
    ++place;
    if (read_.entry.item.identifier == identifier) {
      *found = true;
      *value = reader.last_value();
      *position = Position(kKeyRowChunk, place);
      return S_OK;
    }
  }
  if (reader.damaged()) return Damaged(read_.key, "its items' bytes are cut");
  if (version_ < 5 || read_.row.items <= static_cast<std::int64_t>(place)) {
    return S_OK;
  }
  // The index names the chunk of the item.
  const std::int64_t bucket = BucketOf(identifier);
  if (!read_.bucket_valid || read_.bucket.bucket() != bucket) {
    read_.bucket_valid = false;
    bool there = false;
    if (HRESULT s =
            engine_->ReadIndexRow(read_.key, bucket, &index_bytes_, &there);
        s < 0) {
      return s;
    }
    read_.bucket.Reset(bucket);
    std::string why;
    if (there && !read_.bucket.Assign(bucket, index_bytes_, &why)) {
      return Damaged(read_.key, why);
    }
    read_.bucket_valid = true;
  }
  std::int64_t chunk = kKeyRowChunk;
  if (!read_.bucket.Find(identifier, &chunk)) return S_OK;
  const std::string names = "its index names chunk " + std::to_string(chunk) +
                            " for item #" + std::to_string(identifier) +
                            ", which does not hold it";
  if (chunk == kKeyRowChunk) return Damaged(read_.key, names);
  if (read_.found_row.id != chunk) {
    read_.found_row.id = 0;
    bool there = false;
    if (HRESULT s = engine_->ReadChunk(chunk, &read_.found_row, &there);
        s < 0) {
      return s;
    }
    read_.found_row.id = chunk;
    if (HRESULT s = CheckChunk(read_.key, read_.found_row, there); s < 0) {
      read_.found_row.id = 0;
      return s;
    }
  }
  PackedItemReader in_chunk(read_.found_row.data);
  place = 0;
  while (in_chunk.Next(&read_.entry, /*copy_value=*/false)) {
    ++place;
    if (read_.entry.item.identifier == identifier) {
      *found = true;
      *value = in_chunk.last_value();
      *position = ItemPosition(chunk, place);
      return S_OK;
    }
  }
  return Damaged(read_.key, names);
}

HRESULT PackedCore::ListOpenItems(KeyId key, std::int64_t after_row,
                                  std::size_t limit, std::size_t byte_budget,
                                  std::vector<StoredItem>* out) {
  std::size_t n = 0, bytes = 0;
  if (HRESULT s = OpenKey(key); s < 0) return s;
  std::int64_t chunk = kKeyRowChunk;
  std::size_t place = 0;
  Unposition(after_row, &chunk, &place);
  bool more = true;
  if (chunk == kKeyRowChunk) {
    if (HRESULT s = LoadChunk(kKeyRowChunk); s < 0) return s;
  } else {
    bool found = false;
    if (HRESULT s = LoadChunk(chunk, &found); s < 0) return s;
    if (!found) {
      // Its chunk went with its last item: the enumeration goes on after.
      if (HRESULT s = LoadNextChunk(chunk, &more); s < 0) return s;
      place = 0;
    }
  }
  while (more && n < limit && bytes < byte_budget) {
    if (place >= open_.list.size()) {
      if (HRESULT s = LoadNextChunk(open_.chunk, &more); s < 0) return s;
      place = 0;
      continue;
    }
    StoredItem& row = RowSlot(out, n++);
    row.row = Position(open_.chunk, ++place);
    std::string_view value;
    open_.list.Get(place - 1, &open_.entry, &value);
    row.sealed = open_.entry.sealed;
    if (HRESULT s = CopyEntry(key, open_.entry, value, &row.item); s < 0) {
      return s;
    }
    bytes += row.item.value.size();
  }
  out->resize(n);
  return S_OK;
}

HRESULT PackedCore::FindPath(KeyId base,
                             std::span<const std::u16string_view> names,
                             std::optional<std::uint32_t> item,
                             std::vector<KeyId>* ids) {
  ids->clear();
  // A writer's keys may wait in what it holds back, which its FindChild
  // knows.
  if (mode_ != Mode::kSnapshot) {
    KeyId at = base;
    for (std::u16string_view name : names) {
      if (HRESULT s = FindChild(at, name, &at); s < 0 || at == kNoKey) {
        return s;
      }
      ids->push_back(at);
    }
    return S_OK;
  }
  path_bytes_.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    path_bytes_[i].clear();
    AppendUtf16Le(names[i], &path_bytes_[i]);
  }
  const PathLookup lookup{.base = base,
                          .names = path_bytes_,
                          .has_item = item.has_value(),
                          .identifier = item.value_or(0),
                          .bucket = BucketOf(item.value_or(0))};
  PathFound& found = path_found_;
  found.ids.clear();
  found.has_row = false;
  if (!begun_) {
    if (HRESULT s = Begun(&lookup, &found); s < 0) return s;
  } else if (version_ != 0) {
    if (HRESULT s = engine_->ResolvePath(lookup, &found); s < 0) return s;
  }
  if (version_ == 0) return S_OK;
  KeyId parent = base;
  for (std::size_t i = 0; i < found.ids.size() && i < names.size(); ++i) {
    if (found.ids[i] == kRootKey) {
      ids->clear();
      return Damaged(parent, "the root's row is named as its child");
    }
    parent = found.ids[i];
    ids->push_back(parent);
  }
  // The row of the path's key serves the reads that follow, as a listed
  // child's does. One that does not hold together is left for its read,
  // which says so as it would have.
  if (found.has_row && version_ >= 3 && !ids->empty() &&
      ids->size() == names.size() && read_.key != parent) {
    found.row.id = parent;
    if (CheckRow(parent, found.row, true) >= 0) {
      Prefetch(&found.row);
    } else {
      ClearErrorDescription();
    }
  }
  return S_OK;
}

HRESULT PackedCore::ListItems(KeyId key, std::int64_t after_row,
                              std::size_t limit, std::size_t byte_budget,
                              std::vector<StoredItem>* out) {
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ == 0) {
    out->clear();
    return S_OK;
  }
  if (version_ < 3) {
    return ListItemRows(key, after_row, limit, byte_budget, out);
  }
  if (mode_ == Mode::kWrite) {
    return ListOpenItems(key, after_row, limit, byte_budget, out);
  }
  std::size_t n = 0, bytes = 0;
  if (HRESULT s = ReadKeyRow(key); s < 0) return s;
  bool there = false;
  if (HRESULT s = SeekRead(after_row, &there); s < 0) return s;
  // Large values are read together once the batch is known.
  wanted_.clear();
  while (there && n < limit && bytes < byte_budget) {
    if (!read_.reader.Next(&read_.entry, /*copy_value=*/false)) {
      if (HRESULT s = Cut(key); s < 0) return s;
      if (HRESULT s = NextReadChunk(&there); s < 0) return s;
      continue;
    }
    StoredItem& row = RowSlot(out, n++);
    row.row = Position(read_.chunk, ++read_.place);
    row.sealed = read_.entry.sealed;
    CopyHeader(read_.entry, &row.item);
    if (read_.entry.large_row == 0) {
      row.item.value.assign(read_.reader.last_value());
      bytes += row.item.value.size();
    } else {
      row.item.value.clear();
      wanted_.push_back({read_.entry.large_row, read_.entry.large_size,
                         read_.entry.item.identifier, n - 1});
      bytes += read_.entry.large_size;
    }
  }
  out->resize(n);
  if (HRESULT s = ReadLargeValues(key, out); s < 0) return s;
  return Cut(key);
}

HRESULT PackedCore::FindEntry(KeyId key, std::uint32_t identifier, bool* found,
                              const PackedEntry** entry,
                              std::string_view* value, std::int64_t* position) {
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = OpenKey(key); s < 0) return s;
    std::size_t at = 0;
    if (HRESULT s = Locate(identifier, found, &at); s < 0 || !*found) return s;
    *position = Position(open_.chunk, at + 1);
    open_.list.Get(at, &open_.entry, value);
    *entry = &open_.entry;
    return S_OK;
  }
  if (HRESULT s = ReadKeyRow(key); s < 0) return s;
  *entry = &read_.entry;
  return FindRead(identifier, found, value, position);
}

HRESULT PackedCore::FindItem(KeyId key, std::uint32_t identifier,
                             StoredItem* item, bool* found) {
  *found = false;
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ == 0) return S_OK;
  if (version_ < 3) return FindItemRow(key, identifier, item, found);
  const PackedEntry* entry = nullptr;
  std::string_view value;
  if (HRESULT s = FindEntry(key, identifier, found, &entry, &value, &item->row);
      s < 0 || !*found) {
    return s;
  }
  item->sealed = entry->sealed;
  return CopyEntry(key, *entry, value, &item->item);
}

HRESULT PackedCore::FindItemAttributes(KeyId key, std::uint32_t identifier,
                                       std::uint32_t* attributes, bool* found) {
  *found = false;
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ == 0) return S_OK;
  if (version_ < 3) {
    StoredItem item;
    if (HRESULT s = FindItemRow(key, identifier, &item, found);
        s < 0 || !*found) {
      return s;
    }
    *attributes = item.item.attributes;
    return S_OK;
  }
  const PackedEntry* entry = nullptr;
  std::string_view value;
  std::int64_t position = 0;
  if (HRESULT s = FindEntry(key, identifier, found, &entry, &value, &position);
      s < 0 || !*found) {
    return s;
  }
  *attributes = entry->item.attributes;
  return S_OK;
}

HRESULT PackedCore::ListItemAttributes(KeyId key, std::size_t limit,
                                       std::vector<ItemAttributes>* out,
                                       bool* complete) {
  out->clear();
  *complete = true;
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ == 0) return S_OK;
  if (version_ < 3) {
    std::vector<StoredItem> rows;
    for (std::int64_t after = 0;;) {
      if (HRESULT s = ListItemRows(key, after, kFirstBatchRows,
                                   kFirstBatchBytes, &rows);
          s < 0) {
        return s;
      }
      if (rows.empty()) return S_OK;
      for (const StoredItem& row : rows) {
        if (out->size() == limit) {
          out->clear();
          *complete = false;
          return S_OK;
        }
        out->push_back({row.item.identifier, row.item.attributes, row.sealed});
      }
      after = rows.back().row;
    }
  }
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = OpenKey(key); s < 0) return s;
    if (open_.items > static_cast<std::int64_t>(limit)) {
      *complete = false;
      return S_OK;
    }
    if (HRESULT s = LoadChunk(kKeyRowChunk); s < 0) return s;
    for (bool more = true; more;) {
      open_.list.ListAttributes(out);
      if (HRESULT s = LoadNextChunk(open_.chunk, &more); s < 0) return s;
    }
    return S_OK;
  }
  if (HRESULT s = ReadKeyRow(key); s < 0) return s;
  if (read_.row.items > static_cast<std::int64_t>(limit)) {
    *complete = false;
    return S_OK;
  }
  if (HRESULT s = SeekRead(0, complete); s < 0) return s;
  *complete = true;
  for (bool more = true; more;) {
    while (read_.reader.Next(&read_.entry, /*copy_value=*/false)) {
      ++read_.place;
      if (out->size() == limit) {  // more than the row counts: damage
        return Damaged(key, "its row counts " +
                                std::to_string(read_.row.items) +
                                " items and holds others");
      }
      out->push_back({read_.entry.item.identifier, read_.entry.item.attributes,
                      read_.entry.sealed});
    }
    if (HRESULT s = Cut(key); s < 0) return s;
    if (HRESULT s = NextReadChunk(&more); s < 0) return s;
  }
  return S_OK;
}

HRESULT PackedCore::ReadKeyCounts(KeyId key, KeyCounts* counts, bool* kept) {
  *kept = false;
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ < 3) return S_OK;
  const KeyRow* row = nullptr;
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = WritePending(); s < 0) return s;
  } else if (key == read_.key) {
    row = &read_.row;
  } else if (auto it = prefetched_.find(key); it != prefetched_.end()) {
    row = &it->second;
  }
  KeyRow read;
  if (row == nullptr) {
    bool found = false;
    if (HRESULT s =
            engine_->ReadKeyRow(key, /*with_data=*/false, &read, &found);
        s < 0) {
      return s;
    }
    if (HRESULT s = CheckRow(key, read, found); s < 0) return s;
    row = &read;
  }
  counts->subkeys = static_cast<std::uint64_t>(row->subkeys);
  counts->items = static_cast<std::uint64_t>(row->items);
  *kept = true;
  return S_OK;
}

HRESULT PackedCore::CopyEntry(KeyId key, const PackedEntry& entry,
                              std::string_view inline_value, Item* item) {
  CopyHeader(entry, item);
  if (entry.large_row == 0) {
    item->value.assign(inline_value);
    return S_OK;
  }
  wanted_.assign(1,
                 {entry.large_row, entry.large_size, entry.item.identifier, 0});
  one_.resize(1);
  if (HRESULT s = ReadLargeValues(key, &one_); s < 0) return s;
  item->value.swap(one_[0].item.value);
  return S_OK;
}

HRESULT PackedCore::ReadLargeValues(KeyId key, std::vector<StoredItem>* out) {
  if (wanted_.empty()) return S_OK;
  wanted_ids_.clear();
  for (const LargeWanted& wanted : wanted_) wanted_ids_.push_back(wanted.id);
  if (HRESULT s = engine_->ReadLargeValues(wanted_ids_, &large_); s < 0) {
    return s;
  }
  for (const LargeWanted& wanted : wanted_) {
    const std::string item =
        "the value of item #" + std::to_string(wanted.identifier);
    LargeValueRow* got = nullptr;
    for (LargeValueRow& row : large_) {
      if (row.id == wanted.id) got = &row;
    }
    if (got == nullptr) return Damaged(key, item + " is missing");
    if (!got->typed) return Damaged(key, item + " is kept as another type");
    if (got->key != key) {
      return Damaged(key, item + " is key #" + std::to_string(got->key) + "'s");
    }
    if (got->value.size() != wanted.size) {
      return Damaged(key, item + " is " + std::to_string(got->value.size()) +
                              " bytes, not " + std::to_string(wanted.size));
    }
    (*out)[wanted.at].item.value.swap(got->value);
  }
  return S_OK;
}

HRESULT PackedCore::Cut(KeyId key) const {
  return read_.reader.damaged() ? Damaged(key, "its items' bytes are cut")
                                : S_OK;
}

HRESULT PackedCore::ListItemRows(KeyId key, std::int64_t after_row,
                                 std::size_t limit, std::size_t budget,
                                 std::vector<StoredItem>* out) {
  if (HRESULT s =
          engine_->ListItemRows(key, after_row, limit, budget, &item_rows_);
      s < 0) {
    return s;
  }
  out->resize(item_rows_.size());
  for (std::size_t i = 0; i < item_rows_.size(); ++i) {
    if (HRESULT s = ItemFromRow(item_rows_[i], &(*out)[i]); s < 0) return s;
  }
  return S_OK;
}

HRESULT PackedCore::FindItemRow(KeyId key, std::uint32_t identifier,
                                StoredItem* item, bool* found) {
  ItemRow row;
  if (HRESULT s = engine_->FindItemRow(key, identifier, &row, found); s < 0) {
    return s;
  }
  return *found ? ItemFromRow(row, item) : S_OK;
}

}  // namespace mb
