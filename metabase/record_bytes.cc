/*
 * Writes and reads the fixed-size head of a data item's record at the header's offsets, number by
 * number, so the layout depends neither on the struct's padding nor on the machine's byte order.
 * The value bytes are left to the caller.
 */
#include "metabase/record_bytes.h"

#include "platform/little_endian.h"

namespace mb {

void EncodeRecordItemHead(const METADATA_RECORD& record,
                          unsigned char out[kRecordItemHeadSize]) {
  // The code fills bytes 0 to 3 and the header 4 to 31, so the data length lands at 4 + 16 = 20.
  PutLe32(kRecordItemCode, out);
  EncodeRecordHeader(record, out + kCodeSize);
}

void AppendRecordItemHead(const METADATA_RECORD& record, std::string* out) {
  // Encoded where it goes: through a buffer on the stack, the compiler
  // assembles the bytes one at a time instead of storing each number.
  const std::size_t at = out->size();
  // The old size is taken first and used as an index, since resize may move the storage.
  out->resize(at + kRecordItemHeadSize);
  EncodeRecordItemHead(record,
                       reinterpret_cast<unsigned char*>(out->data()) + at);
}

void EncodeRecordHeader(const METADATA_RECORD& record,
                        unsigned char out[kRecordHeaderSize]) {
  PutLe32(record.identifier, out + kIdentifierOffset);
  PutLe32(record.attributes, out + kAttributesOffset);
  PutLe32(record.userType, out + kUserTypeOffset);
  PutLe32(record.dataType, out + kDataTypeOffset);
  PutLe32(record.dataLen, out + kDataLenOffset);
  PutLe32(0, out + kDataPointerOffset);
  PutLe32(record.dataTag, out + kDataTagOffset);
}

void DecodeRecordHeader(const unsigned char in[kRecordHeaderSize],
                        METADATA_RECORD* record) {
  record->identifier = GetLe32(in + kIdentifierOffset);
  record->attributes = GetLe32(in + kAttributesOffset);
  record->userType = GetLe32(in + kUserTypeOffset);
  record->dataType = GetLe32(in + kDataTypeOffset);
  record->dataLen = GetLe32(in + kDataLenOffset);
  record->dataTag = GetLe32(in + kDataTagOffset);
}

}  // namespace mb
