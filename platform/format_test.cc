/*
 * Checks the text Format produces and the argument mismatches on which it aborts.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

namespace mb {
namespace {

TEST(FormatTest, ConvertsTextsAndNumbersInOrder) {
  const std::u16string inner = u"Unknown error";
  EXPECT_EQ(Format(u"EnumData(%s,%d) failed (%s)", {u"/A/B", 3, inner}),
            u"EnumData(/A/B,3) failed (Unknown error)");
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit in an int.
  EXPECT_EQ(Format(u"%d|%d|%s", {std::int32_t{-2147483647 - 1}, 0, u""}),
            u"-2147483648|0|");
  EXPECT_EQ(Format(u"100%% of %s", {u"keys"}), u"100% of keys");
  EXPECT_EQ(Format(u"no conversions", {}), u"no conversions");
}

TEST(FormatTest, ArgumentTextIsNotReinterpreted) {
  // Inserted text is not scanned again, so its percent signs need no arguments.
  EXPECT_EQ(Format(u"key %s", {u"%s%d%"}), u"key %s%d%");
}

TEST(FormatDeathTest, MismatchedArgumentsAbort) {
  EXPECT_DEATH((void)Format(u"%s", {}), "");
  EXPECT_DEATH((void)Format(u"%d", {u"text"}), "");
  EXPECT_DEATH((void)Format(u"x", {1}), "");
}

}  // namespace
}  // namespace mb
