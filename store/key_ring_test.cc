#include "store/key_ring.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mb {
namespace {

TEST(KeyRingTest, IdentifiersReadAsTheyAreShown) {
  EXPECT_EQ(SealKeyIdText(0x00ab00000000cd01), "00ab00000000cd01");
  struct Case {
    const char* text;
    bool read;
    SealKeyId id;
  };
  const Case cases[] = {
      {"00ab00000000cd01", true, 0x00ab00000000cd01},
      {"FFFFFFFFFFFFFFFF", true, ~SealKeyId{0}},
      {"0000000000000000", false, 0},  // no key
      {"00ab00000000cd0", false, 0},   // 15 digits
      {"00ab00000000cd012", false, 0},
      {"00ab00000000cd0g", false, 0},
      {"+0ab00000000cd01", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SealKeyId id = 42;
    EXPECT_EQ(ParseSealKeyId(c.text, &id), c.read);
    EXPECT_EQ(id, c.read ? c.id : 42);
  }
}

TEST(KeyRingTest, KeysAreKeptInOrderOncePerIdentifierAndUpToTheMost) {
  KeyRing ring;
  EXPECT_EQ(ring.newest(), kNoSealKey);
  EXPECT_EQ(ring.Find(1), nullptr);
  unsigned char a[kSealKeySize], b[kSealKeySize];
  for (std::size_t i = 0; i < kSealKeySize; ++i) {
    a[i] = static_cast<unsigned char>(i);
    b[i] = static_cast<unsigned char>(255 - i);
  }
  ASSERT_TRUE(ring.Add(5, a));
  ASSERT_TRUE(ring.Add(3, b));
  EXPECT_FALSE(ring.Add(5, b));  // a second time
  EXPECT_FALSE(ring.Add(kNoSealKey, b));
  EXPECT_EQ(ring.ids(), (std::vector<SealKeyId>{5, 3}));
  EXPECT_EQ(ring.newest(), 3u);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ring.Find(5)), kSealKeySize),
      std::string(reinterpret_cast<const char*>(a), kSealKeySize));
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ring.Find(3)), kSealKeySize),
      std::string(reinterpret_cast<const char*>(b), kSealKeySize));

  std::set<SealKeyId> made = {5, 3};
  while (ring.size() < kMaxSealKeys) {
    SealKeyId id = kNoSealKey;
    ASSERT_TRUE(ring.AddNew(&id));
    EXPECT_TRUE(made.insert(id).second);
    EXPECT_EQ(ring.newest(), id);
  }
  EXPECT_FALSE(ring.Add(9, a));
  SealKeyId id = 77;
  EXPECT_FALSE(ring.AddNew(&id));
  EXPECT_EQ(id, 77u);

  ring.Clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.Find(5), nullptr);
  ASSERT_TRUE(ring.Add(5, b));  // the room is used again
  EXPECT_EQ(ring.Find(5)[0], b[0]);
}

TEST(KeyRingTest, NewKeysDifferInBytesAndIdentifier) {
  KeyRing ring;
  SealKeyId a = kNoSealKey, b = kNoSealKey;
  ASSERT_TRUE(ring.AddNew(&a));
  ASSERT_TRUE(ring.AddNew(&b));
  EXPECT_NE(a, kNoSealKey);
  EXPECT_NE(a, b);
  EXPECT_NE(
      std::string(reinterpret_cast<const char*>(ring.Find(a)), kSealKeySize),
      std::string(reinterpret_cast<const char*>(ring.Find(b)), kSealKeySize));
}

}  // namespace
}  // namespace mb
