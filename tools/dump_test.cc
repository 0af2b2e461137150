/*
 * Checks the text dump against port files built byte by byte in memory. U32 and Str make the
 * pieces, kExample joins them into a well-formed file, and Dump writes such bytes to a temporary
 * file and gathers the lines. The damaged files are the same example cut short or added to, so its
 * offsets matter to both tests.
 */
#include "tools/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/temp_dir.h"

namespace mb {
namespace {

using ::testing::ElementsAre;

std::string U32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
std::string Str(std::uint32_t code, const std::string& ascii) {
  // Each character takes two bytes, low byte first, and a zero unit ends the text. "/A/B"
  // therefore takes 4 + 8 + 2 = 14 bytes, which is where the record starts.
  std::string out = U32(code);
  for (char c : ascii) out += std::string(1, c) + '\0';
  return out + std::string(2, '\0');
}

// The 76-byte example: /A/B with one 4-byte item and one empty subkey 1.
const std::string kExample =
    Str(0, "/A/B") + U32(1) + U32(7) + U32(0) + U32(0) + U32(3) + U32(4) +
    U32(0) + U32(0) + "\x01\x02\x03\x04" + Str(2, "1") + Str(0, "/A/B/1");

std::vector<std::string> Dump(const std::string& bytes, bool* ok) {
  TempDir dir;
  WriteFileOrDie(dir.File("f"), bytes);
  PortFileReader reader;
  EXPECT_TRUE(reader.Open(dir.File("f")));
  std::vector<std::string> lines;
  *ok = DumpPortFile(reader, false,
                     [&](const std::string& l) { lines.push_back(l); });
  return lines;
}

TEST(DumpTest, SeventySixByteExample) {
  bool ok = false;
  EXPECT_THAT(
      Dump(kExample, &ok),
      ElementsAre("0 key /A/B",
                  "14 record #7 binary attributes=0 user-type=0 "
                  "01020304 tag=0",
                  "50 name 1", "58 key /A/B/1", "2 keys, 1 record, 76 bytes"));
  EXPECT_TRUE(ok);
}

TEST(DumpTest, DamageIsNamedWithItsOffset) {
  struct Case {
    std::string bytes;
    std::string last;
  };
  // The record runs from 14 to 50, with its header ending at 46: a cut at 40 falls in the header
  // and one at 48 leaves 2 of the 4 data bytes. The offset expected is where the bad item starts,
  // not where the bytes end.
  const Case cases[] = {
      {kExample.substr(0, 70), "error at byte 58: key path cut short"},
      {kExample.substr(0, 40), "error at byte 14: record header cut short"},
      {kExample.substr(0, 48),
       "error at byte 14: record data (4 bytes) runs past the end of the "
       "file"},
      {kExample.substr(0, 56), "error at byte 50: subkey name cut short"},
      {kExample + U32(9), "error at byte 76: invalid code 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    bool ok = true;
    const auto lines = Dump(c.bytes, &ok);
    EXPECT_FALSE(ok);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last);
  }
}

}  // namespace
}  // namespace mb
