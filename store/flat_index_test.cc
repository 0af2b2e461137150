#include "store/flat_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace mb {
namespace {

// Whether entry is found under tag.
bool Has(const FlatIndex& index, std::uint32_t tag, std::uint32_t entry) {
  return index.Find(tag, [&](std::uint32_t e) { return e == entry; }) == entry;
}

// Tags drawn from a few values make long clusters that wrap around the
// table's end and hold several entries under one tag; every entry must
// stay reachable through inserts, growth, erases from inside clusters and
// clears.
TEST(FlatIndexTest, EveryEntryStaysReachableThroughClustersAndErases) {
  const std::vector<std::vector<std::uint32_t>> tag_sets = {
      {7},                                     // one tag for all
      {0, 1, 15, 31, 63, 0xFFFFFFFFu},         // clusters across the end
      {3, 3 + 16, 3 + 32, 3 + 1024, 0x10003},  // one home, other tags
  };
  for (const auto& tags : tag_sets) {
    SCOPED_TRACE(tags.size());
    std::mt19937 random(11);
    FlatIndex index;
    std::map<std::uint32_t, std::uint32_t> model;  // entry -> tag
    std::uint32_t next = 0;
    for (int step = 0; step < 4000; ++step) {
      if (model.empty() || random() % 3 != 0) {
        const std::uint32_t tag = tags[random() % tags.size()];
        index.Insert(tag, next);
        model[next++] = tag;
      } else {
        auto it = model.begin();
        std::advance(it, random() % model.size());
        index.Erase(it->second, it->first);
        EXPECT_FALSE(Has(index, it->second, it->first));
        model.erase(it);
      }
      if (step % 50 == 0) {
        ASSERT_EQ(index.size(), model.size());
        for (const auto& [entry, tag] : model) {
          ASSERT_TRUE(Has(index, tag, entry)) << entry;
        }
      }
      if (step == 2000) {
        index.Clear();
        model.clear();
        ASSERT_EQ(index.size(), 0u);
        ASSERT_EQ(index.Find(tags[0], [](std::uint32_t) { return true; }),
                  FlatIndex::npos);
      }
    }
  }
}

TEST(FlatIndexTest, FindAsksOnlyEntriesUnderTheTag) {
  FlatIndex index;
  index.Insert(5, 0);
  index.Insert(5 + 16, 1);  // the same home slot, another tag
  index.Insert(5, 2);
  std::vector<std::uint32_t> asked;
  EXPECT_EQ(index.Find(5,
                       [&](std::uint32_t e) {
                         asked.push_back(e);
                         return e == 2;
                       }),
            2u);
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(index.Find(6, [](std::uint32_t) { return true; }), FlatIndex::npos);
  index.Erase(5, 7);  // not there: nothing changes
  EXPECT_EQ(index.size(), 3u);
}

}  // namespace
}  // namespace mb
