// Reading the bodies of port file items (port_format.h), shared by the
// importer and the tools that read port files.
#ifndef MBPORT_PORT_ITEM_READER_H_
#define MBPORT_PORT_ITEM_READER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "metabase/admin_base.h"
#include "metabase/item.h"
#include "port/file_reader.h"

namespace mb {

// Reads a code; false when fewer than 4 bytes remain (the end of the file).
[[nodiscard]] bool ReadPortCode(PortFileReader& file, std::uint32_t* code);

// Reads a string up to and without its 0 unit; false when the file ends
// first.
[[nodiscard]] bool ReadPortString(PortFileReader& file, std::u16string* out);

// What ReadPortRecord found.
enum class RecordRead {
  kComplete,       // the header, and the value in record->value
  kValueTooLarge,  // the header and all its data, but a value larger than
                   // any store accepts: passed over, not held
  kCutShort,       // the file ends inside the record
};

// Reads a record header and its data into *record, reusing its storage;
// *declared_length is set to the header's data length. The memory a record
// takes is bounded by the largest value a store accepts, whatever its
// length says and wherever the file comes from: a longer value is passed
// over, and one longer than a regular file still holds is refused at once.
[[nodiscard]] RecordRead ReadPortRecord(PortFileReader& file, Item* record,
                                        std::uint32_t* declared_length);

// The record as the store is to be given it: for a value passed over, its
// declared length with no data, which a store refuses (87) as it would a
// value that large.
METADATA_RECORD StoreRecord(const Item& record, RecordRead read,
                            std::uint32_t declared_length);

// One whole item of a port file, as the tools read them.
struct PortItem {
  std::uint64_t offset = 0;  // of its code
  std::uint32_t code = 0;    // kKeyPathCode, kRecordCode or kSubkeyNameCode
  std::u16string text;       // the key path or subkey name
  Item record;
  // For a record: its data length, and whether its value is held in
  // record.value (false for one larger than any store accepts).
  std::uint32_t data_length = 0;
  bool value_held = true;
};

// A record item as the store is to be given it (see StoreRecord above).
METADATA_RECORD StoreRecord(const PortItem& item);

enum class PortRead { kItem, kEnd, kDamaged };

// Reads the next item into *item, reusing its storage. At kDamaged,
// *damage says what is wrong and where, as "error at byte N: ...". A cut
// inside a code is the end of the file, as it is for the importer.
[[nodiscard]] PortRead ReadPortItem(PortFileReader& file, PortItem* item,
                                    std::string* damage);

// Calls visit with each item in turn, the one PortItem reused, until the
// file ends (kEnd), is damaged (kDamaged, *damage set) or visit returns
// false (kItem).
[[nodiscard]] PortRead ForEachPortItem(
    PortFileReader& file, const std::function<bool(const PortItem&)>& visit,
    std::string* damage);

}  // namespace mb

#endif  // MBPORT_PORT_ITEM_READER_H_
