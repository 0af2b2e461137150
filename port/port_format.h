// The port file: one metabase subtree as a plain binary stream of items.
//
// There is no header, magic, version, count or checksum; items follow each
// other without alignment. Every number is a little-endian 32-bit unsigned
// value; every string is a run of little-endian 16-bit code units ended by
// one 0 unit (so a string cannot hold a 0 unit).
//
//   item            := code(4) body
//   code 0          key path:        string, the key's full path
//   code 1          metadata record: header(28), then data-length bytes
//   code 2          subkey name:     string, one name without '/'
//   any other code  invalid
//
//   record header:  metabase/record_bytes.h
//
// Writers emit, key by key in depth-first pre-order: the key's path, its
// records, its subkey names, then each subkey's items. Readers treat fewer
// than 4 bytes where a code starts as the end of the file.
#ifndef MBPORT_PORT_PORT_FORMAT_H_
#define MBPORT_PORT_PORT_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metabase/admin_base.h"
#include "metabase/record_bytes.h"
#include "platform/little_endian.h"

namespace mb {

enum PortCode : std::uint32_t {
  kKeyPathCode = 0,
  kRecordCode = kRecordItemCode,
  kSubkeyNameCode = 2,
};

inline constexpr std::size_t kCodeUnitSize = 2;

// Appends the file form of a string: its code units, then a 0 unit.
void AppendPortString(std::u16string_view text, std::string* out);

// Appends a whole key path or subkey name item: the code, then the string.
void AppendStringItem(PortCode code, std::u16string_view text,
                      std::string* out);

}  // namespace mb

#endif  // MBPORT_PORT_PORT_FORMAT_H_
