#include "store/packed_items.h"

#include <gtest/gtest.h>

#include <random>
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

// A sealed value's entry: its item secure, its value's bytes as kept.
PackedEntry Sealed(std::uint32_t identifier, std::string value) {
  PackedEntry entry = Inline(identifier, std::move(value));
  entry.item.attributes |= METADATA_SECURE;
  entry.sealed = true;
  return entry;
}

PackedEntry Large(std::uint32_t identifier, std::uint32_t size,
                  std::int64_t row) {
  PackedEntry entry = Inline(identifier, "");
  entry.large_row = row;
  entry.large_size = size;
  return entry;
}

// Appends entry as a writer does: a large one from an item of its size.
void Append(const PackedEntry& entry, std::string* out) {
  Item item = entry.item;
  if (entry.large_row != 0) item.value.assign(entry.large_size, 'v');
  AppendPackedItem(item, entry.large_row, entry.sealed, out);
}

std::string Pack(const std::vector<PackedEntry>& entries) {
  std::string packed;
  for (const PackedEntry& entry : entries) Append(entry, &packed);
  return packed;
}

std::vector<PackedEntry> Unpack(std::string_view packed, bool* damaged) {
  PackedItemReader reader(packed);
  std::vector<PackedEntry> out;
  PackedEntry entry;
  while (reader.Next(&entry)) out.push_back(entry);
  *damaged = reader.damaged();
  return out;
}

bool Same(const PackedEntry& a, const PackedEntry& b) {
  return a.item == b.item && a.large_row == b.large_row &&
         a.large_size == b.large_size && a.sealed == b.sealed;
}

const std::vector<PackedEntry>& Sample() {
  static const std::vector<PackedEntry> entries = {
      Inline(1, ""),
      Inline(2, std::string("a\0b", 3)),
      Inline(3, std::string(kInlineValueLimit, 'x')),
      Large(4, kInlineValueLimit + 1, 1),
      Large(5, 1 << 20, (std::int64_t{1} << 40) + 3),
      Inline(6, "last"),
      Sealed(9, "sealed bytes"),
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

// A sealed value's entry differs from the entry of the same bytes as given
// in its data pointer field alone, which says "SEAL".
TEST(PackedItemsTest, ASealedEntryIsMarkedInItsDataPointerField) {
  PackedEntry as_given = Sealed(1, "xy");
  as_given.sealed = false;
  const std::string clear = Pack({as_given});
  const std::string sealed = Pack({Sealed(1, "xy")});
  EXPECT_EQ(sealed.substr(4 + 20, 4), "SEAL");
  EXPECT_EQ(clear.substr(4 + 20, 4), std::string(4, '\0'));
  EXPECT_EQ(sealed.substr(0, 24), clear.substr(0, 24));
  EXPECT_EQ(sealed.substr(28), clear.substr(28));
  const std::string both = clear + sealed;
  bool damaged = true;
  const std::vector<PackedEntry> back = Unpack(both, &damaged);
  EXPECT_FALSE(damaged);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_FALSE(back[0].sealed);
  EXPECT_TRUE(back[1].sealed);
  std::vector<ItemAttributes> listed;
  PackedItemList list;
  ASSERT_TRUE(list.Assign(both));
  list.ListAttributes(&listed);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].sealed);
  EXPECT_TRUE(listed[1].sealed);
}

TEST(PackedItemsTest, TheLimitDecidesWhereAValueLives) {
  EXPECT_FALSE(IsLargeValue(kInlineValueLimit));
  EXPECT_TRUE(IsLargeValue(kInlineValueLimit + 1));
  const std::string packed =
      Pack({Large(9, kInlineValueLimit + 1, 0x0102030405060708)});
  // A large entry's body is its row, and its header keeps the real size.
  EXPECT_EQ(packed.size(), 4 + 28 + kLargeValueRefSize);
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
    Append(entry, &one);
    ends.push_back(ends.back() + one.size());
  }
  for (std::size_t size = 0; size <= packed.size(); ++size) {
    bool damaged = false;
    const std::vector<PackedEntry> back =
        Unpack(std::string_view(packed).substr(0, size), &damaged);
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
  long_length[4 + 16] = 9;
  // A large entry whose row is not one: rows are numbered from 1.
  std::string row_zero = Pack({Large(1, kInlineValueLimit + 1, 1)});
  row_zero[32] = 0;
  std::string row_negative = Pack({Large(1, kInlineValueLimit + 1, 1)});
  row_negative.replace(32, 8, std::string(8, '\xff'));
  // The data pointer field says how the value is kept, and nothing else.
  std::string other_mark = Pack({Sealed(1, "v")});
  other_mark[4 + 20] = 'Z';
  std::string flipped_mark = Pack({Inline(1, "v")});
  flipped_mark[4 + 21] = 1;
  // Only a secure item's value is sealed.
  std::string not_secure = Pack({Sealed(1, "v")});
  not_secure[4 + 4] &= ~METADATA_SECURE;
  const std::vector<Case> cases = {
      {"a code that is not a record's", wrong_code},
      {"a length past the end", long_length},
      {"a large value in row 0", row_zero},
      {"a large value in a negative row", row_negative},
      {"another mark than a sealed one's", other_mark},
      {"a mark with a bit set", flipped_mark},
      {"a sealed value of an item that is not secure", not_secure},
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
  entry.item.value = "kept";
  ASSERT_TRUE(reader.Next(&entry, /*copy_value=*/false));
  EXPECT_EQ(entry.item.value, "kept");
  EXPECT_EQ(reader.last_value(), "one");
  ASSERT_TRUE(reader.Next(&entry, /*copy_value=*/false));
  EXPECT_EQ(reader.last_value(), "");
  EXPECT_EQ(entry.large_row, 8);
  EXPECT_FALSE(reader.Next(&entry));
  EXPECT_FALSE(reader.damaged());
}

// A list changed at random, against a vector of what it should hold: the
// entries, their positions, their lookups and the row's bytes agree at
// every step, through replacements of other sizes and deletions that move
// bytes and leave holes.
TEST(PackedItemListTest, ChangesInPlaceGiveTheBytesOfTheEntriesInOrder) {
  std::mt19937 random(7);
  std::vector<PackedEntry> model;
  PackedItemList list;
  ASSERT_TRUE(list.Assign(Pack(Sample())));
  model = Sample();
  std::uint32_t next_identifier = 100;
  auto random_entry = [&](std::uint32_t identifier) {
    const int kind = static_cast<int>(random() % 4);
    if (kind == 0) return Large(identifier, 2000 + random() % 3, 1 + random());
    if (kind == 1) return Sealed(identifier, std::string(random() % 60, 's'));
    return Inline(identifier, std::string(random() % 40, 'a' + random() % 26));
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int op = static_cast<int>(random() % 4);
    if (op == 0 || model.empty()) {
      const PackedEntry entry = random_entry(next_identifier++);
      Item item = entry.item;
      if (entry.large_row != 0) item.value.assign(entry.large_size, 'v');
      list.Append(item, entry.large_row, entry.sealed);
      model.push_back(entry);
    } else if (op == 1 || op == 2) {
      const std::size_t at = random() % model.size();
      const PackedEntry entry = random_entry(model[at].item.identifier);
      Item item = entry.item;
      if (entry.large_row != 0) item.value.assign(entry.large_size, 'v');
      ASSERT_EQ(list.Find(entry.item.identifier), at);
      list.Replace(at, item, entry.large_row, entry.sealed);
      model[at] = entry;
    } else {
      const std::size_t at = random() % model.size();
      ASSERT_EQ(list.Find(model[at].item.identifier), at);
      list.Erase(at);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_EQ(list.size(), model.size());
    if (model.empty()) continue;
    const std::size_t probe = random() % model.size();
    PackedEntry got;
    std::string_view value;
    list.Get(probe, &got, &value);
    got.item.value.assign(value);
    ASSERT_TRUE(Same(got, model[probe]));
    ASSERT_EQ(list.Find(model[probe].item.identifier), probe);
    if (step % 50 == 0) {
      ASSERT_EQ(list.Bytes(), Pack(model));
    }
  }
  EXPECT_EQ(list.Find(99999), PackedItemList::kNotThere);
  EXPECT_EQ(list.Bytes(), Pack(model));
}

// Emptying from the last entry keeps the index and the bytes true at every
// step, whether the bytes were in order or had moved entries and holes.
TEST(PackedItemListTest, ErasingFromTheEndKeepsFindAndBytesTrue) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "after a replacement of another size" : "in order");
    std::vector<PackedEntry> model;
    for (std::uint32_t id = 1; id <= 40; ++id) {
      model.push_back(Inline(id, std::string(id % 7, 'a')));
    }
    PackedItemList list;
    ASSERT_TRUE(list.Assign(Pack(model)));
    if (moved) {
      model[3] = Inline(4, std::string(100, 'z'));
      list.Replace(3, model[3].item, 0, /*sealed=*/false);
    }
    ASSERT_EQ(list.Find(40), 39u);  // the index is made
    while (!model.empty()) {
      const std::uint32_t gone = model.back().item.identifier;
      list.Erase(model.size() - 1);
      model.pop_back();
      ASSERT_EQ(list.size(), model.size());
      ASSERT_EQ(list.Find(gone), PackedItemList::kNotThere);
      if (!model.empty()) {
        ASSERT_EQ(list.Find(model.front().item.identifier), 0u);
        ASSERT_EQ(list.Find(model.back().item.identifier), model.size() - 1);
      }
      // Bytes puts moved entries back in order: asked now and then, so
      // that erasing meets them out of order too.
      if (model.size() % 10 == 0) {
        ASSERT_EQ(list.Bytes(), Pack(model));
      }
    }
    EXPECT_EQ(list.Bytes(), "");
  }
}

TEST(PackedItemListTest, DamagedBytesLeaveTheListEmpty) {
  PackedItemList list;
  const std::string packed = Pack(Sample());
  ASSERT_TRUE(list.Assign(packed));
  EXPECT_EQ(list.size(), Sample().size());
  EXPECT_FALSE(list.Assign(std::string_view(packed).substr(0, 40)));
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.Bytes(), "");
}

}  // namespace
}  // namespace mb
