#include "tools/json_form.h"

#include <charconv>

#include "metabase/admin_base.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "tools/render.h"

namespace mb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendNumber(std::uint64_t v, std::string* out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out->append(digits, end);
}

// Appends the escape of an ASCII control character, '"' or '\\'.
void AppendEscape(unsigned char c, std::string* out) {
  out->push_back('\\');
  switch (c) {
    case '"':
    case '\\':
      out->push_back(static_cast<char>(c));
      return;
    case '\b':
      out->push_back('b');
      return;
    case '\f':
      out->push_back('f');
      return;
    case '\n':
      out->push_back('n');
      return;
    case '\r':
      out->push_back('r');
      return;
    case '\t':
      out->push_back('t');
      return;
  }
  out->append("u00");
  out->push_back(kDigits[c >> 4]);
  out->push_back(kDigits[c & 15]);
}

bool NeedsEscape(unsigned c) { return c < 0x20 || c == '"' || c == '\\'; }

// The value's UTF-16LE code units, for a value of even length.
std::u16string Units(std::string_view bytes) {
  std::u16string units;
  Utf16FromLe(bytes.data(), bytes.size(), &units);
  return units;
}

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

// Appends the value of a record in its form, as a member.
void AppendValue(std::uint32_t data_type, std::string_view bytes,
                 std::string* out) {
  switch (FormOf(data_type, bytes)) {
    case ValueForm::kNumber:
      out->append(",\"value\":");
      AppendNumber(
          GetLe32(reinterpret_cast<const unsigned char*>(bytes.data())), out);
      return;
    case ValueForm::kText: {
      out->append(",\"value\":");
      const std::u16string units = Units(bytes);
      (void)AppendJsonText(
          std::u16string_view(units).substr(0, units.size() - 1), out);
      return;
    }
    case ValueForm::kTexts: {
      out->append(",\"value\":[");
      const std::u16string units = Units(bytes);
      // Without the list's final 0, each text ends with its own 0.
      const std::u16string_view texts =
          std::u16string_view(units).substr(0, units.size() - 1);
      for (std::size_t start = 0; start < texts.size();) {
        const std::size_t end = texts.find(u'\0', start);
        if (start > 0) out->push_back(',');
        (void)AppendJsonText(texts.substr(start, end - start), out);
        start = end + 1;
      }
      out->push_back(']');
      return;
    }
    case ValueForm::kHex:
      out->append(",\"value\":\"");
      break;
    case ValueForm::kRaw:
      out->append(",\"value-raw\":\"");
      break;
  }
  AppendHex(bytes, out);
  out->push_back('"');
}

}  // namespace

bool AppendJsonText(std::u16string_view text, std::string* out) {
  const std::size_t start = out->size();
  out->push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u < 0x80) {
      if (NeedsEscape(u)) {
        AppendEscape(static_cast<unsigned char>(u), out);
      } else {
        out->push_back(static_cast<char>(u));
      }
    } else if (u < 0x800) {
      out->push_back(static_cast<char>(0xC0 | u >> 6));
      out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (IsHigh(u) && i + 1 < text.size() && IsLow(text[i + 1])) {
      const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                         (static_cast<char32_t>(text[++i]) - 0xDC00);
      out->push_back(static_cast<char>(0xF0 | c >> 18));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (IsHigh(u) || IsLow(u)) {
      out->resize(start);
      return false;
    } else {
      out->push_back(static_cast<char>(0xE0 | u >> 12));
      out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  out->push_back('"');
  return true;
}

void AppendJsonUtf8(std::string_view utf8, std::string* out) {
  out->push_back('"');
  for (char c : utf8) {
    if (NeedsEscape(static_cast<unsigned char>(c))) {
      AppendEscape(static_cast<unsigned char>(c), out);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

void AppendHex(std::string_view bytes, std::string* out) {
  const std::size_t start = out->size();
  out->resize(start + 2 * bytes.size());
  char* p = out->data() + start;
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
      out->resize(start);
      return false;
    }
    *p++ = static_cast<char>(high << 4 | low);
  }
  return true;
}

void AppendNameMember(std::string_view member, std::u16string_view text,
                      std::string* out) {
  out->push_back('"');
  out->append(member);
  out->append("\":");
  if (AppendJsonText(text, out)) return;
  out->resize(out->size() - 2);  // the '"' and ':' after the member's name
  out->append("-raw\":\"");
  AppendHex(Utf16Le(text), out);
  out->push_back('"');
}

ValueForm FormOf(std::uint32_t data_type, std::string_view bytes) {
  switch (data_type) {
    case DWORD_METADATA:
      return bytes.size() == 4 ? ValueForm::kNumber : ValueForm::kRaw;
    case STRING_METADATA:
    case EXPANDSZ_METADATA:
    case MULTISZ_METADATA: {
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
      return units.find(u'\0') == units.size() - 1 ? ValueForm::kText
                                                   : ValueForm::kRaw;
    }
  }
  return ValueForm::kHex;
}

void AppendRecordHead(const Item& item, std::uint32_t pointer,
                      std::string* out) {
  out->append("{\"id\":");
  AppendNumber(item.identifier, out);
  out->append(",\"type\":\"");
  out->append(TypeName(item.dataType));
  out->append("\",\"attributes\":");
  AppendNumber(item.attributes, out);
  out->append(",\"user-type\":");
  AppendNumber(item.userType, out);
  out->append(",\"tag\":");
  AppendNumber(item.dataTag, out);
  if (pointer != 0) {
    out->append(",\"pointer\":");
    AppendNumber(pointer, out);
  }
}

void AppendRecordItem(const Item& item, std::uint32_t pointer, bool show_secure,
                      std::string* out) {
  AppendRecordHead(item, pointer, out);
  if ((item.attributes & METADATA_SECURE) && !show_secure) {
    out->append(",\"hidden\":true");
  } else {
    AppendValue(item.dataType, item.value, out);
  }
  out->push_back('}');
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
  // Decimal digits only, without a sign or a leading 0.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), *type);
  return error == std::errc() && end == digits.data() + digits.size();
}

bool AppendTextValue(std::string_view utf8, std::string* out) {
  std::u16string units;
  if (utf8.find('\0') != std::string_view::npos || !Utf8ToUtf16(utf8, &units)) {
    return false;
  }
  AppendUtf16Le(units, out);
  out->append(2, '\0');
  return true;
}

void JsonLines::Begin(std::string_view head) {
  line_.assign(head);
  line_.push_back('\n');
  write_(line_);
  line_.clear();
  first_ = true;
}

std::string& JsonLines::Start() {
  line_.clear();
  if (!first_) line_.push_back(',');
  first_ = false;
  return line_;
}

void JsonLines::Flush() {
  write_(line_);
  line_.clear();
}

void JsonLines::Finish() {
  line_.push_back('\n');
  Flush();
}

void JsonLines::End(std::string_view tail) {
  line_.assign(tail);
  line_.push_back('\n');
  Flush();
}

void JsonLines::Key(std::u16string_view path) {
  std::string& line = Start();
  line.push_back('{');
  AppendNameMember("key", path, &line);
  line.push_back('}');
  Finish();
}

void JsonLines::Name(std::u16string_view name) {
  std::string& line = Start();
  line.push_back('{');
  AppendNameMember("name", name, &line);
  line.push_back('}');
  Finish();
}

void JsonLines::Record(const Item& item, std::uint32_t pointer,
                       bool show_secure) {
  AppendRecordItem(item, pointer, show_secure, &Start());
  Finish();
}

std::string ItemsHead() {
  std::string head = "{\"format\":";
  AppendJsonUtf8(kItemsFormat, &head);
  head += ",\"version\":" + std::to_string(kItemsVersion) + ",\"items\":[";
  return head;
}

}  // namespace mb
