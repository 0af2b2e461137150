/*
 * Checks how paths split into names: which parts are dropped, and where the length limit lies.
 */
#include "metabase/key_path.h"

#include <gtest/gtest.h>

#include <string>

#include "metabase/status.h"

namespace mb {
namespace {

TEST(SplitKeyPathTest, SkipsEmptyParts) {
  struct Case {
    std::u16string path;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      {u"", {}},
      {u"/", {}},
      {u"//", {}},
      {u"A", {u"A"}},
      {u"/A/B", {u"A", u"B"}},
      {u"A//B/", {u"A", u"B"}},
      {u" /a b/", {u" ", u"a b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string_view> names;
    ASSERT_EQ(SplitKeyPath(c.path, &names), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<std::u16string>(names.begin(), names.end()), c.names);
  }
}

TEST(SplitKeyPathTest, NameLengthLimit) {
  std::vector<std::u16string_view> names;
  const std::u16string longest(kMaxKeyNameLen, u'n');
  // The views point into a temporary that ends with this statement, so only their count is read
  // afterwards.
  EXPECT_EQ(SplitKeyPath(u"/A/" + longest, &names), ERROR_SUCCESS);
  EXPECT_EQ(names.size(), 2u);
  // The second name has 256 units, one past the limit; the A before it is not left in the result
  // either.
  EXPECT_EQ(SplitKeyPath(u"/A/" + longest + u"n/B", &names),
            ERROR_INVALID_NAME);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace mb
