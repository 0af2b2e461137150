/*
 * Tests what a key hears of a set of changes, how covering paths absorb those below them, how a
 * set past its bound is coarsened, and that the byte form round-trips and malformed input is
 * refused. Of builds a set through Add in the given order, and Under returns the answer by value
 * so that expectations can compare it directly.
 */
#include "store/change_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mb {
namespace {

struct Change {
  const char16_t* path;
  bool covers;
};

ChangeSet Of(const std::vector<Change>& changes) {
  ChangeSet set;
  for (const Change& c : changes) set.Add(c.path, c.covers);
  return set;
}

std::vector<std::u16string> Under(const ChangeSet& set, const char16_t* key) {
  std::vector<std::u16string> paths;
  set.Under(key, &paths);
  return paths;
}

using Paths = std::vector<std::u16string>;

TEST(ChangeSetTest, AWatcherHearsOfItsKeyAndBelowOnly) {
  // Items of A/B/C changed; the subtree of A/D went; items of E changed.
  const ChangeSet set =
      Of({{u"A/B/C", false}, {u"A/D", true}, {u"E", false}, {u"A-x", false}});
  struct Case {
    const char16_t* key;
    Paths heard;
  };
  const Case cases[] = {
      {u"", {u"A-x", u"A/B/C", u"A/D", u"E"}},
      {u"A", {u"A/B/C", u"A/D"}},
      {u"A/B", {u"A/B/C"}},
      {u"A/B/C", {u"A/B/C"}},
      {u"A/B/C/F", {}},            // below a key whose own items changed
      {u"A/D/G/H", {u"A/D/G/H"}},  // below a subtree that went
      {u"A/DD", {}},
      {u"A-", {}},
      {u"E", {u"E"}},
      {u"F", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(Under(set, c.key), c.heard);
  }
}

TEST(ChangeSetTest, OnlyTheTopMostPathsAreListed) {
  const ChangeSet set = Of({{u"A", false},
                            {u"A/B", false},
                            {u"A/B/C", true},
                            {u"A-b", false},
                            {u"A-b/c", false}});
  EXPECT_EQ(Under(set, u""), (Paths{u"A", u"A-b"}));
  // With A/B as the key, A lies above it without covering, so it adds nothing; A/B/C falls away
  // under A/B.
  EXPECT_EQ(Under(set, u"A/B"), (Paths{u"A/B"}));
}

TEST(ChangeSetTest, ACoveringPathTakesInThoseBelowIt) {
  ChangeSet set = Of({{u"A/B", false}, {u"A/C/D", true}, {u"AB", false}});
  set.Add(u"A", true);
  set.Add(u"A/E", false);  // already covered
  // A swallowed A/B and A/C/D, while AB only shares its first letter; A/E added nothing.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(Under(set, u"A/C"), (Paths{u"A/C"}));
  EXPECT_EQ(Under(set, u"AB"), (Paths{u"AB"}));
  set.Add(u"", true);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(Under(set, u"Z/Y"), (Paths{u"Z/Y"}));
}

TEST(ChangeSetTest, ManyPathsAreCutToTheirParentsAndMissNone) {
  ChangeSet set;
  for (int i = 0; i < 30; ++i) {
    // Makes 30 * 40 = 1200 paths of three names. The 1001st sets the depth limit to 2, and those
    // after it are cut as they arrive.
    for (int j = 0; j < 40; ++j) {
      set.Add(u"T/" + std::u16string(1, u'a' + i % 26) +
                  std::u16string(1, u'0' + i / 26) + u"/k" +
                  std::u16string(1, u'A' + j),
              false);
    }
  }
  EXPECT_LE(set.size(), kMaxChangePaths);
  EXPECT_EQ(set.size(), 30u);  // cut to T/xy, covering
  EXPECT_EQ(Under(set, u"T/a0/kZ"), (Paths{u"T/a0/kZ"}));
  EXPECT_EQ(Under(set, u"T/b0"), (Paths{u"T/b0"}));
  EXPECT_EQ(Under(set, u"U"), (Paths{}));
  // Later paths are cut to the same depth.
  set.Add(u"U/v/w/x", false);
  EXPECT_EQ(Under(set, u"U"), (Paths{u"U/v"}));
  // Clear lifts the depth limit too, so the same path is now kept whole.
  set.Clear();
  set.Add(u"U/v/w/x", false);
  EXPECT_EQ(Under(set, u"U"), (Paths{u"U/v/w/x"}));
}

TEST(ChangeSetTest, EncodesAndDecodesExactly) {
  const ChangeSet set =
      Of({{u"", false}, {u"A/\u00e9\U0001F600", true}, {u"B", false}});
  ChangeSet back;
  ASSERT_TRUE(ChangeSet::Decode(set.Encode(), &back));
  EXPECT_EQ(back.Encode(), set.Encode());
  EXPECT_EQ(Under(back, u"A/\u00e9\U0001F600/x"),
            (Paths{u"A/\u00e9\U0001F600/x"}));
  // The changed root hides the two paths below it.
  EXPECT_EQ(Under(back, u""), (Paths{u""}));

  const std::string bytes = set.Encode();
  // Every proper prefix must fail, the empty one included, and must leave back empty.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ChangeSet::Decode(bytes.substr(0, n), &back));
    EXPECT_TRUE(back.empty());
  }
  EXPECT_FALSE(ChangeSet::Decode(bytes + "x", &back));
  std::string bad_flag = bytes;
  // Byte 4 is the first path's flags, right after the count.
  bad_flag[4] = 2;
  EXPECT_FALSE(ChangeSet::Decode(bad_flag, &back));
  std::string long_path = bytes;
  // Byte 5 is the low byte of the first path's length. The root sorts first with length 0, so this
  // claims 127 units, 254 bytes, where 22 remain.
  long_path[5] = '\x7f';
  EXPECT_FALSE(ChangeSet::Decode(long_path, &back));
}

}  // namespace
}  // namespace mb
