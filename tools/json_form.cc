/*
 * Builds JSON text for metabase items by appending to a string the caller owns. UTF-16 text
 * becomes escaped UTF-8 in AppendJsonText; a key or name it refuses, because of an unpaired
 * surrogate, is written as hex under a "-raw" member instead. JsonLines puts each item on a line
 * of its own in the buffer line_ and hands that to write_. Begin comes first, then the items, then
 * End with the text that closes the document.
 */
#include "tools/json_form.h"

#include <charconv>
#include <vector>

#include "metabase/admin_base.h"
#include "platform/little_endian.h"
#include "platform/utf.h"

namespace mb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendNumber(std::uint64_t v, std::string* out) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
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

// Appends the value of a record in its form, as a member.
void AppendValue(std::uint32_t data_type, std::string_view bytes,
                 std::string* out) {
  switch (FormOf(data_type, bytes)) {
    // The results of AppendJsonText are dropped in this switch, so FormOf must choose a text form
    // only for well-paired UTF-16; otherwise the member would be left without its value.
    case ValueForm::kNumber:
      out->append(",\"value\":");
      AppendNumber(DwordOf(bytes), out);
      return;
    case ValueForm::kText:
      out->append(",\"value\":");
      (void)AppendJsonText(TextOf(bytes), out);
      return;
    case ValueForm::kTexts: {
      out->append(",\"value\":[");
      bool first = true;
      for (const std::u16string& text : TextsOf(bytes)) {
        if (!first) out->push_back(',');
        first = false;
        (void)AppendJsonText(text, out);
      }
      out->push_back(']');
      return;
    }
    // The two hex forms differ only in the member's name, so they break out to share the digits
    // and closing quote below, while the other forms return.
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

// On false, out is back to its length at entry, so the caller can append another form in its
// place.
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
      // Joins a surrogate pair, with ++i stepping over the low half: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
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
  // Bytes of 0x80 and above pass through unchanged and unchecked, so the caller must supply valid
  // UTF-8.
  for (char c : utf8) {
    if (NeedsEscape(static_cast<unsigned char>(c))) {
      AppendEscape(static_cast<unsigned char>(c), out);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

void AppendNameMember(std::string_view member, std::u16string_view text,
                      std::string* out) {
  out->push_back('"');
  out->append(member);
  out->append("\":");
  if (AppendJsonText(text, out)) return;
  // A refused text leaves out ending in "key": for the member key; cutting two characters lets
  // -raw": follow the name directly.
  out->resize(out->size() - 2);  // the '"' and ':' after the member's name
  out->append("-raw\":\"");
  AppendHex(Utf16Le(text), out);
  out->push_back('"');
}

// Leaves the object open, so that the caller can add the value and the closing brace. A pointer of
// 0 means there is none and writes no member.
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
  // A secure value is replaced by a marker unless show_secure is set; the rest of the record is
  // still written.
  if ((item.attributes & METADATA_SECURE) && !show_secure) {
    out->append(",\"hidden\":true");
  } else {
    AppendValue(item.dataType, item.value, out);
  }
  out->push_back('}');
}

void JsonLines::Begin(std::string_view head) {
  line_.assign(head);
  line_.push_back('\n');
  write_(line_);
  line_.clear();
  first_ = true;
}

// The comma goes before every item but the first, so no item needs to know whether another
// follows. The reference returned is to line_ itself, which the next Start clears, so Finish must
// come before it.
std::string& JsonLines::Start() {
  line_.clear();
  if (!first_) line_.push_back(',');
  first_ = false;
  return line_;
}

// Adds no newline, so a line can be passed on in pieces before Finish ends it.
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

void JsonLines::Key(std::u16string_view path, bool unnamed) {
  std::string& line = Start();
  line.push_back('{');
  AppendNameMember("key", path, &line);
  if (unnamed) line.append(",\"unnamed\":true");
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

// Leaves both the items array and the outer object open; the text given after the last item has to
// close them.
std::string ItemsHead() {
  std::string head = "{\"format\":";
  AppendJsonUtf8(kItemsFormat, &head);
  head += ",\"version\":" + std::to_string(kItemsVersion) + ",\"items\":[";
  return head;
}

}  // namespace mb
