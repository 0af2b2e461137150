/*
 * Turns the bytes of a port file into items, one at a time and in file order. ForEachPortItem
 * loops over ReadPortItem, which reads a code and lets it choose the string reader or the record
 * reader; what one read consumes decides where the next code is looked for. One PortItem serves
 * the whole loop, so a visitor that wants to keep something must copy it. StoreRecord turns a
 * record read this way into the form a store is given.
 */
#include "port/item_reader.h"

#include "port/port_format.h"

namespace mb {

bool ReadPortCode(PortFileReader& file, std::uint32_t* code) {
  unsigned char bytes[kCodeSize];
  if (file.Read(bytes, sizeof bytes) < sizeof bytes) return false;
  *code = GetLe32(bytes);
  return true;
}

bool ReadPortString(PortFileReader& file, std::u16string* out) {
  out->clear();
  for (;;) {
    // The units read ahead are scanned where they lie; a unit split by the
    // end of the buffer is read on its own.
    const std::string_view bytes = file.Buffered();
    const std::size_t units = bytes.size() / kCodeUnitSize;
    // Reached with 0 or 1 bytes buffered, so this branch also carries the loop on when nothing has
    // been read ahead yet.
    if (units == 0) {
      unsigned char unit_bytes[kCodeUnitSize];
      if (file.Read(unit_bytes, sizeof unit_bytes) < sizeof unit_bytes) {
        return false;
      }
      const char16_t unit = GetLe16(unit_bytes);
      if (unit == 0) return true;
      out->push_back(unit);
      continue;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = 0;
    while (n < units && GetLe16(at + n * kCodeUnitSize) != 0) ++n;
    AppendUtf16FromLe(at, n * kCodeUnitSize, out);
    // The scan stopped at a 0 unit. With "ab" and its terminator buffered, n is 2 and (2 + 1) * 2
    // = 6 bytes are consumed, which leaves the reader on the next item's code.
    if (n < units) {
      file.Consume((n + 1) * kCodeUnitSize);
      return true;
    }
    // No terminator yet: the whole units are used up, and an odd last byte stays buffered for the
    // single-unit read above.
    file.Consume(n * kCodeUnitSize);
  }
}

RecordRead ReadPortRecord(PortFileReader& file, Item* record,
                          std::uint32_t* declared_length) {
  *declared_length = 0;
  unsigned char header[kRecordHeaderSize];
  if (file.Read(header, sizeof header) < sizeof header) {
    return RecordRead::kCutShort;
  }
  METADATA_RECORD fields;
  DecodeRecordHeader(header, &fields);
  *declared_length = fields.dataLen;
  record->identifier = fields.identifier;
  record->attributes = fields.attributes;
  record->userType = fields.userType;
  record->dataType = fields.dataType;
  record->dataTag = fields.dataTag;
  if (fields.dataLen > METADATA_MAX_DATA_LEN) {
    // The record is reused, so without this the previous record's value would stand beside this
    // one's header.
    record->value.clear();
    return file.Skip(fields.dataLen) ? RecordRead::kValueTooLarge
                                     : RecordRead::kCutShort;
  }
  return file.ReadBlock(fields.dataLen, &record->value) ? RecordRead::kComplete
                                                        : RecordRead::kCutShort;
}

METADATA_RECORD StoreRecord(const Item& record, RecordRead read,
                            std::uint32_t declared_length) {
  METADATA_RECORD out = record.Record();
  if (read == RecordRead::kValueTooLarge) {
    out.dataLen = declared_length;
    out.data = nullptr;
  }
  return out;
}

METADATA_RECORD StoreRecord(const PortItem& item) {
  return StoreRecord(
      item.record,
      item.value_held ? RecordRead::kComplete : RecordRead::kValueTooLarge,
      item.data_length);
}

PortRead ReadPortItem(PortFileReader& file, PortItem* item,
                      std::string* damage) {
  // Taken before the code is read, so that a damage message points at the start of the item and
  // not at where reading stopped.
  item->offset = file.offset();
  if (!ReadPortCode(file, &item->code)) return PortRead::kEnd;
  std::string problem;
  if (item->code == kKeyPathCode || item->code == kSubkeyNameCode) {
    if (!ReadPortString(file, &item->text)) {
      problem = item->code == kKeyPathCode ? "key path cut short"
                                           : "subkey name cut short";
    }
  } else if (item->code == kRecordCode) {
    const RecordRead read =
        ReadPortRecord(file, &item->record, &item->data_length);
    item->value_held = read == RecordRead::kComplete;
    if (read == RecordRead::kCutShort) {
      // Data starts 4 + 28 bytes after the item does: for an item at byte 100, a reader stopped
      // before byte 132 never had the whole header.
      problem = file.offset() < item->offset + kCodeSize + kRecordHeaderSize
                    ? "record header cut short"
                    : "record data (" + std::to_string(item->data_length) +
                          " bytes) runs past the end of the file";
    }
  } else {
    problem = "invalid code " + std::to_string(item->code);
  }
  if (problem.empty()) return PortRead::kItem;
  *damage = "error at byte " + std::to_string(item->offset) + ": " + problem;
  return PortRead::kDamaged;
}

PortRead ForEachPortItem(PortFileReader& file,
                         const std::function<bool(const PortItem&)>& visit,
                         std::string* damage) {
  PortItem item;
  for (;;) {
    const PortRead read = ReadPortItem(file, &item, damage);
    if (read != PortRead::kItem) return read;
    if (!visit(item)) return PortRead::kItem;
  }
}

}  // namespace mb
