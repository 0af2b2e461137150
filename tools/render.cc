#include "tools/render.h"

#include <cstdio>

#include "metabase/admin_base.h"
#include "platform/little_endian.h"
#include "platform/utf.h"

namespace mb {
namespace {

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out.empty() ? "(empty)" : out;
}

// The UTF-16LE code units of bytes; false when the length is odd.
bool Units(std::string_view bytes, std::u16string* out) {
  if (bytes.size() % 2 != 0) return false;
  Utf16FromLe(bytes.data(), bytes.size(), out);
  return true;
}

std::string Quote(std::u16string_view text) {
  std::string out = "\"";
  for (char c : Utf16ToUtf8(text)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string Cut(std::string text, size_t bytes) {
  if (text.size() <= kMaxRenderedValue) return text;
  text.resize(kMaxRenderedValue);
  // Do not end inside a UTF-8 sequence.
  while (!text.empty() &&
         (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
    text.pop_back();
  }
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) {
    text.pop_back();
  }
  return text + "... (" + std::to_string(bytes) + " bytes)";
}

std::string RenderUncut(std::uint32_t dataType, std::string_view bytes) {
  std::u16string units;
  switch (dataType) {
    case DWORD_METADATA:
      if (bytes.size() == 4) {
        return std::to_string(
            GetLe32(reinterpret_cast<const unsigned char*>(bytes.data())));
      }
      break;
    case STRING_METADATA:
    case EXPANDSZ_METADATA:
      if (Units(bytes, &units) && !units.empty() && units.back() == 0 &&
          units.find(u'\0') == units.size() - 1) {
        units.pop_back();
        return Quote(units);
      }
      break;
    case MULTISZ_METADATA:
      if (Units(bytes, &units) && units.size() >= 1 && units.back() == 0) {
        // Strings, each ended by 0, then one more 0.
        std::string out = "[";
        size_t start = 0;
        while (start + 1 < units.size()) {
          const size_t end = units.find(u'\0', start);
          if (out.size() > 1) out += ", ";
          out += Quote(std::u16string_view(units).substr(start, end - start));
          start = end + 1;
        }
        if (start == units.size() - 1 || units.size() == 1) return out + "]";
      }
      break;
  }
  return Hex(bytes);
}

}  // namespace

std::string TypeName(std::uint32_t dataType) {
  switch (dataType) {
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
  return "type-" + std::to_string(dataType);
}

std::string RenderValue(std::uint32_t dataType, std::uint32_t attributes,
                        std::string_view bytes, bool show_secure) {
  if ((attributes & METADATA_SECURE) && !show_secure) return "(hidden)";
  return Cut(RenderUncut(dataType, bytes), bytes.size());
}

std::string Counted(std::uint64_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out += ' ';
  out += noun;
  if (n != 1) out += 's';
  return out;
}

std::string RenderItemFields(const Item& item) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // "literal" + std::string at -O3.
  std::string out = "#";
  out += std::to_string(item.identifier);
  out += ' ';
  out += TypeName(item.dataType);
  out += " attributes=";
  out += std::to_string(item.attributes);
  out += " user-type=";
  out += std::to_string(item.userType);
  return out;
}

std::string RenderItem(const Item& item, bool show_secure) {
  std::string out = RenderItemFields(item);
  out += ' ';
  out += RenderValue(item.dataType, item.attributes, item.value, show_secure);
  return out;
}

}  // namespace mb
