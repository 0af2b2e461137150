/*
 * Runs a table of texts through ParsePosition, then sends each accepted position through
 * PositionText and back. Refused texts must leave the caller's position alone, and a few exact
 * outputs are checked at the end.
 */
#include "store/revision_position.h"

#include <gtest/gtest.h>

namespace mb {
namespace {

TEST(RevisionPositionTest, TextsReadBackAndAnythingElseIsRefused) {
  struct Case {
    const char* text;
    bool sound;
    std::uint64_t revision, identity;
  };
  const Case cases[] = {
      {"0", true, 0, 0},
      {"42", true, 42, 0},
      {"42@0f3a9c0b2d4e5f61", true, 42, 0x0f3a9c0b2d4e5f61},
      {"42@0F3A9C0B2D4E5F61", true, 42, 0x0f3a9c0b2d4e5f61},
      {"18446744073709551615", true, 18446744073709551615u, 0},
      {"18446744073709551616", false, 0, 0},
      {"", false, 0, 0},
      {"@0f3a9c0b2d4e5f61", false, 0, 0},
      {"-1", false, 0, 0},
      {"4 2", false, 0, 0},
      {"42@", false, 0, 0},
      {"42@0f3a9c0b2d4e5f6", false, 0, 0},    // 15 digits
      {"42@0f3a9c0b2d4e5f610", false, 0, 0},  // 17
      {"42@0f3a9c0b2d4e5f6g", false, 0, 0},
      {"42@0000000000000000", false, 0, 0},  // no identity is 0
      {"0@0f3a9c0b2d4e5f61", false, 0, 0},   // revision 0 has none
      {"42@0f3a9c0b2d4e5f61@1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Neither the defaults nor the values of any case, so a refused text that wrote to p would
    // show.
    RevisionPosition p{7, 9};
    ASSERT_EQ(ParsePosition(c.text, &p), c.sound);
    if (!c.sound) {
      EXPECT_EQ(p.revision, 7u);
      EXPECT_EQ(p.identity, 9u);
      continue;
    }
    EXPECT_EQ(p.revision, c.revision);
    EXPECT_EQ(p.identity, c.identity);
    // Compares the numbers, not the texts: an identity given in capitals is written back in
    // lowercase.
    RevisionPosition again;
    ASSERT_TRUE(ParsePosition(PositionText(p), &again));
    EXPECT_EQ(again.revision, p.revision);
    EXPECT_EQ(again.identity, p.identity);
  }
  // The round trip alone would miss a change made alike to writer and reader, so the written form
  // is pinned here.
  EXPECT_EQ(PositionText({42, 0x0f3a9c0b2d4e5f61}), "42@0f3a9c0b2d4e5f61");
  EXPECT_EQ(PositionText({42, 0}), "42");
  EXPECT_EQ(IdentityText(1), "0000000000000001");
}

}  // namespace
}  // namespace mb
