// A key's items in bounded chunks (layout 5), as the database engines keep
// them. A key's row holds its first chunk (packed_items.h); the items after
// it are in chunk rows of their own, each a run of consecutive items in
// creation order, packed the same way, and a key's chunk rows follow one
// another in the order of their ids. A key whose items do not all fit its
// row also has an index of them by identifier, in index rows: the items
// whose identifiers share all but their low kBucketBits bits (a bucket)
// have one row, which names each one's chunk.
//
//   chunk row   := id, key, n (its items), the n entries packed
//   index row   := key, bucket, entry*        (entries by identifier, each
//                                              identifier once)
//   index entry := identifier(4) chunk(8)      (little-endian; chunk 0 is
//                                              the key's own row)
//
// So writing one item of a large key rewrites its chunk, one index row and
// the key's row, each bounded, whatever the number of the key's items; and
// reading its items is a row after a row. A key that fits its row (most do)
// has neither chunk nor index rows: its items are read and written as one
// row, as before.
#ifndef MBPORT_STORE_ITEM_CHUNKS_H_
#define MBPORT_STORE_ITEM_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/record_bytes.h"
#include "store/packed_items.h"

namespace mb {

// What a chunk is given at most: a new item goes into the last chunk while
// that holds fewer than kChunkItems items and the item's entry fits in
// kChunkBytes with them (or the chunk is empty); otherwise it starts the
// next chunk. A replacement of another size may grow a chunk beyond
// kChunkBytes, never beyond kChunkItems entries of the largest size an entry
// holding its value has (kMaxChunkBytes); a row above either is damage.
//
// 32 KiB is eight of SQLite's pages: a chunk of small items, as configuration
// keys hold, is about 256 of them, so that the rows a large key's items take
// are a few hundred bytes of row overhead per 256 items, and rewriting one is a
// few pages. Against a quarter and four times the bound, items scaled with it
// (bench/chunk_bound: keys of 1,000,000 and 200,000 small items and bushy, the
// builds in turn, in four runs), no bound's time differs from this one's by
// more than the machine's noise but the export of the key of 1,000,000 items at
// 8 KiB, 1.15-1.17× in both runs of it: on the key of 200,000 items the bounds'
// order turns from run to run, up to 1.16× either way, and one item's set or
// get moved 0.83-1.60× either way in the loaded runs. 8 KiB holds 2.3 MiB more
// in a restore over a large key, 128 KiB 0.5 MiB more in each command that
// reads or writes one item, which then rewrites four times the bytes. Bushy,
// whose keys fit their rows, does not move beyond the noise either.
inline constexpr std::size_t kChunkItems = 256;
inline constexpr std::size_t kChunkBytes = 32 << 10;
inline constexpr std::size_t kMaxEntryBytes =
    kRecordItemHeadSize + kInlineValueLimit;
inline constexpr std::size_t kMaxChunkBytes = kChunkItems * kMaxEntryBytes;

// Whether a chunk of items entries and bytes bytes takes one more of
// entry_bytes.
constexpr bool ChunkTakes(std::size_t items, std::size_t bytes,
                          std::size_t entry_bytes) {
  return items == 0 ||
         (items < kChunkItems && bytes + entry_bytes <= kChunkBytes);
}

// The bytes of the entry of an item of a value of value_size bytes.
constexpr std::size_t EntryBytes(std::size_t value_size) {
  return kRecordItemHeadSize +
         (IsLargeValue(value_size) ? kLargeValueRefSize : value_size);
}

// Chunk ids: 0 is the key's own row; a chunk row's id is from 1 to below
// kChunkIdLimit, so that an item's position can carry it.
inline constexpr std::int64_t kKeyRowChunk = 0;
inline constexpr int kPositionBits = 16;
inline constexpr std::int64_t kChunkIdLimit = std::int64_t{1}
                                              << (63 - kPositionBits);

// An item's position in its key's enumeration (StoredItem::row): its
// chunk's id and its place there, from 1. Positions grow along the
// enumeration; position 0 is before the first item.
constexpr std::int64_t ItemPosition(std::int64_t chunk, std::size_t place) {
  return chunk << kPositionBits | static_cast<std::int64_t>(place);
}
constexpr std::int64_t ChunkOf(std::int64_t position) {
  return position >> kPositionBits;
}
constexpr std::size_t PlaceOf(std::int64_t position) {
  return static_cast<std::size_t>(position &
                                  ((std::int64_t{1} << kPositionBits) - 1));
}

// An index row of no bucket, kClearMarkBucket, holding kClearMark, marks a
// key beyond its row that may hold secure items whose values are kept in
// the clear, as earlier builds kept them (packed_items.h): such a key's
// items are read for them at its first write, and a key without the mark
// is known to hold none without reading them. A key that fits its row has
// no index rows, the mark neither: its row says.
inline constexpr std::int64_t kClearMarkBucket = -1;
inline constexpr std::string_view kClearMark = "clear";

// Whether an entry keeps a secure item's value in the clear.
constexpr bool KeptClear(std::uint32_t attributes, bool sealed) {
  return (attributes & METADATA_SECURE) != 0 && !sealed;
}

// The index rows' buckets: an identifier's bucket is all its bits but the
// low kBucketBits, so a row holds at most 1 << kBucketBits entries (3 KiB);
// a key whose identifiers are numbered one after the other has a row for
// each 256 of them.
inline constexpr int kBucketBits = 8;
inline constexpr std::size_t kIndexEntryBytes = 12;
inline constexpr std::size_t kMaxBucketEntries = std::size_t{1} << kBucketBits;

constexpr std::int64_t BucketOf(std::uint32_t identifier) {
  return static_cast<std::int64_t>(identifier >> kBucketBits);
}

// One index row's entries, in memory: read from its bytes, changed, and
// written back as bytes.
class IndexBucket {
 public:
  struct Entry {
    std::uint32_t identifier;
    std::int64_t chunk;
  };

  // Replaces the entries with those of bucket's row bytes. False, and the
  // bucket then empty, when they are not entries of that bucket, each
  // identifier once and in order, naming chunks that can be; *why then
  // says what is wrong.
  [[nodiscard]] bool Assign(std::int64_t bucket, std::string_view bytes,
                            std::string* why);
  // An empty bucket of that number.
  void Reset(std::int64_t bucket);

  std::int64_t bucket() const { return bucket_; }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The chunk of the item of that identifier; false when there is none.
  bool Find(std::uint32_t identifier, std::int64_t* chunk) const;
  // Sets the chunk of an identifier of this bucket, adding it if need be.
  void Set(std::uint32_t identifier, std::int64_t chunk);
  // Takes an identifier out; false when it was not there.
  bool Erase(std::uint32_t identifier);
  // The row's bytes.
  void Bytes(std::string* out) const;

 private:
  std::int64_t bucket_ = -1;
  std::vector<Entry> entries_;
};

}  // namespace mb

#endif  // MBPORT_STORE_ITEM_CHUNKS_H_
