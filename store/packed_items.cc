/*
 * Encodes items into one byte string, decodes them with checks, and lets a writer edit them within
 * that string. PackedItemList holds the bytes in bytes_ and the list order in spans_, so an entry
 * may lie out of order in the bytes while its position stays right. Assign and Get both decode
 * through PackedItemReader::Next, so one set of checks defines a whole entry. spans_, holes_,
 * in_order_ and the lookup index all describe the same bytes and have to change together.
 */
#include "store/packed_items.h"

#include <cstring>

#include "metabase/record_bytes.h"
#include "platform/little_endian.h"

namespace mb {

void AppendPackedItem(const Item& item, std::int64_t large_row, bool sealed,
                      std::string* out) {
  // An offset, not a pointer: out may already hold entries, and appending can move its storage.
  const std::size_t head = out->size();
  AppendRecordItemHead(item.Record(), out);
  if (sealed) {
    PutLe32(kSealedEntryMark, reinterpret_cast<unsigned char*>(out->data()) +
                                  head + kCodeSize + kDataPointerOffset);
  }
  // The caller must pass a row exactly when IsLargeValue holds for the value's size. The reader
  // picks the kind of body from the length alone and would take an inline value of 2000 bytes for
  // a row reference.
  if (large_row == 0) {
    out->append(item.value);
    return;
  }
  unsigned char ref[kLargeValueRefSize];
  // Low half first: row 2^40 + 3 is stored as 3, then 256.
  const auto row = static_cast<std::uint64_t>(large_row);
  PutLe32(static_cast<std::uint32_t>(row), ref);
  PutLe32(static_cast<std::uint32_t>(row >> 32), ref + 4);
  out->append(reinterpret_cast<const char*>(ref), sizeof ref);
}

bool PackedItemReader::Next(PackedEntry* entry, bool copy_value) {
  if (offset_ == packed_.size()) return false;
  const std::size_t left = packed_.size() - offset_;
  const auto* p =
      reinterpret_cast<const unsigned char*>(packed_.data()) + offset_;
  // The size test has to come first, as GetLe32 reads four bytes that may not be there.
  if (left < kCodeSize + kRecordHeaderSize || GetLe32(p) != kRecordItemCode) {
    damaged_ = true;
    return false;
  }
  METADATA_RECORD record{};
  DecodeRecordHeader(p + kCodeSize, &record);
  const bool large = IsLargeValue(record.dataLen);
  const std::size_t body = large ? kLargeValueRefSize : record.dataLen;
  // The check above keeps this subtraction from wrapping. Adding body to the header sizes instead
  // could overflow where size_t is 32 bits.
  if (left - kCodeSize - kRecordHeaderSize < body) {
    damaged_ = true;
    return false;
  }
  const std::uint32_t mark = GetLe32(p + kCodeSize + kDataPointerOffset);
  const bool sealed = mark == kSealedEntryMark;
  if ((mark != 0 && !sealed) ||
      (sealed && (record.attributes & METADATA_SECURE) == 0)) {
    damaged_ = true;
    return false;
  }
  // From here entry is overwritten, though the row check below can still fail, so its contents
  // count only after a true return.
  entry->sealed = sealed;
  const unsigned char* data = p + kCodeSize + kRecordHeaderSize;
  Item& item = entry->item;
  item.identifier = record.identifier;
  item.attributes = record.attributes;
  item.userType = record.userType;
  item.dataType = record.dataType;
  item.dataTag = record.dataTag;
  if (large) {
    entry->large_row = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(GetLe32(data)) |
        static_cast<std::uint64_t>(GetLe32(data + 4)) << 32);
    entry->large_size = record.dataLen;
    // A large value has no row 0: rows are numbered from 1.
    if (entry->large_row <= 0) {
      damaged_ = true;
      return false;
    }
    last_value_ = {};
    if (copy_value) item.value.clear();
  } else {
    entry->large_row = 0;
    entry->large_size = 0;
    last_value_ = {reinterpret_cast<const char*>(data), body};
    if (copy_value) item.value.assign(last_value_);
  }
  // Moves only once every check has passed, which keeps offset() at the start of a damaged entry.
  offset_ += kCodeSize + kRecordHeaderSize + body;
  return true;
}

bool PackedItemList::Assign(std::string_view packed) {
  Clear();
  bytes_.assign(packed);
  PackedItemReader reader(bytes_);
  PackedEntry entry;
  // start trails the reader by one entry: after a first entry with a 5-byte value, the span is 0
  // to 37 and start becomes 37.
  for (std::size_t start = 0; reader.Next(&entry, /*copy_value=*/false);
       start = reader.offset()) {
    spans_.push_back({start, reader.offset() - start});
  }
  if (!reader.damaged()) return true;
  Clear();
  return false;
}

void PackedItemList::Clear() {
  bytes_.clear();
  spans_.clear();
  holes_ = 0;
  in_order_ = true;
  where_.clear();
  indexed_ = false;
}

// at must be below size(). entry->item.value keeps whatever an earlier use left in it; the value
// comes back through the view into bytes_.
void PackedItemList::Get(std::size_t at, PackedEntry* entry,
                         std::string_view* value) const {
  const Span& span = spans_[at];
  PackedItemReader reader(
      std::string_view(bytes_).substr(span.offset, span.size));
  // Every span holds one whole entry: Assign and Append made it so.
  (void)reader.Next(entry, /*copy_value=*/false);
  *value = reader.last_value();
}

void PackedItemList::ListAttributes(std::vector<ItemAttributes>* out) const {
  PackedEntry entry;
  std::string_view value;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    Get(i, &entry, &value);
    out->push_back(
        {entry.item.identifier, entry.item.attributes, entry.sealed});
  }
}

std::uint32_t PackedItemList::IdentifierAt(std::size_t at) const {
  return GetLe32(reinterpret_cast<const unsigned char*>(bytes_.data()) +
                 spans_[at].offset + kCodeSize + kIdentifierOffset);
}

std::size_t PackedItemList::Find(std::uint32_t identifier) {
  if (!indexed_) {
    where_.clear();
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      // emplace keeps the first position if an identifier occurs twice.
      where_.emplace(IdentifierAt(i), i);
    }
    indexed_ = true;
  }
  auto it = where_.find(identifier);
  return it == where_.end() ? kNotThere : it->second;
}

void PackedItemList::Append(const Item& item, std::int64_t large_row,
                            bool sealed) {
  const std::size_t start = bytes_.size();
  AppendPackedItem(item, large_row, sealed, &bytes_);
  // Runs before the push, while spans_.size() is still the new entry's position.
  if (indexed_) where_.emplace(item.identifier, spans_.size());
  spans_.push_back({start, bytes_.size() - start});
}

// The bytes are not checked here, so the caller must pass exactly one whole entry; Get relies on
// that.
void PackedItemList::AppendEntry(std::string_view entry) {
  const std::size_t start = bytes_.size();
  bytes_.append(entry);
  spans_.push_back({start, entry.size()});
  if (indexed_)
    where_.emplace(IdentifierAt(spans_.size() - 1), spans_.size() - 1);
}

// Encodes at the end of bytes_ first to learn the new size, then copies it back or leaves it
// there. The index needs no change, since position and identifier stay the same.
void PackedItemList::Replace(std::size_t at, const Item& item,
                             std::int64_t large_row, bool sealed) {
  Span& span = spans_[at];
  const std::size_t start = bytes_.size();
  AppendPackedItem(item, large_row, sealed, &bytes_);
  const std::size_t size = bytes_.size() - start;
  if (size == span.size) {
    // Same size: over the old bytes, in place.
    std::memcpy(bytes_.data() + span.offset, bytes_.data() + start, size);
    bytes_.resize(start);
    return;
  }
  holes_ += span.size;
  span = {start, size};
  // True even for the last entry, whose old bytes now lie as a hole before the new ones.
  in_order_ = false;
  // With 100 bytes in the buffer, 50 unused ones are tolerated and 51 trigger the copy, so its
  // cost is spread over many edits.
  if (holes_ > bytes_.size() / 2) Compact();
}

void PackedItemList::Erase(std::size_t at) {
  if (at + 1 == spans_.size()) {
    // The last entry goes without moving any other: the index stays, and
    // bytes in order just end sooner. So emptying a key from its last item
    // to its first is linear in its items.
    if (indexed_) where_.erase(IdentifierAt(at));
    // The index entry had to go first, because IdentifierAt reads the bytes and the span dropped
    // here. Out of order, the last entry may lie anywhere in bytes_, so its bytes can only be
    // counted as a hole.
    if (in_order_) {
      bytes_.resize(spans_[at].offset);
    } else {
      holes_ += spans_[at].size;
    }
    spans_.pop_back();
    if (holes_ > bytes_.size() / 2) Compact();
    return;
  }
  holes_ += spans_[at].size;
  spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(at));
  in_order_ = false;
  // Every later entry moves down one position, so the next Find rebuilds the index.
  indexed_ = false;
  if (holes_ > bytes_.size() / 2) Compact();
}

const std::string& PackedItemList::Bytes() {
  if (!in_order_) Compact();
  return bytes_;
}

// Copies the entries in list order into a new string. Positions do not change, so the index stays
// valid, but views handed out by Get do not.
void PackedItemList::Compact() {
  std::string packed;
  packed.reserve(bytes_.size() - holes_);
  for (Span& span : spans_) {
    const std::size_t start = packed.size();
    packed.append(bytes_, span.offset, span.size);
    span.offset = start;
  }
  bytes_.swap(packed);
  holes_ = 0;
  in_order_ = true;
}

}  // namespace mb
