// Typed values as the tools read and write them: the one place that knows
// what the bytes of a DWORD, STRING, EXPANDSZ, MULTISZ or BINARY value
// are, for the command line (mbctl set, get --value), the text lines
// (tools/render.h) and the JSON form (tools/json_form.h, tools/dump.h,
// tools/item_packer.h). mbport itself never interprets a value.
#ifndef MBPORT_TOOLS_VALUE_CODEC_H_
#define MBPORT_TOOLS_VALUE_CODEC_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mb {

// "dword", "string", "binary", "expandsz", "multisz", or "type-N".
std::string TypeName(std::uint32_t data_type);
// The data type a name of TypeName's stands for: type-N for any N from 0
// to 4294967295 in decimal, without a sign or a leading 0.
[[nodiscard]] bool ParseTypeName(std::string_view name, std::uint32_t* type);

// The form a value's bytes have for its type.
enum class ValueForm {
  kNumber,  // a DWORD of 4 bytes
  kText,    // a STRING or EXPANDSZ of code units ended by its one 0 unit
  kTexts,   // a MULTISZ: texts each ended by a 0 unit, then one more
  kHex,     // BINARY, or a type that has no form of its own
  kRaw,     // anything the form of its type cannot carry exactly: an odd
            // length, a missing or extra 0 unit, a lone surrogate, a DWORD
            // that is not 4 bytes
};
ValueForm FormOf(std::uint32_t data_type, std::string_view bytes);

// The number of a kNumber value.
std::uint32_t DwordOf(std::string_view bytes);
// The text of a kText value, without its 0 unit.
std::u16string TextOf(std::string_view bytes);
// The texts of a kTexts value, in order.
std::vector<std::u16string> TextsOf(std::string_view bytes);

// Appends bytes as lower-case hex digits, two a byte.
void AppendHex(std::string_view bytes, std::string* out);
// Appends hex digits (either case) as bytes; false, with *out as it was,
// when hex is of odd length or holds anything else.
[[nodiscard]] bool AppendFromHex(std::string_view hex, std::string* out);

// Appends the 4 bytes of a DWORD value.
void AppendDwordValue(std::uint32_t value, std::string* out);
// Appends the bytes of a STRING or EXPANDSZ value given as UTF-8: its
// UTF-16LE code units and a 0 unit. False, with *out as it was, when utf8
// holds U+0000 or is not valid UTF-8.
[[nodiscard]] bool AppendTextValue(std::string_view utf8, std::string* out);
// Appends the bytes of a MULTISZ value of the given texts (none is the
// empty list): each as AppendTextValue writes it, then one more 0 unit.
// False, with *bad the index of the text and *out as it was, as
// AppendTextValue.
[[nodiscard]] bool AppendTextsValue(std::span<const std::string> utf8,
                                    std::string* out, std::size_t* bad);

// The value as a script reads it (mbctl get --value): a STRING or EXPANDSZ
// as UTF-8 and a newline, a MULTISZ one text a line, a DWORD in decimal
// and a newline; BINARY, other types and any value not in the form of its
// type as its bytes, unchanged.
std::string PlainValue(std::uint32_t data_type, std::string_view bytes);

}  // namespace mb

#endif  // MBPORT_TOOLS_VALUE_CODEC_H_
