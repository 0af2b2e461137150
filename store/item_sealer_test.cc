/*
 * Checks that a sealed value opens for just the item, path and key it was sealed with, that nonces
 * do not repeat, and that bytes of another shape are reported apart from refused ones. The tests
 * work on a ring with one fresh key and a sealer that refers to it, so a test that changes the
 * ring changes what the next seal uses. They cut sealed values by offset: the form at 0, the key's
 * identifier at 1 to 8, the nonce at 9 to 32, the ciphertext from 33, and the tag in the last 16
 * bytes.
 */
#include "store/item_sealer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "metabase/admin_base.h"

namespace mb {
namespace {

// The value stays empty because the clear bytes are handed to Seal separately.
// AChangedOrMovedValueIsRefused alters these fields one at a time, so its replacements must differ
// from them.
Item SecureItem() {
  return Item{7, METADATA_SECURE | 0x1, 1, STRING_METADATA, 3, ""};
}

class ItemSealerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ring_.AddNew(&first_)); }

  // Opens sealed as the value of item at path; the clear bytes go to
  // *clear when it opens.
  ItemSealer::Opened Open(const Item& item, std::u16string_view path,
                          const std::string& sealed, std::string* clear,
                          SealKeyId* key) {
    SealedForm form;
    std::string out;
    // The x bytes let a test tell that Open wrote zeros on a refusal, rather than left the buffer
    // as it was. A value whose form cannot be read leaves out empty, as there is no clear size to
    // go by.
    if (ReadSealedForm(sealed, &form)) out.assign(form.clear_size, 'x');
    const ItemSealer::Opened opened = sealer_.Open(
        item, path, sealed, reinterpret_cast<unsigned char*>(out.data()), key);
    *clear = out;
    return opened;
  }

  // Declared before sealer_, which keeps a reference to it: members are destroyed in reverse
  // order, so the ring outlives the sealer.
  KeyRing ring_;
  ItemSealer sealer_{ring_};
  SealKeyId first_ = kNoSealKey;
};

TEST_F(ItemSealerTest, ASealedValueOpensForItsItemAndHidesItsBytes) {
  // The length is given because the literal holds zero bytes; without it the string would end
  // after the p.
  const std::string secret("p\0a\0s\0s\0w\0o\0r\0d\0", 16);
  for (const std::string& clear : {secret, std::string()}) {
    std::string sealed;
    ASSERT_TRUE(sealer_.Seal(SecureItem(), u"W3SVC/1", clear, &sealed));
    ASSERT_EQ(sealed.size(), clear.size() + kSealOverhead);
    EXPECT_EQ(sealed[0], '\x01');
    SealedForm form;
    ASSERT_TRUE(ReadSealedForm(sealed, &form));
    EXPECT_EQ(form.key, first_);
    EXPECT_EQ(form.clear_size, clear.size());
    // Skipped for the empty value, since a search for an empty string succeeds at 0. The search
    // for the first 8 bytes also catches a value left partly in the clear.
    if (!clear.empty()) {
      EXPECT_EQ(sealed.find(clear), std::string::npos);
      EXPECT_EQ(sealed.find(clear.substr(0, 8)), std::string::npos);
    }
    std::string opened;
    SealKeyId key = kNoSealKey;
    EXPECT_EQ(Open(SecureItem(), u"W3SVC/1", sealed, &opened, &key),
              ItemSealer::Opened::kOpened);
    EXPECT_EQ(opened, clear);
    EXPECT_EQ(key, first_);
  }
}

// Nonces never repeat: over many pages of them, nor between a process and
// a child it forks once it has drawn some.
TEST_F(ItemSealerTest, EverySealDrawsAFreshNonce) {
  std::string a, b;
  ASSERT_TRUE(sealer_.Seal(SecureItem(), u"K", "same", &a));
  ASSERT_TRUE(sealer_.Seal(SecureItem(), u"K", "same", &b));
  EXPECT_EQ(a.substr(0, 9), b.substr(0, 9));
  EXPECT_NE(a.substr(9, kSealNonceSize), b.substr(9, kSealNonceSize));
  EXPECT_NE(a.substr(kSealedHeadSize), b.substr(kSealedHeadSize));
  std::set<std::string> nonces;
  for (int i = 0; i < 1000; ++i) {
    std::string sealed;
    ASSERT_TRUE(sealer_.Seal(SecureItem(), u"K", "v", &sealed));
    EXPECT_TRUE(nonces.insert(sealed.substr(9, kSealNonceSize)).second) << i;
    EXPECT_NE(sealed.substr(9, kSealNonceSize),
              std::string(kSealNonceSize, '\0'));
  }

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Forked after the seals above, so the child inherits a random part and a count already in use.
  // If it went on with them, its first nonce would equal the parent's next one, which is drawn for
  // ours below.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string sealed;
    const bool ok = sealer_.Seal(SecureItem(), u"K", "v", &sealed);
    const std::string nonce = ok ? sealed.substr(9, kSealNonceSize) : "";
    // _exit ends the child without running the test program's exit handlers or flushing output
    // buffers copied from the parent. A failed seal writes 0 bytes, not 24, so it too ends in
    // status 1.
    _exit(write(pipe_fds[1], nonce.data(), nonce.size()) ==
                  static_cast<ssize_t>(kSealNonceSize)
              ? 0
              : 1);
  }
  // With the parent's write end closed, read returns 0 if the child dies before writing, instead
  // of waiting for ever.
  close(pipe_fds[1]);
  std::string theirs(kSealNonceSize, '\0');
  EXPECT_EQ(read(pipe_fds[0], theirs.data(), theirs.size()),
            static_cast<ssize_t>(kSealNonceSize));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string ours;
  ASSERT_TRUE(sealer_.Seal(SecureItem(), u"K", "v", &ours));
  EXPECT_NE(ours.substr(9, kSealNonceSize), theirs);
  EXPECT_EQ(nonces.count(theirs), 0u);
}

// A sealed value opens for the item it was sealed for alone: any field
// of the item changed, or the value taken to another key's item, or any
// byte of it changed, and it does not.
TEST_F(ItemSealerTest, AChangedOrMovedValueIsRefused) {
  std::string sealed;
  ASSERT_TRUE(sealer_.Seal(SecureItem(), u"A/B", "secret", &sealed));
  struct Case {
    const char* what;
    std::function<void(Item*)> change;
    std::u16string path;
  };
  const std::vector<Case> cases = {
      {"identifier", [](Item* i) { i->identifier = 8; }, u"A/B"},
      {"attributes", [](Item* i) { i->attributes = METADATA_SECURE; }, u"A/B"},
      {"user type", [](Item* i) { i->userType = 2; }, u"A/B"},
      {"data type", [](Item* i) { i->dataType = BINARY_METADATA; }, u"A/B"},
      {"tag", [](Item* i) { i->dataTag = 4; }, u"A/B"},
      {"another key", [](Item*) {}, u"A/C"},
      {"a key below", [](Item*) {}, u"A/B/C"},
      {"the root", [](Item*) {}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Item item = SecureItem();
    c.change(&item);
    std::string opened;
    SealKeyId key;
    EXPECT_EQ(Open(item, c.path, sealed, &opened, &key),
              ItemSealer::Opened::kRefused);
    EXPECT_EQ(opened, std::string(6, '\0'));
  }
  // Each byte after the key's identifier: the nonce, the ciphertext, the
  // tag.
  for (std::size_t at = 9; at < sealed.size(); ++at) {
    SCOPED_TRACE(at);
    std::string changed = sealed;
    // One flipped bit makes the byte differ whatever it was. The loop covers 9 to 54 of the 55
    // bytes; the 9 before them are left out because a changed form is damaged, and a changed
    // identifier names another key.
    changed[at] = static_cast<char>(changed[at] ^ 0x40);
    std::string opened;
    SealKeyId key;
    EXPECT_EQ(Open(SecureItem(), u"A/B", changed, &opened, &key),
              ItemSealer::Opened::kRefused);
    EXPECT_EQ(key, first_);
  }
}

TEST_F(ItemSealerTest, TheKeyOfTheValueOpensItAndTheNewestSeals) {
  std::string old_sealed;
  ASSERT_TRUE(sealer_.Seal(SecureItem(), u"K", "old", &old_sealed));
  SealKeyId second = kNoSealKey;
  ASSERT_TRUE(ring_.AddNew(&second));
  std::string new_sealed;
  ASSERT_TRUE(sealer_.Seal(SecureItem(), u"K", "new", &new_sealed));
  SealedForm form;
  ASSERT_TRUE(ReadSealedForm(new_sealed, &form));
  EXPECT_EQ(form.key, second);
  std::string opened;
  SealKeyId key;
  EXPECT_EQ(Open(SecureItem(), u"K", new_sealed, &opened, &key),
            ItemSealer::Opened::kOpened);
  EXPECT_EQ(opened, "new");
  EXPECT_EQ(Open(SecureItem(), u"K", old_sealed, &opened, &key),
            ItemSealer::Opened::kOpened);
  EXPECT_EQ(opened, "old");
  EXPECT_EQ(key, first_);

  // The first key's identifier written over with the second's: the second
  // key does not open what the first sealed.
  std::string relabelled = old_sealed;
  relabelled.replace(1, 8, new_sealed.substr(1, 8));
  EXPECT_EQ(Open(SecureItem(), u"K", relabelled, &opened, &key),
            ItemSealer::Opened::kRefused);
  EXPECT_EQ(key, second);

  // A ring without the first key: it is named.
  KeyRing other;
  ASSERT_TRUE(other.Add(second, ring_.Find(second)));
  ItemSealer without_first(other);
  std::string out(3, 'x');
  EXPECT_EQ(
      without_first.Open(SecureItem(), u"K", old_sealed,
                         reinterpret_cast<unsigned char*>(out.data()), &key),
      ItemSealer::Opened::kNoKey);
  EXPECT_EQ(key, first_);
  EXPECT_EQ(out, std::string(3, '\0'));
}

// A ring read again, its key's bytes other under the same identifier (a
// key file replaced): what is sealed next is sealed with the bytes there.
TEST_F(ItemSealerTest, ARingReadAgainSealsWithItsKeysAsTheyAreNow) {
  std::string before;
  ASSERT_TRUE(sealer_.Seal(SecureItem(), u"K", "v", &before));
  unsigned char other[kSealKeySize];
  for (std::size_t i = 0; i < kSealKeySize; ++i) {
    other[i] = static_cast<unsigned char>(i * 7);
  }
  // The identifier stays the same and just the bytes change. A sealer that matched its kept subkey
  // by identifier alone would seal with the old bytes, and the open below, which uses the ring's,
  // would be refused.
  ring_.Clear();
  ASSERT_TRUE(ring_.Add(first_, other));
  std::string after;
  ASSERT_TRUE(sealer_.Seal(SecureItem(), u"K", "w", &after));
  std::string opened;
  SealKeyId key;
  EXPECT_EQ(Open(SecureItem(), u"K", after, &opened, &key),
            ItemSealer::Opened::kOpened);
  EXPECT_EQ(opened, "w");
  // What the bytes before sealed no longer opens.
  EXPECT_EQ(Open(SecureItem(), u"K", before, &opened, &key),
            ItemSealer::Opened::kRefused);
}

TEST_F(ItemSealerTest, WhatIsNotASealedValueIsDamagedAndAnEmptyRingSealsNone) {
  std::string sealed;
  ASSERT_TRUE(sealer_.Seal(SecureItem(), u"K", "v", &sealed));
  std::string other_form = sealed;
  other_form[0] = '\x02';
  // Nothing at all, the right form with nothing after it, 48 bytes where even an empty value takes
  // 49, and a full length under form 2.
  const std::vector<std::string> cases = {
      "", "\x01", sealed.substr(0, kSealOverhead - 1), other_form};
  for (const std::string& value : cases) {
    SCOPED_TRACE(value.size());
    SealedForm form;
    EXPECT_FALSE(ReadSealedForm(value, &form));
    std::string opened;
    // Starts as a real key so that the check below shows Open resetting it.
    SealKeyId key = first_;
    EXPECT_EQ(Open(SecureItem(), u"K", value, &opened, &key),
              ItemSealer::Opened::kDamaged);
    EXPECT_EQ(key, kNoSealKey);
  }
  KeyRing empty;
  ItemSealer none(empty);
  std::string out = "untouched";
  EXPECT_FALSE(none.Seal(SecureItem(), u"K", "v", &out));
}

}  // namespace
}  // namespace mb
