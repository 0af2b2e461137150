// The packed-row core's reads: a snapshot's key rows, prefetched as a walk
// lists children; the items of a packed row, batch after batch and by
// identifier, and of the open key in a write transaction; and the reads of
// the layouts of a row per item.
#include <utility>

#include "metabase/status.h"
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
    read_.Start(read_.row.data);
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
  read_.Start(read_.row.data);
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

HRESULT PackedCore::ListItems(KeyId key, std::int64_t after_row,
                              std::size_t limit, std::size_t byte_budget,
                              std::vector<StoredItem>* out) {
  if (version_ == 0) {
    out->clear();
    return S_OK;
  }
  if (version_ < 3) {
    return ListItemRows(key, after_row, limit, byte_budget, out);
  }
  std::size_t n = 0, bytes = 0;
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = OpenKey(key); s < 0) return s;
    for (auto i = static_cast<std::size_t>(after_row);
         i < open_.items.size() && n < limit && bytes < byte_budget; ++i) {
      StoredItem& row = RowSlot(out, n++);
      row.row = static_cast<std::int64_t>(i) + 1;
      std::string_view value;
      open_.items.Get(i, &open_.entry, &value);
      row.sealed = open_.entry.sealed;
      if (HRESULT s = CopyEntry(key, open_.entry, value, &row.item); s < 0) {
        return s;
      }
      bytes += row.item.value.size();
    }
    out->resize(n);
    return S_OK;
  }
  if (HRESULT s = ReadKeyRow(key); s < 0) return s;
  // A read that goes on from where the last one stopped starts there.
  read_.SkipTo(after_row);
  // Large values are read together once the batch is known.
  wanted_.clear();
  while (n < limit && bytes < byte_budget) {
    if (!read_.reader.Next(&read_.entry, /*copy_value=*/false)) break;
    StoredItem& row = RowSlot(out, n++);
    row.row = ++read_.next_row;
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

HRESULT PackedCore::FindItem(KeyId key, std::uint32_t identifier,
                             StoredItem* item, bool* found) {
  *found = false;
  if (version_ == 0) return S_OK;
  if (version_ < 3) return FindItemRow(key, identifier, item, found);
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = OpenKey(key); s < 0) return s;
    const std::size_t at = open_.items.Find(identifier);
    if (at == PackedItemList::kNotThere) return S_OK;
    item->row = static_cast<std::int64_t>(at) + 1;
    *found = true;
    std::string_view value;
    open_.items.Get(at, &open_.entry, &value);
    item->sealed = open_.entry.sealed;
    return CopyEntry(key, open_.entry, value, &item->item);
  }
  if (HRESULT s = ReadKeyRow(key); s < 0) return s;
  if (read_.Find(identifier)) {
    item->row = read_.next_row;
    item->sealed = read_.entry.sealed;
    *found = true;
    return CopyEntry(key, read_.entry, read_.reader.last_value(), &item->item);
  }
  return Cut(key);
}

HRESULT PackedCore::ListItemAttributes(KeyId key,
                                       std::vector<ItemAttributes>* out) {
  out->clear();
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
        out->push_back({row.item.identifier, row.item.attributes});
      }
      after = rows.back().row;
    }
  }
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = OpenKey(key); s < 0) return s;
    open_.items.ListAttributes(out);
    return S_OK;
  }
  if (HRESULT s = ReadKeyRow(key); s < 0) return s;
  read_.ListAttributes(out);
  return Cut(key);
}

HRESULT PackedCore::ReadKeyCounts(KeyId key, KeyCounts* counts, bool* kept) {
  *kept = false;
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
