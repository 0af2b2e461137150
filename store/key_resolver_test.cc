#include "store/key_resolver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/memory/memory_store.h"
#include "store/store_rules.h"
#include "store/testing/faulty_session.h"

namespace mb {
namespace {

// A resolver over a memory engine whose lookups are counted.
class KeyResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = WithFaults(OpenMemorySession(std::make_shared<MemoryStore>()),
                         &faults_);
    KeyId first_new = kNoKey;
    ASSERT_EQ(engine_->BeginWrite(0, &first_new), S_OK);
  }

  // The key at path below the root ("" for the root); with create, made
  // where missing.
  KeyId Resolve(std::u16string_view path, bool create = false) {
    std::vector<std::u16string_view> names;
    EXPECT_EQ(SplitKeyPath(path, &names), 0);
    KeyId key = kNoKey;
    EXPECT_EQ(resolver_.Resolve(engine_.get(), u"", kRootKey, names, create,
                                &children_, &key),
              S_OK);
    return key;
  }
  // The engine's lookups: of a name, or of the names of a path at once.
  int Lookups() const {
    return faults_.count(EngineOp::kFindChild) +
           faults_.count(EngineOp::kFindPath);
  }

  EngineFaults faults_;
  std::unique_ptr<StoreSession> engine_;
  EnumCursors<ChildKey> children_;
  KeyResolver resolver_;
};

TEST_F(KeyResolverTest, AsksTheEngineOnceForAKeyAndAgainAfterClear) {
  const KeyId c = Resolve(u"A/B/C", /*create=*/true);
  ASSERT_NE(c, kNoKey);
  const int made = Lookups();
  EXPECT_EQ(Resolve(u"A/B/C"), c);
  EXPECT_EQ(Resolve(u"A/B"), Resolve(u"A/B"));
  EXPECT_EQ(Lookups(), made);

  // Below a key learnt, only the names past it are looked up.
  const KeyId d = Resolve(u"A/B/C/D", /*create=*/true);
  ASSERT_NE(d, kNoKey);
  EXPECT_NE(d, c);
  EXPECT_EQ(Resolve(u"A/B/C/E"), kNoKey);
  EXPECT_EQ(Lookups(), made + 1);  // E; D was made, not looked up

  // A path not known is looked up at once, whatever its length.
  resolver_.Clear();
  EXPECT_EQ(Resolve(u"A/B/C"), c);
  EXPECT_EQ(Lookups(), made + 2);
  EXPECT_EQ(Resolve(u"A/B/C/D"), d);
  EXPECT_EQ(Resolve(u"A/B"), Resolve(u"A/B"));
  EXPECT_EQ(Lookups(), made + 3);
}

// More keys than the cache holds, under parents whose paths differ in one
// place: every path still gives its own key, whatever took its slot.
TEST_F(KeyResolverTest, EveryPathGivesItsOwnKeyPastTheCachesSize) {
  std::vector<std::u16string> paths;
  std::vector<KeyId> ids;
  for (int parent = 0; parent < 4; ++parent) {
    for (int child = 0; child < 6000; ++child) {
      std::u16string path = u"P";
      for (char c : std::to_string(parent)) path += static_cast<char16_t>(c);
      path += u"/k";
      for (char c : std::to_string(child)) path += static_cast<char16_t>(c);
      ids.push_back(Resolve(path, /*create=*/true));
      ASSERT_NE(ids.back(), kNoKey);
      paths.push_back(std::move(path));
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      ASSERT_EQ(Resolve(paths[i]), ids[i]) << pass;
    }
  }
}

}  // namespace
}  // namespace mb
