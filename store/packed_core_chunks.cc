// The packed-row core's chunks of the open key in a write transaction: the
// one chunk and the one index row it holds in memory, each written once as
// the writer moves on to another, and a new item's place in the last
// chunk or a new one after it.
#include <algorithm>
#include <string>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/packed_core.h"

namespace mb {

// Goes back to the state of no open key, dropping the chunk and the index row in memory without
// writing them. What changed in either has to go through WriteChunk and WriteBucket first if it is
// to be kept.
void PackedCore::OpenItems::Clear() {
  key = kNoKey;
  items = row_items = first = 0;
  loaded = false;
  chunk = kKeyRowChunk;
  list.Clear();
  changed = false;
  stored = true;
  last_known = false;
  last = kKeyRowChunk;
  bucket_loaded = false;
  bucket.Reset(-1);
  bucket_changed = false;
  bucket_stored = false;
  index_new = false;
  newest_bucket = -1;
  clear_marked = false;
}

// Proves a chunk row whole before its items are used: it must exist, belong to the key and keep to
// a chunk's bounds, and a walk over its entries must find as many as it counts. A row counting 3
// items whose bytes hold 2 is reported as damage. A row of another key is reported as missing.
HRESULT PackedCore::CheckChunk(KeyId key, const ChunkRow& row,
                               bool found) const {
  const std::string chunk = "its chunk " + std::to_string(row.id);
  if (!found || row.key != key) return Damaged(key, chunk + " is missing");
  if (!row.typed) return Damaged(key, chunk + " holds a value of another type");
  // A count of 0 is damage too, since WriteChunk deletes a chunk row that runs out of items.
  if (row.items < 1 || static_cast<std::size_t>(row.items) > kChunkItems ||
      row.data.size() > kMaxChunkBytes) {
    return Damaged(key, chunk + " counts " + std::to_string(row.items) +
                            " items in " + std::to_string(row.data.size()) +
                            " bytes, more than a chunk holds");
  }
  PackedItemReader reader(row.data);
  PackedEntry entry;
  std::int64_t held = 0;
  while (reader.Next(&entry, /*copy_value=*/false)) ++held;
  // Next stops on cut bytes as it does at their end, so this is asked before the counts are
  // compared; a cut row would otherwise be reported as a wrong count.
  if (reader.damaged()) return Damaged(key, chunk + ": its bytes are cut");
  if (held != row.items) {
    return Damaged(key, chunk + " counts " + std::to_string(row.items) +
                            " items and holds " + std::to_string(held));
  }
  return S_OK;
}

// Before version 5 the key's row holds all the items whatever their number, so the bounds of a
// chunk apply only from version 5 on.
HRESULT PackedCore::CheckFirstChunk(KeyId key, std::size_t entries,
                                    std::size_t bytes) const {
  if (version_ < 5 || (entries <= kChunkItems && bytes <= kMaxChunkBytes)) {
    return S_OK;
  }
  return Damaged(key, "its row holds " + std::to_string(entries) +
                          " items in " + std::to_string(bytes) +
                          " bytes, more than a chunk holds");
}

// The engine is asked once, and ids are then counted on in memory; 0 stands for not asked yet. If
// the engine answers 41, this call gives 41 and the next 42 without a query. A failed query puts
// the 0 back, so that the next call asks again.
HRESULT PackedCore::NewChunkId(std::int64_t* id) {
  if (next_chunk_ == 0) {
    if (HRESULT s = engine_->NextChunkId(&next_chunk_); s < 0) {
      next_chunk_ = 0;
      return s;
    }
  }
  if (next_chunk_ < 1 || next_chunk_ >= kChunkIdLimit) {
    SetErrorDescription(U16("store " + engine_->shown() +
                            ": damaged: its chunks are numbered up to " +
                            std::to_string(next_chunk_ - 1) +
                            ", more than a store can number"));
    return StatusFromError(ERROR_FILE_CORRUPT);
  }
  *id = next_chunk_++;
  return S_OK;
}

// Replaces the list in memory, so a changed chunk must have been written before this is called.
HRESULT PackedCore::AdoptChunk(const ChunkRow& row) {
  if (HRESULT s = CheckChunk(open_.key, row, true); s < 0) return s;
  if (!open_.list.Assign(row.data)) {
    return Damaged(open_.key, "its chunk " + std::to_string(row.id) +
                                  ": its bytes are cut");
  }
  open_.loaded = true;
  open_.chunk = row.id;
  open_.changed = false;
  open_.stored = true;
  return S_OK;
}

// Makes the given chunk the one in memory, first writing the one it replaces. With found null, a
// chunk that is not there is damage, as when the index names it; with found given it is only
// reported, and no chunk is left loaded, so that a listing can go on after a chunk deleted since
// its last batch.
HRESULT PackedCore::LoadChunk(std::int64_t chunk, bool* found) {
  if (found != nullptr) *found = true;
  if (open_.loaded && open_.chunk == chunk) return S_OK;
  if (HRESULT s = WriteChunk(); s < 0) return s;
  open_.loaded = false;
  open_.list.Clear();
  if (chunk == kKeyRowChunk) {
    // A key this transaction made has no row to read until its items do.
    if (open_.key < first_new_key_ || Marked(new_with_items_, open_.key)) {
      bool there = false;
      HRESULT s = engine_->ReadKeyRow(open_.key, /*with_data=*/true, &open_.row,
                                      &there);
      if (s >= 0) s = CheckRow(open_.key, open_.row, there);
      if (s < 0) return s;
      if (!open_.list.Assign(open_.row.data)) {
        return Damaged(open_.key, "its items' bytes are cut");
      }
    }
    open_.loaded = true;
    open_.chunk = kKeyRowChunk;
    open_.changed = false;
    open_.stored = true;
    // Counts the items in the key's own row; AppendTo and EraseAt keep it in step as that row
    // gains and loses them.
    open_.first = static_cast<std::int64_t>(open_.list.size());
    return S_OK;
  }
  bool there = false;
  if (HRESULT s = engine_->ReadChunk(chunk, &open_.chunk_row, &there); s < 0) {
    return s;
  }
  if (!there && found != nullptr) {
    *found = false;
    return S_OK;
  }
  // The id asked for is the one CheckChunk names in its messages and AdoptChunk takes as
  // open_.chunk.
  open_.chunk_row.id = chunk;
  if (HRESULT s = CheckChunk(open_.key, open_.chunk_row, there); s < 0) {
    return s;
  }
  return AdoptChunk(open_.chunk_row);
}

HRESULT PackedCore::LoadNextChunk(std::int64_t after, bool* more) {
  *more = false;
  if (!open_.chunked()) return S_OK;
  // What is in memory goes first, so that the listing sees it.
  if (HRESULT s = WriteChunk(); s < 0) return s;
  std::vector<ChunkRow> rows;
  // One row is wanted, so the byte budget is the least there is: a row comes whatever its size.
  if (HRESULT s = engine_->ListChunks(open_.key, after, 1, 1, &rows); s < 0) {
    return s;
  }
  if (rows.empty()) return S_OK;
  *more = true;
  if (open_.loaded && open_.chunk == rows[0].id) return S_OK;
  open_.chunk_row.swap(rows[0]);
  return AdoptChunk(open_.chunk_row);
}

// Writes the chunk in memory if it changed. The changed mark falls only after the engine succeeds,
// so a failed write leaves the chunk still to be written.
HRESULT PackedCore::WriteChunk() {
  if (!open_.loaded || !open_.changed) return S_OK;
  const KeyId key = open_.key;
  const std::string& bytes = open_.list.Bytes();
  const auto n = static_cast<std::int64_t>(open_.list.size());
  if (open_.chunk == kKeyRowChunk) {
    const std::int64_t more = TakeMoreSubkeys(key);
    // A key found in held_ is written together with its items; any other has its row updated.
    if (HeldKeys::Key held; held_.Get(key, &held)) {
      if (HRESULT s = WriteHeldKey(
              held, more, static_cast<std::size_t>(open_.items), bytes);
          s < 0) {
        return s;
      }
    } else if (HRESULT s = engine_->UpdateKeyRow(
                   KeyRowChange::Items(key, more, open_.items, bytes));
               s < 0) {
      return s;
    }
    // From now on LoadChunk reads this new key's row. Without the mark it would start from an
    // empty list, and the items just written would be lost at the next write.
    if (key >= first_new_key_) Mark(&new_with_items_, key);
    // The row counts the items of the whole key, not just those in its bytes: reads compare that
    // count with the items they met in the row to tell whether to look for chunk rows.
    open_.row_items = open_.items;
  } else if (n == 0) {
    // A chunk emptied before its first write has no row to delete.
    if (open_.stored) {
      if (HRESULT s = engine_->DeleteChunk(open_.chunk, key); s < 0) return s;
    }
  } else {
    const ChunkWrite row{open_.chunk, key, n, bytes};
    if (HRESULT s = open_.stored ? engine_->UpdateChunk(row)
                                 : engine_->InsertChunk(row);
        s < 0) {
      return s;
    }
    open_.stored = true;
  }
  open_.changed = false;
  return S_OK;
}

// Makes the given index row the one in memory, writing a changed one first. A row that is not
// there gives an empty bucket, which WriteBucket stores once it names an item.
HRESULT PackedCore::LoadBucket(std::int64_t bucket) {
  if (open_.bucket_loaded && open_.bucket.bucket() == bucket) return S_OK;
  if (HRESULT s = WriteBucket(); s < 0) return s;
  open_.bucket_loaded = false;
  open_.bucket_changed = false;
  // In an index made in this transaction, no row lies past the newest one written. With
  // newest_bucket at 4, bucket 5 starts empty without a query, while bucket 3 is read.
  if (open_.index_new && bucket > open_.newest_bucket) {
    open_.bucket.Reset(bucket);
    open_.bucket_stored = false;
  } else {
    bool found = false;
    if (HRESULT s =
            engine_->ReadIndexRow(open_.key, bucket, &index_bytes_, &found);
        s < 0) {
      return s;
    }
    open_.bucket.Reset(bucket);
    std::string why;
    if (found && !open_.bucket.Assign(bucket, index_bytes_, &why)) {
      return Damaged(open_.key, why);
    }
    open_.bucket_stored = found;
  }
  open_.bucket_loaded = true;
  return S_OK;
}

HRESULT PackedCore::WriteBucket() {
  if (!open_.bucket_loaded || !open_.bucket_changed) return S_OK;
  const std::int64_t bucket = open_.bucket.bucket();
  if (open_.bucket.empty()) {
    if (open_.bucket_stored) {
      if (HRESULT s = engine_->DeleteIndexRow(open_.key, bucket); s < 0) {
        return s;
      }
    }
    open_.bucket_stored = false;
  } else {
    open_.bucket.Bytes(&index_bytes_);
    if (HRESULT s = engine_->WriteIndexRow(open_.key, bucket, index_bytes_);
        s < 0) {
      return s;
    }
    open_.bucket_stored = true;
    // Only rises, even when a row is deleted later: such a bucket is then read again and found
    // missing, which costs a query but stays right.
    open_.newest_bucket = std::max(open_.newest_bucket, bucket);
  }
  open_.bucket_changed = false;
  return S_OK;
}

// Finds an item by way of the index if the key is chunked, else in its row alone. The place set in
// at holds for the chunk now in memory, until another is loaded or the list changes.
HRESULT PackedCore::Locate(std::uint32_t identifier, bool* found,
                           std::size_t* at) {
  *found = false;
  std::int64_t chunk = kKeyRowChunk;
  if (open_.chunked()) {
    if (HRESULT s = LoadBucket(BucketOf(identifier)); s < 0) return s;
    // The index names each item of a chunked key, those in the key's row too, so one it lacks is
    // absent and no chunk need be read.
    if (!open_.bucket.Find(identifier, &chunk)) return S_OK;
  }
  if (HRESULT s = LoadChunk(chunk); s < 0) return s;
  *at = open_.list.Find(identifier);
  if (*at != PackedItemList::kNotThere) {
    *found = true;
    return S_OK;
  }
  if (!open_.chunked()) return S_OK;
  return Damaged(open_.key, "its index names chunk " + std::to_string(chunk) +
                                " for item #" + std::to_string(identifier) +
                                ", which does not hold it");
}

// Indexes the items of the key's row when it can take no more. It reads them from the list in
// memory, which must still hold that row.
HRESULT PackedCore::MakeIndex() {
  std::vector<std::uint32_t> identifiers;
  PackedEntry entry;
  std::string_view value;
  bool clear = false;
  for (std::size_t i = 0; i < open_.list.size(); ++i) {
    open_.list.Get(i, &entry, &value);
    identifiers.push_back(entry.item.identifier);
    clear = clear || KeptClear(entry.item.attributes, entry.sealed);
  }
  // In order, the identifiers of a bucket come together, so that each index row is filled in one
  // go and written once.
  std::sort(identifiers.begin(), identifiers.end());
  // The key had no index rows: a key that fits its row has none.
  open_.index_new = true;
  open_.newest_bucket = -1;
  open_.bucket_loaded = false;
  for (std::uint32_t identifier : identifiers) {
    if (HRESULT s = LoadBucket(BucketOf(identifier)); s < 0) return s;
    open_.bucket.Set(identifier, kKeyRowChunk);
    open_.bucket_changed = true;
  }
  return clear ? MarkClear() : S_OK;
}

HRESULT PackedCore::Append(const Item& item, std::int64_t large_row,
                           bool sealed) {
  return AppendTo(item.identifier, EntryBytes(item.value.size()),
                  KeptClear(item.attributes, sealed), &item, large_row, sealed,
                  {});
}

HRESULT PackedCore::AppendEntry(const PackedEntry& read,
                                std::string_view entry) {
  return AppendTo(read.item.identifier, entry.size(),
                  KeptClear(read.item.attributes, read.sealed), nullptr, 0,
                  false, entry);
}

// Adds one item at the end of the key, from item if given, else from the bytes of an entry already
// built. It settles which chunk is last, loads it, starts a new one if the entry does not fit, and
// then enters the item in the index.
HRESULT PackedCore::AppendTo(std::uint32_t identifier, std::size_t entry_bytes,
                             bool clear, const Item* item,
                             std::int64_t large_row, bool sealed,
                             std::string_view entry) {
  // The last chunk: the key's row while it holds every item; else the
  // chunk of the largest id, which a new one in memory is.
  if (!open_.chunked()) {
    open_.last = kKeyRowChunk;
    open_.last_known = true;
  } else if (!open_.last_known) {
    // A chunk not yet inserted is unknown to the engine, which would name an older one as the
    // last.
    if (open_.loaded && !open_.stored) {
      open_.last = open_.chunk;
    } else {
      if (HRESULT s = WriteChunk(); s < 0) return s;
      bool found = false;
      if (HRESULT s =
              engine_->ReadLastChunk(open_.key, &open_.chunk_row, &found);
          s < 0) {
        return s;
      }
      if (!found) {
        open_.last = kKeyRowChunk;
      } else {
        open_.last = open_.chunk_row.id;
        if (!open_.loaded || open_.chunk != open_.last) {
          open_.loaded = false;
          if (HRESULT s = AdoptChunk(open_.chunk_row); s < 0) return s;
        }
      }
    }
    open_.last_known = true;
  }
  if (HRESULT s = LoadChunk(open_.last); s < 0) return s;
  if (!ChunkTakes(open_.list.size(), open_.list.byte_size(), entry_bytes)) {
    if (!open_.chunked()) {
      // Has to come before the list is cleared for the new chunk, as the index is built from it.
      if (HRESULT s = MakeIndex(); s < 0) return s;
    }
    std::int64_t id = 0;
    if (HRESULT s = NewChunkId(&id); s < 0) return s;
    if (HRESULT s = WriteChunk(); s < 0) return s;
    open_.list.Clear();
    open_.loaded = true;
    open_.chunk = id;
    // Makes WriteChunk insert the row rather than update it.
    open_.stored = false;
    open_.last = id;
  }
  if (item != nullptr) {
    open_.list.Append(*item, large_row, sealed);
  } else {
    open_.list.AppendEntry(entry);
  }
  open_.changed = true;
  if (open_.chunk == kKeyRowChunk) ++open_.first;
  ++open_.items;
  // Asked again after the counting, since the item that opens the first chunk row makes the key
  // chunked. With 100 items filling the key's row, the next leaves first at 100 and raises items
  // to 101.
  if (open_.chunked()) {
    if (HRESULT s = LoadBucket(BucketOf(identifier)); s < 0) return s;
    open_.bucket.Set(identifier, open_.chunk);
    open_.bucket_changed = true;
    if (clear) return MarkClear();
  }
  return S_OK;
}

HRESULT PackedCore::MarkClear() {
  if (open_.clear_marked) return S_OK;
  if (HRESULT s =
          engine_->WriteIndexRow(open_.key, kClearMarkBucket, kClearMark);
      s < 0) {
    return s;
  }
  // Set only after the write succeeds, so that a failed one is tried again.
  open_.clear_marked = true;
  return S_OK;
}

// Removes the item at a place in the chunk now in memory, such as Locate gives, and then its entry
// in the index.
HRESULT PackedCore::EraseAt(std::size_t at) {
  // Taken before the counts fall: removing the last item outside the key's row ends the chunking,
  // yet its index rows are still there to delete.
  const bool indexed = open_.chunked();
  PackedEntry& entry = open_.entry;
  std::string_view value;
  open_.list.Get(at, &entry, &value);
  const std::uint32_t identifier = entry.item.identifier;
  open_.list.Erase(at);
  open_.changed = true;
  if (open_.chunk == kKeyRowChunk) --open_.first;
  --open_.items;
  if (!indexed) return S_OK;
  if (open_.chunk != kKeyRowChunk && open_.list.size() == 0) {
    // An empty chunk row goes at once: a chunk row holds an item at least.
    if (HRESULT s = WriteChunk(); s < 0) return s;
    open_.loaded = false;
    // The next append then asks the engine which chunk is last, rather than loading the one just
    // deleted.
    if (open_.last == open_.chunk) open_.last_known = false;
  }
  if (open_.chunked()) {
    if (HRESULT s = LoadBucket(BucketOf(identifier)); s < 0) return s;
    open_.bucket.Erase(identifier);
    open_.bucket_changed = true;
    return S_OK;
  }
  // Every item is in the key's row again: it needs no index.
  open_.bucket_loaded = false;
  // The bucket in memory is dropped unwritten; a later WriteBucket would otherwise put back a row
  // of the index deleted here.
  open_.bucket_changed = false;
  open_.index_new = false;
  open_.last_known = false;
  return engine_->DeleteIndexRows(open_.key);
}

}  // namespace mb
