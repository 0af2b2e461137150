/*
 * Packs entries, reads them back and compares, and also checks the packed bytes themselves. Unpack
 * collects entries until the reader stops, then hands on its damage flag. The tests of broken
 * input pack good entries, then cut them short or overwrite them at fixed offsets: the code takes
 * bytes 0 to 3, the header 4 to 31, and the body starts at 32.
 */
#include "store/sqlite/packed_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mb {
namespace {

PackedEntry Inline(std::uint32_t identifier, std::string value) {
  PackedEntry entry;
  entry.item.identifier = identifier;
  entry.item.attributes = 0x21;
  entry.item.userType = 1;
  entry.item.dataType = 3;
  entry.item.dataTag = 7;
  entry.item.value = std::move(value);
  return entry;
}

PackedEntry Large(std::uint32_t identifier, std::uint32_t size,
                  std::int64_t row) {
  // The value stays empty because the reader clears it for a large entry; with another value Same
  // would fail after a round trip.
  PackedEntry entry = Inline(identifier, "");
  entry.large_row = row;
  entry.large_size = size;
  return entry;
}

std::string Pack(const std::vector<PackedEntry>& entries) {
  std::string packed;
  for (const PackedEntry& entry : entries) AppendPackedEntry(entry, &packed);
  return packed;
}

std::vector<PackedEntry> Unpack(std::string_view packed, bool* damaged) {
  PackedItemReader reader(packed);
  std::vector<PackedEntry> out;
  // One entry serves every read, so a field the reader did not set would show the previous entry's
  // value.
  PackedEntry entry;
  while (reader.Next(&entry)) out.push_back(entry);
  *damaged = reader.damaged();
  return out;
}

bool Same(const PackedEntry& a, const PackedEntry& b) {
  return a.item == b.item && a.large_row == b.large_row &&
         a.large_size == b.large_size;
}

// Covers an empty value, one with a NUL inside, both sides of the inline limit, and a row above 32
// bits, which needs both halves of the reference. The last entry is inline after a large one, so
// it shows that large_row and large_size are reset.
const std::vector<PackedEntry>& Sample() {
  static const std::vector<PackedEntry> entries = {
      Inline(1, ""),
      Inline(2, std::string("a\0b", 3)),
      Inline(3, std::string(kInlineValueLimit, 'x')),
      Large(4, kInlineValueLimit + 1, 1),
      Large(5, 1 << 20, (std::int64_t{1} << 40) + 3),
      Inline(6, "last"),
  };
  return entries;
}

TEST(PackedItemsTest, EntriesComeBackAsWritten) {
  const std::string packed = Pack(Sample());
  bool damaged = true;
  const std::vector<PackedEntry> back = Unpack(packed, &damaged);
  EXPECT_FALSE(damaged);
  ASSERT_EQ(back.size(), Sample().size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_TRUE(Same(back[i], Sample()[i])) << "entry " << i;
  }
}

// An inline entry is the record bytes an export writes for the item.
TEST(PackedItemsTest, AnInlineEntryIsTheRecordItemsBytes) {
  const std::string packed = Pack({Inline(0x01020304, "ab")});
  // The length is given because the literal holds NULs: eight fields of 4 bytes and 2 bytes of
  // value make 34.
  const std::string expected(
      "\x01\0\0\0"        // record code
      "\x04\x03\x02\x01"  // identifier
      "\x21\0\0\0"        // attributes
      "\x01\0\0\0"        // user type
      "\x03\0\0\0"        // data type
      "\x02\0\0\0"        // data length
      "\0\0\0\0"          // data pointer
      "\x07\0\0\0"        // data tag
      "ab",
      34);
  EXPECT_EQ(packed, expected);
}

TEST(PackedItemsTest, TheLimitDecidesWhereAValueLives) {
  EXPECT_FALSE(IsLargeValue(kInlineValueLimit));
  EXPECT_TRUE(IsLargeValue(kInlineValueLimit + 1));
  const std::string packed =
      Pack({Large(9, kInlineValueLimit + 1, 0x0102030405060708)});
  // A large entry's body is its row, and its header keeps the real size.
  EXPECT_EQ(packed.size(), 4 + 28 + kLargeValueRefSize);
  // The data length follows four 4-byte header fields; 01 04 00 00 is 1025, one over the limit.
  EXPECT_EQ(packed.substr(4 + 16, 4), std::string("\x01\x04\0\0", 4));
  EXPECT_EQ(packed.substr(32), "\x08\x07\x06\x05\x04\x03\x02\x01");
}

// Every cut that is not between two entries is damage, and the entries
// before the cut are read whole.
TEST(PackedItemsTest, EveryTruncationIsDamageOrAnEntryBoundary) {
  const std::string packed = Pack(Sample());
  std::vector<std::size_t> ends = {0};
  for (const PackedEntry& entry : Sample()) {
    std::string one;
    AppendPackedEntry(entry, &one);
    ends.push_back(ends.back() + one.size());
  }
  for (std::size_t size = 0; size <= packed.size(); ++size) {
    bool damaged = false;
    const std::vector<PackedEntry> back =
        Unpack(std::string_view(packed).substr(0, size), &damaged);
    // Counts the entries that fit in the cut. The first entry is 32 bytes: a cut at 32 gives one
    // entry and no damage, a cut at 33 one entry and damage.
    std::size_t whole = 0;
    while (whole + 1 < ends.size() && ends[whole + 1] <= size) ++whole;
    EXPECT_EQ(back.size(), whole) << "cut at " << size;
    EXPECT_EQ(damaged, ends[whole] != size) << "cut at " << size;
  }
}

TEST(PackedItemsTest, BadEntriesAreDamage) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string wrong_code = Pack({Inline(1, "v")});
  wrong_code[0] = 2;
  std::string long_length = Pack({Inline(1, "v")});
  // The body is one byte, so a length of 9 runs past the end.
  long_length[4 + 16] = 9;
  // A large entry whose row is not one: rows are numbered from 1.
  std::string row_zero = Pack({Large(1, kInlineValueLimit + 1, 1)});
  // Row 1 has only its lowest byte set, so clearing that byte gives row 0.
  row_zero[32] = 0;
  std::string row_negative = Pack({Large(1, kInlineValueLimit + 1, 1)});
  // All bits set read back as row -1.
  row_negative.replace(32, 8, std::string(8, '\xff'));
  const std::vector<Case> cases = {
      {"a code that is not a record's", wrong_code},
      {"a length past the end", long_length},
      {"a large value in row 0", row_zero},
      {"a large value in a negative row", row_negative},
  };
  for (const Case& c : cases) {
    bool damaged = false;
    EXPECT_TRUE(Unpack(c.bytes, &damaged).empty()) << c.what;
    EXPECT_TRUE(damaged) << c.what;
  }
}

TEST(PackedItemsTest, AReaderGivesTheValueWithoutCopyingIt) {
  const std::string packed = Pack({Inline(1, "one"), Large(2, 5000, 8)});
  PackedItemReader reader(packed);
  PackedEntry entry;
  // A marker that must survive a read without a copy.
  entry.item.value = "kept";
  ASSERT_TRUE(reader.Next(&entry, /*copy_value=*/false));
  EXPECT_EQ(entry.item.value, "kept");
  EXPECT_EQ(reader.last_value(), "one");
  ASSERT_TRUE(reader.Next(&entry, /*copy_value=*/false));
  // A large entry must empty the view, or it would still give the value before it.
  EXPECT_EQ(reader.last_value(), "");
  EXPECT_EQ(entry.large_row, 8);
  EXPECT_FALSE(reader.Next(&entry));
  EXPECT_FALSE(reader.damaged());
}

}  // namespace
}  // namespace mb
