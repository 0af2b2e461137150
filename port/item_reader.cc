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
    unsigned char bytes[kCodeUnitSize];
    if (file.Read(bytes, sizeof bytes) < sizeof bytes) return false;
    const char16_t unit = GetLe16(bytes);
    if (unit == 0) return true;
    out->push_back(unit);
  }
}

bool ReadPortRecord(PortFileReader& file, Item* record,
                    std::uint32_t* declared_length) {
  unsigned char header[kRecordHeaderSize];
  if (file.Read(header, sizeof header) < sizeof header) return false;
  METADATA_RECORD fields;
  DecodeRecordHeader(header, &fields);
  if (declared_length != nullptr) *declared_length = fields.dataLen;
  record->identifier = fields.identifier;
  record->attributes = fields.attributes;
  record->userType = fields.userType;
  record->dataType = fields.dataType;
  record->dataTag = fields.dataTag;
  return file.ReadBlock(fields.dataLen, &record->value);
}

PortRead ReadPortItem(PortFileReader& file, PortItem* item,
                      std::string* damage) {
  item->offset = file.offset();
  if (!ReadPortCode(file, &item->code)) return PortRead::kEnd;
  std::string problem;
  if (item->code == kKeyPathCode || item->code == kSubkeyNameCode) {
    if (!ReadPortString(file, &item->text)) {
      problem = item->code == kKeyPathCode ? "key path cut short"
                                           : "subkey name cut short";
    }
  } else if (item->code == kRecordCode) {
    std::uint32_t length = 0;
    if (!ReadPortRecord(file, &item->record, &length)) {
      problem = file.offset() < item->offset + kCodeSize + kRecordHeaderSize
                    ? "record header cut short"
                    : "record data (" + std::to_string(length) +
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
