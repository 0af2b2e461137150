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

// Reads a record header and its data into *record, reusing its storage;
// *declared_length, when given, is set to the header's data length. False
// when the header or the data is cut short; a data length larger than the
// file still holds is refused without allocating it.
[[nodiscard]] bool ReadPortRecord(PortFileReader& file, Item* record,
                                  std::uint32_t* declared_length = nullptr);

// One whole item of a port file, as the tools read them.
struct PortItem {
  std::uint64_t offset = 0;  // of its code
  std::uint32_t code = 0;    // kKeyPathCode, kRecordCode or kSubkeyNameCode
  std::u16string text;       // the key path or subkey name
  Item record;
};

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
