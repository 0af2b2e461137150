#include "port/port_format.h"

namespace mb {

void AppendPortString(std::u16string_view text, std::string* out) {
  const std::size_t start = out->size();
  out->resize(start + (text.size() + 1) * kCodeUnitSize);
  auto* p = reinterpret_cast<unsigned char*>(out->data()) + start;
  for (char16_t unit : text) {
    PutU16(unit, p);
    p += kCodeUnitSize;
  }
  PutU16(0, p);
}

void EncodeRecordHeader(const METADATA_RECORD& record,
                        unsigned char out[kRecordHeaderSize]) {
  PutU32(record.identifier, out + kIdentifierOffset);
  PutU32(record.attributes, out + kAttributesOffset);
  PutU32(record.userType, out + kUserTypeOffset);
  PutU32(record.dataType, out + kDataTypeOffset);
  PutU32(record.dataLen, out + kDataLenOffset);
  PutU32(0, out + kDataPointerOffset);
  PutU32(record.dataTag, out + kDataTagOffset);
}

void DecodeRecordHeader(const unsigned char in[kRecordHeaderSize],
                        METADATA_RECORD* record) {
  record->identifier = GetU32(in + kIdentifierOffset);
  record->attributes = GetU32(in + kAttributesOffset);
  record->userType = GetU32(in + kUserTypeOffset);
  record->dataType = GetU32(in + kDataTypeOffset);
  record->dataLen = GetU32(in + kDataLenOffset);
  record->dataTag = GetU32(in + kDataTagOffset);
}

}  // namespace mb
