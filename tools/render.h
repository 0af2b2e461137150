// How mbctl shows data items: a value rendered by its data type. The tools
// only ever interpret values for showing them; mbport never does.
#ifndef MBPORT_TOOLS_RENDER_H_
#define MBPORT_TOOLS_RENDER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "metabase/item.h"
#include "tools/value_codec.h"

namespace mb {

// Values longer than this many characters are cut, with their length shown.
inline constexpr std::size_t kMaxRenderedValue = 64;

// The value as text (UTF-8): a DWORD as a decimal number, strings quoted,
// a MULTISZ as a bracketed list, anything else (and anything malformed for
// its type) as hex. A secure value is "(hidden)" unless show_secure.
std::string RenderValue(std::uint32_t dataType, std::uint32_t attributes,
                        std::string_view bytes, bool show_secure);

// Text as mbctl's lines show it, UTF-8 with every character that could
// break or disguise a line escaped: a backslash as "\\", a control
// character (C0, DEL or C1) as "\xNN" of its code point; a lone surrogate
// shows as U+FFFD. Values are shown this way inside their quotes, where a
// '"' is "\"" as well.
std::string Escaped(std::u16string_view text);
// The same for a path on a line whose fields are separated by spaces
// (mbctl find, mbctl watch): a space is "\x20" as well, so that each path
// is one field.
std::string EscapedField(std::u16string_view text);
// A line made elsewhere, in UTF-8, escaped as Escaped does; bytes that are
// not UTF-8 show as U+FFFD.
std::string EscapedLine(std::string_view utf8);
// The same, leaving backslashes as they are: for a message whose texts
// were not escaped, so that it stays one line.
std::string OneLine(std::string_view utf8);

// n and the noun, in the plural unless n is 1: "1 key", "2 keys".
std::string Counted(std::uint64_t n, std::string_view noun);

// One item as mbctl shows it: identifier, type, attributes, user type,
// value.
std::string RenderItem(const Item& item, bool show_secure);
// The same without its value: "#ID TYPE attributes=A user-type=U".
std::string RenderItemFields(const Item& item);

}  // namespace mb

#endif  // MBPORT_TOOLS_RENDER_H_
