/*
 * Converts between the bytes of typed values and the numbers, texts and hex that people read or
 * type. FormOf decides whether bytes fit the form of their type; DwordOf, TextOf and TextsOf rely
 * on that answer and check nothing themselves. The Append functions add to the end of a caller's
 * string, and those that can refuse their input leave it as it was. PlainValue shows the order: it
 * asks FormOf, then calls the matching reader.
 */
#include "tools/value_codec.h"

#include <charconv>

#include "metabase/admin_base.h"
#include "platform/little_endian.h"
#include "platform/utf.h"

namespace mb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The value's UTF-16LE code units, for a value of even length.
std::u16string Units(std::string_view bytes) {
  std::u16string units;
  Utf16FromLe(bytes.data(), bytes.size(), &units);
  return units;
}

// A high unit followed by a low one is skipped as a pair. D800 DC00 passes, while D800 0041, or
// DC00 with no high unit before it, counts as lone.
bool HasLoneSurrogate(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (IsHigh(units[i]) && i + 1 < units.size() && IsLow(units[i + 1])) {
      ++i;
    } else if (IsHigh(units[i]) || IsLow(units[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string TypeName(std::uint32_t data_type) {
  switch (data_type) {
    case DWORD_METADATA:
      return "dword";
    case STRING_METADATA:
      return "string";
    case BINARY_METADATA:
      return "binary";
    case EXPANDSZ_METADATA:
      return "expandsz";
    case MULTISZ_METADATA:
      return "multisz";
  }
  return "type-" + std::to_string(data_type);
}

bool ParseTypeName(std::string_view name, std::uint32_t* type) {
  for (std::uint32_t t : {DWORD_METADATA, STRING_METADATA, BINARY_METADATA,
                          EXPANDSZ_METADATA, MULTISZ_METADATA}) {
    if (name == TypeName(t)) {
      *type = t;
      return true;
    }
  }
  constexpr std::string_view kPrefix = "type-";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view digits = name.substr(kPrefix.size());
  // Refusing a leading 0 gives each number a single type-N spelling: "type-0" passes, "type-07"
  // does not.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), *type);
  // from_chars reports a number over 32 bits as an error, so "type-4294967296" is refused.
  return error == std::errc() && end == digits.data() + digits.size();
}

ValueForm FormOf(std::uint32_t data_type, std::string_view bytes) {
  switch (data_type) {
    case DWORD_METADATA:
      return bytes.size() == 4 ? ValueForm::kNumber : ValueForm::kRaw;
    case STRING_METADATA:
    case EXPANDSZ_METADATA:
    case MULTISZ_METADATA: {
      // The size test comes first: Units needs an even length, and units.back() below needs at
      // least one unit.
      if (bytes.size() < 2 || bytes.size() % 2 != 0) return ValueForm::kRaw;
      const std::u16string units = Units(bytes);
      if (units.back() != 0 || HasLoneSurrogate(units)) return ValueForm::kRaw;
      if (data_type == MULTISZ_METADATA) {
        // An empty list is the final 0 alone; otherwise the last text ends
        // with its own 0 just before it.
        return units.size() == 1 || units[units.size() - 2] == 0
                   ? ValueForm::kTexts
                   : ValueForm::kRaw;
      }
      // The first 0 unit must also be the last, so a text with a 0 inside is raw; TextOf would
      // otherwise return it with that 0 in the middle.
      return units.find(u'\0') == units.size() - 1 ? ValueForm::kText
                                                   : ValueForm::kRaw;
    }
  }
  return ValueForm::kHex;
}

// Reads four bytes without looking at the size, so the value must be of the form kNumber.
std::uint32_t DwordOf(std::string_view bytes) {
  return GetLe32(reinterpret_cast<const unsigned char*>(bytes.data()));
}

std::u16string TextOf(std::string_view bytes) {
  std::u16string units = Units(bytes);
  units.pop_back();
  return units;
}

std::vector<std::u16string> TextsOf(std::string_view bytes) {
  const std::u16string units = Units(bytes);
  // Without the list's final 0, each text ends with its own 0.
  const std::u16string_view texts =
      std::u16string_view(units).substr(0, units.size() - 1);
  std::vector<std::u16string> out;
  // For the units a 0 b c 0 0, texts is a 0 b c 0: the loop takes "a" from 0 to 1, "bc" from 2 to
  // 4, and stops at 5. FormOf has made sure that each find succeeds. An empty text is kept, as a 0
  // unit with nothing before it.
  for (std::size_t start = 0; start < texts.size();) {
    const std::size_t end = texts.find(u'\0', start);
    out.emplace_back(texts.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void AppendHex(std::string_view bytes, std::string* out) {
  const std::size_t start = out->size();
  out->resize(start + 2 * bytes.size());
  char* p = out->data() + start;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside kDigits.
  // Byte ab gives "a", then "b".
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
}

bool AppendFromHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const std::size_t start = out->size();
  out->resize(start + hex.size() / 2);
  char* p = out->data() + start;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) {
      // Drops the bytes already decoded from this call, keeping what the caller had in *out.
      out->resize(start);
      return false;
    }
    *p++ = static_cast<char>(high << 4 | low);
  }
  return true;
}

void AppendDwordValue(std::uint32_t value, std::string* out) {
  unsigned char le[4];
  PutLe32(value, le);
  out->append(reinterpret_cast<const char*>(le), sizeof le);
}

bool AppendTextValue(std::string_view utf8, std::string* out) {
  std::u16string units;
  // Both checks finish before anything is appended, which is why a refusal needs no undoing here.
  // A 0 inside would make FormOf call the result raw.
  if (utf8.find('\0') != std::string_view::npos || !Utf8ToUtf16(utf8, &units)) {
    return false;
  }
  AppendUtf16Le(units, out);
  out->append(2, '\0');
  return true;
}

bool AppendTextsValue(std::span<const std::string> utf8, std::string* out,
                      std::size_t* bad) {
  const std::size_t start = out->size();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (!AppendTextValue(utf8[i], out)) {
      // Removes the texts before the bad one too, since they were already appended.
      out->resize(start);
      *bad = i;
      return false;
    }
  }
  // For no texts this 0 unit is the whole value, two zero bytes, which FormOf accepts as an empty
  // list.
  out->append(2, '\0');
  return true;
}

std::string PlainValue(std::uint32_t data_type, std::string_view bytes) {
  switch (FormOf(data_type, bytes)) {
    case ValueForm::kNumber:
      return std::to_string(DwordOf(bytes)) + "\n";
    case ValueForm::kText:
      return Utf16ToUtf8(TextOf(bytes)) + "\n";
    case ValueForm::kTexts: {
      std::string out;
      for (const std::u16string& text : TextsOf(bytes)) {
        AppendUtf8(text, &out);
        out.push_back('\n');
      }
      return out;
    }
    case ValueForm::kHex:
    case ValueForm::kRaw:
      break;
  }
  // Hex and raw values get no newline, so the output has exactly the stored bytes.
  return std::string(bytes);
}

}  // namespace mb
