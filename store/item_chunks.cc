/*
 * Turns the bytes of one index row into a vector of entries and back. The entries are kept
 * strictly ascending by identifier: Assign refuses bytes that break this, Set inserts in place,
 * and the binary searches depend on it. Bytes writes them in the same order, so a changed bucket
 * can be read again by Assign.
 */
#include "store/item_chunks.h"

#include <algorithm>

#include "platform/little_endian.h"

namespace mb {
namespace {

bool ByIdentifier(const IndexBucket::Entry& entry, std::uint32_t identifier) {
  return entry.identifier < identifier;
}

}  // namespace

bool IndexBucket::Assign(std::int64_t bucket, std::string_view bytes,
                         std::string* why) {
  Reset(bucket);
  // 3,072 bytes are 256 entries and pass; 3,084 are whole entries too, but 257 of them. No bytes
  // at all give an empty bucket.
  if (bytes.size() % kIndexEntryBytes != 0 ||
      bytes.size() / kIndexEntryBytes > kMaxBucketEntries) {
    *why = "its index row of bucket " + std::to_string(bucket) + " is " +
           std::to_string(bytes.size()) + " bytes, not whole entries";
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size(); at += kIndexEntryBytes) {
    const Entry entry{GetLe32(p + at),
                      static_cast<std::int64_t>(GetLe64(p + at + 4))};
    // Strictly less, so a repeated identifier is refused as well.
    const bool ordered =
        entries_.empty() || entries_.back().identifier < entry.identifier;
    // Identifier 511 belongs to bucket 1 and 512 to bucket 2. A stored chunk with its top bit set
    // reads as negative.
    if (BucketOf(entry.identifier) != bucket || !ordered || entry.chunk < 0 ||
        entry.chunk >= kChunkIdLimit) {
      entries_.clear();
      *why = "its index row of bucket " + std::to_string(bucket) +
             " holds an entry of item #" + std::to_string(entry.identifier) +
             (entry.chunk < 0 || entry.chunk >= kChunkIdLimit
                  ? " naming chunk " + std::to_string(entry.chunk)
              : ordered ? ", which is another bucket's"
                        : " out of order");
      return false;
    }
    entries_.push_back(entry);
  }
  return true;
}

void IndexBucket::Reset(std::int64_t bucket) {
  bucket_ = bucket;
  entries_.clear();
}

bool IndexBucket::Find(std::uint32_t identifier, std::int64_t* chunk) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), identifier,
                             ByIdentifier);
  if (it == entries_.end() || it->identifier != identifier) return false;
  *chunk = it->chunk;
  return true;
}

// Neither the bucket nor the chunk's range is checked here: a wrong one would be written out and
// refused by the next Assign.
void IndexBucket::Set(std::uint32_t identifier, std::int64_t chunk) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), identifier,
                             ByIdentifier);
  if (it != entries_.end() && it->identifier == identifier) {
    it->chunk = chunk;
  } else {
    // The iterator is at the first larger identifier, so adding 5 to 3 and 9 puts it before 9.
    entries_.insert(it, {identifier, chunk});
  }
}

bool IndexBucket::Erase(std::uint32_t identifier) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), identifier,
                             ByIdentifier);
  if (it == entries_.end() || it->identifier != identifier) return false;
  entries_.erase(it);
  return true;
}

void IndexBucket::Bytes(std::string* out) const {
  out->resize(entries_.size() * kIndexEntryBytes);
  auto* p = reinterpret_cast<unsigned char*>(out->data());
  for (const Entry& entry : entries_) {
    // Fields are written one by one, as an Entry in memory may hold padding that the 12-byte form
    // has not.
    PutLe32(entry.identifier, p);
    PutLe64(static_cast<std::uint64_t>(entry.chunk), p + 4);
    p += kIndexEntryBytes;
  }
}

}  // namespace mb
