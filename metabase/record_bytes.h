// The bytes of one data item's record, as a port file carries it and as the
// SQLite store keeps a key's items: a 4-byte code (1), then a 28-byte
// header, then the header's data length of value bytes. Every number is a
// little-endian 32-bit unsigned value.
//
//   record header   offset  field
//                    0      identifier
//                    4      attributes
//                    8      user type
//                   12      data type
//                   16      data length (n, the bytes that follow)
//                   20      data pointer (written as 0; readers ignore it)
//                   24      data tag
#ifndef MBPORT_METABASE_RECORD_BYTES_H_
#define MBPORT_METABASE_RECORD_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "metabase/admin_base.h"

namespace mb {

inline constexpr std::uint32_t kRecordItemCode = 1;
inline constexpr std::size_t kCodeSize = 4;
inline constexpr std::size_t kRecordHeaderSize = 28;

inline constexpr std::size_t kIdentifierOffset = 0;
inline constexpr std::size_t kAttributesOffset = 4;
inline constexpr std::size_t kUserTypeOffset = 8;
inline constexpr std::size_t kDataTypeOffset = 12;
inline constexpr std::size_t kDataLenOffset = 16;
inline constexpr std::size_t kDataPointerOffset = 20;
inline constexpr std::size_t kDataTagOffset = 24;

inline constexpr std::size_t kRecordItemHeadSize =
    kCodeSize + kRecordHeaderSize;

// A record item's code and header; the record's dataLen bytes of data are
// the rest of the item.
void EncodeRecordItemHead(const METADATA_RECORD& record,
                          unsigned char out[kRecordItemHeadSize]);
// The same, appended to out.
void AppendRecordItemHead(const METADATA_RECORD& record, std::string* out);

// The record header of record; its data pointer field is written as 0.
void EncodeRecordHeader(const METADATA_RECORD& record,
                        unsigned char out[kRecordHeaderSize]);

// Fills record's fields from a header; record->data is left as it was.
void DecodeRecordHeader(const unsigned char in[kRecordHeaderSize],
                        METADATA_RECORD* record);

}  // namespace mb

#endif  // MBPORT_METABASE_RECORD_BYTES_H_
