// How mbctl shows data items: a value rendered by its data type. The tools
// only ever interpret values for showing them; mbport never does.
#ifndef MBPORT_TOOLS_RENDER_H_
#define MBPORT_TOOLS_RENDER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "metabase/item.h"

namespace mb {

// Values longer than this many characters are cut, with their length shown.
inline constexpr std::size_t kMaxRenderedValue = 64;

// "dword", "string", "binary", "expandsz", "multisz", or "type-N".
std::string TypeName(std::uint32_t dataType);

// The value as text (UTF-8): a DWORD as a decimal number, strings quoted,
// a MULTISZ as a bracketed list, anything else (and anything malformed for
// its type) as hex. A secure value is "(hidden)" unless show_secure.
std::string RenderValue(std::uint32_t dataType, std::uint32_t attributes,
                        std::string_view bytes, bool show_secure);

// n and the noun, in the plural unless n is 1: "1 key", "2 keys".
std::string Counted(std::uint64_t n, std::string_view noun);

// One item as mbctl shows it: identifier, type, attributes, user type,
// value.
std::string RenderItem(const Item& item, bool show_secure);
// The same without its value: "#ID TYPE attributes=A user-type=U".
std::string RenderItemFields(const Item& item);

}  // namespace mb

#endif  // MBPORT_TOOLS_RENDER_H_
