#include "store/enum_cursor.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace mb {
namespace {

// Children by parent, served a batch at a time, with the fetches counted.
struct Tree {
  std::map<KeyId, std::vector<KeyId>> children;
  std::size_t batch = 2;
  int fetches = 0;
  std::vector<std::uint32_t> ended;

  HRESULT At(EnumCursors<ChildKey>* cursors, KeyId key, std::uint32_t index,
             KeyId* id) {
    auto fetch = [&](std::int64_t after, std::vector<ChildKey>* rows,
                     bool* at_end) {
      ++fetches;
      rows->clear();
      for (KeyId child : children[key]) {
        if (child > after && rows->size() < batch) {
          rows->push_back({child, u"c"});
        }
      }
      *at_end = rows->size() < batch;
      return S_OK;
    };
    auto on_end = [&](std::uint32_t n) {
      ended.push_back(n);
      return S_OK;
    };
    const ChildKey* row = nullptr;
    const HRESULT s = cursors->RowAt(key, index, fetch, on_end, &row);
    *id = s == S_OK ? row->id : kNoKey;
    return s;
  }
};

const HRESULT kEnd = StatusFromError(ERROR_NO_MORE_ITEMS);

// A walk lists a key's children, then goes through them again and asks
// each child for its own children twice in a row, and most have none: the
// second pass over the key and the second ask of a leaf cost no fetch, and
// a change of a key's children, or a clear, starts it over.
TEST(EnumCursorsTest, ASecondPassCostsNoFetchUntilTheKeyChanges) {
  Tree tree;
  tree.batch = 4;
  tree.children[1] = {10, 11, 12};
  EnumCursors<ChildKey> cursors;
  KeyId id;
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(tree.At(&cursors, 1, i, &id), S_OK);
    EXPECT_EQ(id, 10 + static_cast<KeyId>(i));
  }
  EXPECT_EQ(tree.At(&cursors, 1, 3, &id), kEnd);
  EXPECT_EQ(tree.fetches, 1);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(tree.At(&cursors, 1, i, &id), S_OK);
    const KeyId child = id;
    EXPECT_EQ(child, 10 + static_cast<KeyId>(i));
    EXPECT_EQ(tree.At(&cursors, child, 0, &id), kEnd);
    EXPECT_EQ(tree.At(&cursors, child, 0, &id), kEnd);
  }
  EXPECT_EQ(tree.At(&cursors, 1, 3, &id), kEnd);
  EXPECT_EQ(tree.fetches, 1 + 3);
  EXPECT_EQ(tree.ended, (std::vector<std::uint32_t>{3, 0, 0, 0}));

  // A leaf that gains a child is asked again.
  tree.children[12] = {20};
  cursors.Forget(12);
  ASSERT_EQ(tree.At(&cursors, 12, 0, &id), S_OK);
  EXPECT_EQ(id, 20);
  EXPECT_EQ(tree.At(&cursors, 12, 1, &id), kEnd);
  EXPECT_EQ(tree.At(&cursors, 20, 0, &id), kEnd);
  EXPECT_EQ(tree.At(&cursors, 20, 0, &id), kEnd);
  EXPECT_EQ(tree.fetches, 4 + 2);
  cursors.Clear();
  EXPECT_EQ(tree.At(&cursors, 20, 0, &id), kEnd);
  EXPECT_EQ(tree.fetches, 6 + 1);
  EXPECT_EQ(tree.ended, (std::vector<std::uint32_t>{3, 0, 0, 0, 1, 0, 0}));
}

// Past its first batch an enumeration goes on from where the last batch
// stopped, and one that starts over at index 0 fetches from the start.
TEST(EnumCursorsTest, BatchesFollowOneAnotherAndStartOverBeforeTheWindow) {
  Tree tree;
  tree.children[1] = {3, 5, 8, 9, 13};
  EnumCursors<ChildKey> cursors;
  KeyId id;
  std::vector<KeyId> seen;
  for (std::uint32_t i = 0; tree.At(&cursors, 1, i, &id) == S_OK; ++i) {
    seen.push_back(id);
  }
  EXPECT_EQ(seen, tree.children[1]);
  EXPECT_EQ(tree.fetches, 3);
  EXPECT_EQ(tree.ended, (std::vector<std::uint32_t>{5}));
  ASSERT_EQ(tree.At(&cursors, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(tree.fetches, 4);
}

// An enumeration's next rows come from the cursor that served the last
// one; a key asked for in between, a change of the key's children, a clear
// and the bound on cursors kept each leave the answers as they would be
// without it.
TEST(EnumCursorsTest, TheLastCursorUsedNeverOutlivesItsRows) {
  Tree tree;
  tree.batch = 4;
  tree.children[1] = {10, 11, 12};
  tree.children[2] = {40, 41};
  EnumCursors<ChildKey> cursors;
  KeyId id;
  ASSERT_EQ(tree.At(&cursors, 1, 0, &id), S_OK);
  ASSERT_EQ(tree.At(&cursors, 2, 0, &id), S_OK);
  EXPECT_EQ(id, 40);
  ASSERT_EQ(tree.At(&cursors, 1, 1, &id), S_OK);
  EXPECT_EQ(id, 11);
  ASSERT_EQ(tree.At(&cursors, 2, 1, &id), S_OK);
  EXPECT_EQ(id, 41);
  EXPECT_EQ(tree.fetches, 2);

  tree.children[2] = {40, 50};
  cursors.Forget(2);
  ASSERT_EQ(tree.At(&cursors, 2, 1, &id), S_OK);
  EXPECT_EQ(id, 50);
  EXPECT_EQ(tree.fetches, 3);

  cursors.Clear();
  tree.children[2] = {60, 61};
  ASSERT_EQ(tree.At(&cursors, 2, 1, &id), S_OK);
  EXPECT_EQ(id, 61);

  // Enough keys that the cursors kept are all dropped on the way.
  const auto last = static_cast<KeyId>(100 + 8 * kMaxKeyDepth);
  KeyId previous = 2;
  for (KeyId key = 100; key < last; ++key) {
    tree.children[key] = {key * 10, key * 10 + 1};
    ASSERT_EQ(tree.At(&cursors, key, 0, &id), S_OK);
    ASSERT_EQ(tree.At(&cursors, previous, 1, &id), S_OK);
    EXPECT_EQ(id, previous == 2 ? 61 : previous * 10 + 1);
    previous = key;
  }
}

}  // namespace
}  // namespace mb
