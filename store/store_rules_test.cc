/*
 * Checks the path, depth, value and secure rules at their edges: the greatest length, depth or
 * size passes and one more fails.
 */
#include "store/store_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "metabase/status.h"

namespace mb {
namespace {

TEST(StoreRulesTest, SkipsEmptyParts) {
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

TEST(StoreRulesTest, NameLengthLimit) {
  std::vector<std::u16string_view> names;
  const std::u16string longest(kMaxKeyNameLen, u'n');
  EXPECT_EQ(SplitKeyPath(u"/A/" + longest, &names), ERROR_SUCCESS);
  // The joined path was a temporary, so the views now dangle: only their count may be read.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(SplitKeyPath(u"/A/" + longest + u"n/B", &names),
            ERROR_INVALID_NAME);
  // The "A" split before the 256-unit name is dropped too.
  EXPECT_TRUE(names.empty());
}

TEST(StoreRulesTest, DepthValuesAndTheSecureRule) {
  EXPECT_EQ(CheckKeyDepth(kMaxKeyDepth), ERROR_SUCCESS);
  EXPECT_EQ(CheckKeyDepth(kMaxKeyDepth + 1), ERROR_INVALID_PARAMETER);
  const char data[] = "x";
  // The pointer is only compared with null, never read through, so two bytes can stand for
  // kMaxDataLen.
  EXPECT_EQ(CheckItemValue(kMaxDataLen, data), ERROR_SUCCESS);
  EXPECT_EQ(CheckItemValue(kMaxDataLen + 1, data), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CheckItemValue(0, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(CheckItemValue(1, nullptr), ERROR_INVALID_PARAMETER);
  struct Case {
    std::uint32_t stored, given;
    bool refused;
  };
  // 4 is the secure bit: stored 5 and given 4 both have it, so the write passes; given 1 | 2 = 3
  // lacks it over stored 4 and is refused.
  const Case cases[] = {{0, 0, false},     {0, 4, false}, {4, 4, false},
                        {4 | 1, 4, false}, {4, 0, true},  {4, 1 | 2, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(SecureRuleRefuses(c.stored, c.given), c.refused)
        << c.stored << " " << c.given;
  }
}

}  // namespace
}  // namespace mb
