/*
 * Pins the text of statuses by exact wording, then checks the conversions between system error
 * numbers and statuses.
 */
#include "metabase/status.h"

#include <gtest/gtest.h>

namespace mb {
namespace {

TEST(StatusTextTest, Table) {
  const std::u16string kAccess =
      u"Access is denied. Either the open handle does not have read or write "
      u"permission as needed, or the user does not have sufficient "
      u"permissions to perform the operation.";
  const std::u16string kBusy =
      u"The path specified cannot be used at this time because a handle to "
      u"the key, or one of its ancestors or descendents, is already open.";
  struct Case {
    // Unsigned, because hex values such as 0x80070003 do not fit a signed 32-bit number and braces
    // refuse to narrow them.
    std::uint32_t status;
    std::u16string text;
  };
  // The low 16 bits are the error number in hex: 0x34 is 52, 0x57 is 87, 0x94 is 148 and 0xB7 is
  // 183. 0xC0FF0003 has other high bits than 0x80070003 yet gives the text of 3.
  const Case cases[] = {
      {0x800CC808,
       u"Cannot set data to be not secure when a secure value "
       u"exists"},
      {0x000CC808, u"Unknown error"},  // same low bits, other high bits
      {0x8007C808, u"Unknown error"},
      {0, u"The method succeeded."},
      {0x80070000, u"The method succeeded."},
      {3, u"The specified path is not found."},
      {0x80070003, u"The specified path is not found."},
      {0x80070005, kAccess},
      {0x80070006, u"The handle is invalid."},
      {0x80070008, u"Not enough storage is available to process this command."},
      {0x80070034, u"A key of that name already exists in the metabase."},
      {0x80070057, u"The parameter is incorrect."},
      {0x8007007A, u"Unknown error"},  // 122 has no text of its own
      {0x8007007B, u"The specified name is invalid."},
      {0x80070094, kBusy},
      {0x800700B7, u"Cannot create a file when that file already exists."},
      {0x80070103, u"Unknown error"},  // 259
      {0xC0FF0003, u"The specified path is not found."},
      {0xFFFFFFFF, u"Unknown error"},
      {0x80004005, u"Unknown error"},
  };
  for (const Case& c : cases) {
    // Adds the status, in decimal, to a failure's message, since the failing line is the same for
    // the whole table.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(statusText(static_cast<HRESULT>(c.status)), c.text);
  }
}

TEST(StatusTest, BuildsAndReadsSystemErrorNumbers) {
  EXPECT_EQ(static_cast<std::uint32_t>(StatusFromError(3)), 0x80070003u);
  // The top bit of 0x80070000 makes the value negative, which is how a failure is told from a
  // success.
  EXPECT_LT(StatusFromError(ERROR_NO_MORE_ITEMS), 0);
  EXPECT_EQ(StatusCode(StatusFromError(ERROR_NO_MORE_ITEMS)), 259);
  EXPECT_EQ(StatusCode(static_cast<HRESULT>(0x800CC808)), 0xC808);
  EXPECT_EQ(StatusCode(S_OK), 0);
}

}  // namespace
}  // namespace mb
