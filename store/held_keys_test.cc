#include "store/held_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace mb {
namespace {

TEST(HeldKeysTest, FindsByParentAndNameAndById) {
  HeldKeys held;
  held.Add(10, 1, "a");
  held.Add(11, 2, "a");  // the same name under another parent
  held.Add(12, 1, "b");
  EXPECT_EQ(held.Find(1, "a"), 10);
  EXPECT_EQ(held.Find(2, "a"), 11);
  EXPECT_EQ(held.Find(1, "b"), 12);
  EXPECT_EQ(held.Find(2, "b"), kNoKey);
  EXPECT_EQ(held.Find(1, "ab"), kNoKey);
  HeldKeys::Key key;
  ASSERT_TRUE(held.Get(11, &key));
  EXPECT_EQ(key.id, 11);
  EXPECT_EQ(key.parent, 2);
  EXPECT_EQ(key.name, "a");
  EXPECT_FALSE(held.Get(13, &key));
  EXPECT_EQ(held.Ids(), (std::vector<KeyId>{10, 11, 12}));

  EXPECT_TRUE(held.Remove(10));
  EXPECT_FALSE(held.Remove(10));
  EXPECT_EQ(held.Find(1, "a"), kNoKey);
  EXPECT_FALSE(held.Get(10, &key));
  EXPECT_EQ(held.Find(2, "a"), 11);
  EXPECT_EQ(held.size(), 2u);

  // A removed key's name may be held again, under a new id.
  held.Add(13, 1, "a");
  EXPECT_EQ(held.Find(1, "a"), 13);
  EXPECT_EQ(held.Ids(), (std::vector<KeyId>{11, 12, 13}));

  held.Clear();
  EXPECT_EQ(held.size(), 0u);
  EXPECT_EQ(held.Find(2, "a"), kNoKey);
  EXPECT_FALSE(held.Get(11, &key));
  EXPECT_TRUE(held.Ids().empty());
  held.Add(11, 2, "a");
  EXPECT_EQ(held.Find(2, "a"), 11);
}

// Against a plain map, through growth, compaction of the names and
// removals in every order an import or a random edit gives: removals in the
// order of adding (as an import writes siblings), in reverse, and at random,
// with names that repeat under other parents.
TEST(HeldKeysTest, AgreesWithAMapThroughGrowthAndRemovals) {
  enum class Order { kAsAdded, kReverse, kRandom };
  for (Order order : {Order::kAsAdded, Order::kReverse, Order::kRandom}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::mt19937_64 random(7);
    HeldKeys held;
    std::map<std::pair<KeyId, std::string>, KeyId> model;
    std::map<KeyId, std::pair<KeyId, std::string>> by_id;
    KeyId next = 1;
    auto check = [&] {
      ASSERT_EQ(held.size(), model.size());
      for (const auto& [id, where] : by_id) {
        ASSERT_EQ(held.Find(where.first, where.second), id);
        HeldKeys::Key key;
        ASSERT_TRUE(held.Get(id, &key));
        ASSERT_EQ(key.parent, where.first);
        ASSERT_EQ(key.name, where.second);
      }
    };
    for (int round = 0; round < 3; ++round) {
      std::vector<KeyId> added;
      for (int i = 0; i < 5000; ++i) {
        const KeyId parent = static_cast<KeyId>(random() % 7);
        // Names long enough that the forgotten ones are compacted away.
        const unsigned n = static_cast<unsigned>(random() % 3000);
        std::string name = "k" + std::to_string(n) + std::string(n % 61, '.');
        if (model.count({parent, name})) {
          ASSERT_EQ(held.Find(parent, name), (model[{parent, name}]));
          continue;
        }
        ASSERT_EQ(held.Find(parent, name), kNoKey);
        held.Add(next, parent, name);
        model[{parent, name}] = next;
        by_id[next] = {parent, name};
        added.push_back(next++);
      }
      check();
      if (order == Order::kReverse) {
        std::reverse(added.begin(), added.end());
      } else if (order == Order::kRandom) {
        std::shuffle(added.begin(), added.end(), random);
      }
      // Most go; the rest stay into the next round.
      for (std::size_t i = 0; i < added.size() * 9 / 10; ++i) {
        const KeyId id = added[i];
        ASSERT_TRUE(held.Remove(id));
        model.erase(by_id[id]);
        by_id.erase(id);
        HeldKeys::Key gone;
        ASSERT_FALSE(held.Get(id, &gone));
        if (i % 97 == 0) check();
      }
      check();
      std::vector<KeyId> ids;
      for (const auto& entry : by_id) ids.push_back(entry.first);
      ASSERT_EQ(held.Ids(), ids);
    }
  }
}

}  // namespace
}  // namespace mb
