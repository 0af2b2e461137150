/*
 * Writes store items into one byte string and reads them back one by one. An entry is a record
 * code, a record header and a body: the value itself, or the row that holds a large value. The
 * writer picks the form by large_row, the reader by the header's length, so the caller must keep
 * the two in step.
 */
#include "store/sqlite/packed_items.h"

#include "metabase/record_bytes.h"
#include "platform/little_endian.h"

namespace mb {

void AppendPackedEntry(const PackedEntry& entry, std::string* out) {
  const bool large = entry.large_row != 0;
  METADATA_RECORD record = entry.item.Record();
  // The value itself is not in the entry, so its real size goes in the header: that size tells the
  // reader that a row follows.
  if (large) record.dataLen = entry.large_size;
  AppendRecordItemHead(record, out);
  if (!large) {
    out->append(entry.item.value);
    return;
  }
  unsigned char ref[kLargeValueRefSize];
  const auto row = static_cast<std::uint64_t>(entry.large_row);
  // Low half first: row (1 << 40) + 3 becomes the words 3 and 256.
  PutLe32(static_cast<std::uint32_t>(row), ref);
  PutLe32(static_cast<std::uint32_t>(row >> 32), ref + 4);
  out->append(reinterpret_cast<const char*>(ref), sizeof ref);
}

bool PackedItemReader::Next(PackedEntry* entry, bool copy_value) {
  if (offset_ == packed_.size()) return false;
  const std::size_t left = packed_.size() - offset_;
  const auto* p =
      reinterpret_cast<const unsigned char*>(packed_.data()) + offset_;
  // The size test comes first so that GetLe32 stays within the bytes; it also keeps the later
  // subtraction from wrapping.
  if (left < kCodeSize + kRecordHeaderSize || GetLe32(p) != kRecordItemCode) {
    damaged_ = true;
    return false;
  }
  METADATA_RECORD record{};
  DecodeRecordHeader(p + kCodeSize, &record);
  const bool large = IsLargeValue(record.dataLen);
  const std::size_t body = large ? kLargeValueRefSize : record.dataLen;
  if (left - kCodeSize - kRecordHeaderSize < body) {
    damaged_ = true;
    return false;
  }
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
  // Damage returns before this step, so a further call meets the same entry again.
  offset_ += kCodeSize + kRecordHeaderSize + body;
  return true;
}

}  // namespace mb
