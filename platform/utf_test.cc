/*
 * Checks the conversions from both sides: valid text must come through unchanged in each
 * direction, bad UTF-8 must be refused by the strict decoder, and file names of arbitrary bytes
 * must survive the lenient one.
 */
#include "platform/utf.h"

#include <gtest/gtest.h>

namespace mb {
namespace {

TEST(UtfTest, RoundTrips) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  // The boundaries case holds the code points on either side of a change in UTF-8 length, such as
  // U+07FF (two bytes) and U+0800 (three).
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "/Web/Site1", u"/Web/Site1"},
      {"accented", "caf\xC3\xA9 \xC3\x85", u"caf\u00E9 \u00C5"},
      {"cjk", "\xE9\x85\x8D\xE7\xBD\xAE", u"\u914D\u7F6E"},
      {"non-bmp", "\xF0\x9F\x98\x80x\xF4\x8F\xBF\xBF",
       u"\U0001F600x\U0010FFFF"},
      {"boundaries", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF",
       u"\u007F\u0080\u07FF\u0800\uFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string decoded;
    ASSERT_TRUE(Utf8ToUtf16(c.utf8, &decoded));
    EXPECT_EQ(decoded, c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(UtfTest, AppendKeepsWhatWasThere) {
  std::string out = "1:";
  AppendUtf8(u"ab\u00E9cd", &out);
  AppendUtf8(u"", &out);
  AppendUtf8(u"\U0001F600z", &out);
  // The literal is split because a hex escape takes in all the hex digits that follow it, and c is
  // one.
  EXPECT_EQ(out,
            "1:ab\xC3\xA9"
            "cd\xF0\x9F\x98\x80z");
}

TEST(UtfTest, LoneSurrogatePrintsAsReplacementCharacter) {
  const std::u16string high = {u'a', 0xD800, u'b'};
  const std::u16string low = {0xDC00};
  // A low half before a high one makes no pair, so each is replaced separately.
  const std::u16string reversed = {0xDC00, 0xD800};
  EXPECT_EQ(Utf16ToUtf8(high),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Utf16ToUtf8(low), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UtfTest, InvalidUtf8IsRefused) {
  const char* bad[] = {
      "\x80",              // continuation byte first
      "a\xC3",             // truncated sequence
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",              // never valid
      "\xE6\x97x",         // bad continuation
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    // Starts non-empty to show that a failure clears the output.
    std::u16string out = u"stale";
    EXPECT_FALSE(Utf8ToUtf16(b, &out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(UtfTest, FileNamesSurviveWhateverTheirBytes) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  // U+10080 is the pair D800 DC80, whose low half looks like an escaped byte 80. Only the high
  // surrogate before it tells EncodePathBytes to leave it alone.
  const Case cases[] = {
      {"plain.dat", u"plain.dat"},
      {"name-\xff.dat", u"name-\xDCFF.dat"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xC3", u"\xDCC3"},                            // cut short
      {"\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},        // an encoded surrogate
      {"\xF0\x90\x82\x80\xFF", u"\U00010080\xDCFF"},  // a pair, then a byte
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                  // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(DecodePathBytes(c.bytes), c.text);
    EXPECT_EQ(EncodePathBytes(c.text), c.bytes);
  }
  // Every byte string comes back exactly.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // In this order no lead byte is followed by a continuation byte (C2 is followed by C3, FF by
  // 80), so each byte from 0x80 up has to go through the escape.
  EXPECT_EQ(EncodePathBytes(DecodePathBytes(all + all.substr(128))),
            all + all.substr(128));
  // Shown, an escaped byte is U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(DecodePathBytes("a\xff")), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace mb
