/*
 * Checks that an item survives the trip through a record in both directions, and that a copy into
 * too small a buffer reports the size and leaves the record alone.
 */
#include "metabase/item.h"

#include <gtest/gtest.h>

#include "metabase/status.h"

namespace mb {
namespace {

TEST(ItemTest, RoundTripsThroughARecord) {
  // The 0 byte in the middle shows that the value's length counts, not a terminator.
  const Item item{7, 4, 2, BINARY_METADATA, 9, std::string("a\0b", 3)};
  Item copy;
  // Longer than the new value, so leftover bytes would show.
  copy.value = "old and longer";
  copy.Assign(item.Record());
  EXPECT_EQ(copy, item);
  copy.Assign(Item{1, 0, 0, 0, 0, ""}.Record());
  EXPECT_EQ(copy.value, "");
}

TEST(ItemTest, CopyToNeedsRoomForTheValue) {
  const Item item{7, 4, 2, BINARY_METADATA, 9, "abcd"};
  unsigned char buffer[4] = {};
  std::uint32_t required = 0;
  METADATA_RECORD small{0, 0, 0, 0, 3, buffer, 0};
  EXPECT_EQ(item.CopyTo(&small, &required),
            StatusFromError(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, 4u);
  EXPECT_EQ(small.identifier, 0u);  // untouched
  // dataLen claims 10 bytes, but the null pointer alone is enough to refuse.
  METADATA_RECORD none{0, 0, 0, 0, 10, nullptr, 0};
  EXPECT_EQ(item.CopyTo(&none, nullptr),
            StatusFromError(ERROR_INSUFFICIENT_BUFFER));

  METADATA_RECORD fits{0, 0, 0, 0, sizeof buffer, buffer, 0};
  ASSERT_EQ(item.CopyTo(&fits, &required), S_OK);
  Item back;
  back.Assign(fits);
  EXPECT_EQ(back, item);
  // An empty value fits any buffer, none at all included.
  EXPECT_EQ(Item{}.CopyTo(&none, nullptr), S_OK);
  EXPECT_EQ(none.dataLen, 0u);
}

}  // namespace
}  // namespace mb
