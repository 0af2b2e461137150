/*
 * Turns stored values and texts into printable single-line UTF-8. Values go through RenderValue,
 * which hides secure ones, picks a form by data type and shortens the result. Texts and quoted
 * strings share AppendEscaped, and the public functions differ in the set of escapes they pass to
 * it. Control characters are escaped whatever the set.
 */
#include "tools/render.h"

#include <cstdio>

#include "metabase/admin_base.h"
#include "platform/utf.h"

namespace mb {
namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  AppendHex(bytes, &out);
  return out.empty() ? "(empty)" : out;
}

// Bits that can be combined to choose the optional escapes.
enum Escape : unsigned {
  kBackslash = 1,  // '\\' as "\\\\"
  kQuote = 2,      // '"' as "\\\""
  kSpace = 4,      // ' ' as "\\x20"
};

// Appends text as UTF-8, control characters always escaped, the rest as
// escapes says.
void AppendEscaped(std::u16string_view text, unsigned escapes,
                   std::string* out) {
  std::size_t plain = 0;  // where the run of units not escaped starts
  // Converts a whole run at once. Runs break only at escaped units, none of which is a surrogate,
  // so a surrogate pair is never split between two conversions.
  auto flush = [&](std::size_t end) {
    AppendUtf8(text.substr(plain, end - plain), out);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    const bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F);
    const bool escaped = control || (u == '\\' && (escapes & kBackslash)) ||
                         (u == '"' && (escapes & kQuote)) ||
                         (u == ' ' && (escapes & kSpace));
    if (!escaped) continue;
    flush(i);
    plain = i + 1;
    // These units are at most 0x9F, so two hex digits suffice: a newline becomes \x0a. Backslash
    // and quote just get a backslash in front.
    if (control || u == ' ') {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(u));
      out->append(code);
    } else {
      out->push_back('\\');
      out->push_back(static_cast<char>(u));
    }
  }
  flush(text.size());
}

std::string Quote(std::u16string_view text) {
  std::string out = "\"";
  AppendEscaped(text, kBackslash | kQuote, &out);
  return out + "\"";
}

// The limit applies to the rendered text, while bytes is the size of the stored value. A value of
// 33 bytes in hex is 66 characters, so it is cut to 64 and followed by "... (33 bytes)".
std::string Cut(std::string text, size_t bytes) {
  if (text.size() <= kMaxRenderedValue) return text;
  text.resize(kMaxRenderedValue);
  // Do not end inside a UTF-8 sequence.
  while (!text.empty() &&
         (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
    text.pop_back();
  }
  // The loop has removed the continuation bytes, so the lead byte goes too. A last character that
  // fitted whole is dropped as well.
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) {
    text.pop_back();
  }
  return text + "... (" + std::to_string(bytes) + " bytes)";
}

std::string RenderUncut(std::uint32_t dataType, std::string_view bytes) {
  switch (FormOf(dataType, bytes)) {
    case ValueForm::kNumber:
      return std::to_string(DwordOf(bytes));
    case ValueForm::kText:
      return Quote(TextOf(bytes));
    case ValueForm::kTexts: {
      std::string out = "[";
      for (const std::u16string& text : TextsOf(bytes)) {
        // Only the opening bracket means no text yet. Even an empty text adds two quotes, so the
        // comma is right after it too.
        if (out.size() > 1) out += ", ";
        out += Quote(text);
      }
      return out + "]";
    }
    case ValueForm::kHex:
    case ValueForm::kRaw:
      break;
  }
  return Hex(bytes);
}

}  // namespace

std::string Escaped(std::u16string_view text) {
  std::string out;
  AppendEscaped(text, kBackslash, &out);
  return out;
}

std::string EscapedField(std::u16string_view text) {
  std::string out;
  AppendEscaped(text, kBackslash | kSpace, &out);
  return out;
}

std::string EscapedLine(std::string_view utf8) {
  std::string out;
  AppendEscaped(U16(utf8), kBackslash, &out);
  return out;
}

std::string OneLine(std::string_view utf8) {
  std::string out;
  AppendEscaped(U16(utf8), 0, &out);
  return out;
}

std::string RenderValue(std::uint32_t dataType, std::uint32_t attributes,
                        std::string_view bytes, bool show_secure) {
  // Tested before the value is rendered, so neither its text nor its length gets out.
  if ((attributes & METADATA_SECURE) && !show_secure) return "(hidden)";
  return Cut(RenderUncut(dataType, bytes), bytes.size());
}

std::string Counted(std::uint64_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out += ' ';
  out += noun;
  // Just adds an s, so nouns need a regular plural. Zero counts as plural: "0 keys".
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
