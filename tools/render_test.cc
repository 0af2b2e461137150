/*
 * Checks how values, escaped text and counts are shown. ValuesByType feeds a table of raw bytes to
 * RenderValue, and the later tests cover escaping, hidden secure values and plurals. Values are
 * built as the store holds them, in little-endian bytes with their 0 units spelled out, so a row
 * can also leave one out and expect plain hex.
 */
#include "tools/render.h"

#include <gtest/gtest.h>

#include "metabase/admin_base.h"

namespace mb {
namespace {

// Puts the low byte first, so "a" becomes 61 00. No 0 unit is added: callers append the two zero
// bytes that end a text.
std::string Utf16(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(RenderTest, ValuesByType) {
  struct Case {
    std::uint32_t type;
    std::string bytes;
    std::string shown;
  };
  // Values with zero bytes inside need an explicit length, since a plain literal would stop at the
  // first one. The last row shows the cut: 32 of 40 bytes as 64 digits, then the full size.
  const Case cases[] = {
      {DWORD_METADATA, std::string("\xff\xff\xff\xff", 4), "4294967295"},
      {DWORD_METADATA, std::string("\x2a\0\0\0", 4), "42"},
      {DWORD_METADATA, "\x2a", "2a"},  // wrong size: hex
      {STRING_METADATA, Utf16(u"caf\u00E9") + std::string(2, '\0'),
       "\"caf\xC3\xA9\""},
      {EXPANDSZ_METADATA, Utf16(u"%P\"\n") + std::string(2, '\0'),
       "\"%P\\\"\\x0a\""},
      {STRING_METADATA, Utf16(u"no end"), "6e006f00200065006e006400"},
      {MULTISZ_METADATA,
       Utf16(u"a") + std::string(2, '\0') + Utf16(u"bc") + std::string(4, '\0'),
       "[\"a\", \"bc\"]"},
      {MULTISZ_METADATA, std::string(2, '\0'), "[]"},
      {BINARY_METADATA, "\x01\xab", "01ab"},
      {BINARY_METADATA, "", "(empty)"},
      {77, "z", "7a"},
      {BINARY_METADATA, std::string(40, '\x11'),
       std::string(64, '1') + "... (40 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(RenderValue(c.type, 0, c.bytes, false), c.shown);
  }
}

TEST(RenderTest, ControlCharactersAndBackslashesAreEscaped) {
  // C0, DEL and C1 controls as their code points; a lone surrogate, which
  // no text form can carry, makes the value raw.
  EXPECT_EQ(
      RenderValue(STRING_METADATA, 0,
                  Utf16(u"a\tb\x7f\x85\\\u00e9") + std::string(2, '\0'), false),
      "\"a\\x09b\\x7f\\x85\\\\\xc3\xa9\"");
  EXPECT_EQ(RenderValue(STRING_METADATA, 0,
                        Utf16(u"\xd800") + std::string(2, '\0'), false),
            "00d80000");
  EXPECT_EQ(Escaped(u"a b\nc\\d\x9b"), "a b\\x0ac\\\\d\\x9b");
  // Unlike Escaped above, the field form escapes the space too.
  EXPECT_EQ(EscapedField(u"a b"), "a\\x20b");
  EXPECT_EQ(EscapedLine("key 3 (/W/a\nb): x"), "key 3 (/W/a\\x0ab): x");
  // Here a backslash stays single, while Escaped doubles it.
  EXPECT_EQ(OneLine("a\\b\nc"), "a\\b\\x0ac");
}

TEST(RenderTest, SecureValuesAreHiddenUnlessAsked) {
  EXPECT_EQ(RenderValue(BINARY_METADATA, METADATA_SECURE, "pw", false),
            "(hidden)");
  EXPECT_EQ(RenderValue(BINARY_METADATA, METADATA_SECURE, "pw", true), "7077");
  EXPECT_EQ(
      RenderItem(Item{5, METADATA_SECURE | 1, 2, STRING_METADATA, 0, "xx"},
                 false),
      "#5 string attributes=5 user-type=2 (hidden)");
}

TEST(RenderTest, CountsAreSingularOnlyForOne) {
  EXPECT_EQ(Counted(0, "key"), "0 keys");
  EXPECT_EQ(Counted(1, "key"), "1 key");
  EXPECT_EQ(Counted(2, "error"), "2 errors");
  EXPECT_EQ(Counted(1000001, "byte"), "1000001 bytes");
}

}  // namespace
}  // namespace mb
