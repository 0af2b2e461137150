// Secure items sealed at rest, through the Admin Base Object on every
// engine: what the store keeps, what a reader without the key gets, what a
// damaged or moved sealed value does, and the clear values of earlier
// builds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "metabase/status.h"
#include "platform/com.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "store/item_sealer.h"
#include "store/store_check.h"
#include "store/store_keys.h"
#include "store/store_rules.h"
#include "store/testing/test_metabase.h"

namespace mb {
namespace {

constexpr std::uint32_t kContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

std::string Utf16(std::u16string_view text) {
  std::string bytes;
  AppendUtf16Le(text, &bytes);
  bytes.append(2, '\0');
  return bytes;
}

Item Secure(std::uint32_t id, std::string value) {
  return Item{id, METADATA_SECURE | 0x1, 1, STRING_METADATA,
              0,  std::move(value)};
}
Item Plain(std::uint32_t id, std::string value) {
  return Item{id, 0, 1, BINARY_METADATA, 0, std::move(value)};
}

const HRESULT kDenied = StatusFromError(ERROR_ACCESS_DENIED);

class SealingTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    ASSERT_GE(CoInitialize(nullptr), 0);
    if (!metabase_.unavailable().empty()) {
      GTEST_SKIP() << metabase_.unavailable();
    }
  }
  void TearDown() override {
    if (base_ != nullptr) base_->Release();
    CoUninitialize();
  }

  // The test's connection, made at the first call.
  IMSAdminBase* Base() {
    if (base_ == nullptr) {
      void* out = nullptr;
      EXPECT_EQ(CoCreateInstance(CLSID_MSAdminBase, nullptr, kContext,
                                 IID_IMSAdminBase, &out),
                S_OK);
      base_ = static_cast<IMSAdminBase*>(out);
    }
    return base_;
  }
  // A connection of its own from now on: the key file is read again.
  void Reconnect() {
    if (base_ != nullptr) base_->Release();
    base_ = nullptr;
  }

  // change through one write handle on the root, committed when it
  // succeeds and given up when it fails.
  HRESULT Write(const std::function<HRESULT(METADATA_HANDLE)>& change) {
    METADATA_HANDLE h = 0;
    HRESULT s = Base()->OpenKey(METADATA_MASTER_ROOT_HANDLE, u"",
                                METADATA_PERMISSION_WRITE, 1000, &h);
    if (s < 0) return s;
    s = change(h);
    if (s < 0) {
      Reconnect();  // gives the transaction up
      return s;
    }
    return Base()->CloseKey(h);
  }
  HRESULT Set(std::u16string_view path, const Item& item) {
    return Write([&](METADATA_HANDLE h) {
      const HRESULT added = Base()->AddKey(h, path);
      if (!KeyIsThere(added)) return added;
      const METADATA_RECORD r = item.Record();
      return Base()->SetData(h, path, &r);
    });
  }

  // GetData, or EnumData at index, into *out; the reason of a failure to
  // *why.
  HRESULT Read(std::u16string_view path, std::uint32_t id, Item* out,
               std::u16string* why = nullptr, bool by_index = false) {
    buffer_.resize(kMaxDataLen);
    METADATA_RECORD r{
        id, 0, 0, 0, static_cast<std::uint32_t>(buffer_.size()), buffer_.data(),
        0};
    std::uint32_t required = 0;
    ClearErrorDescription();
    const HRESULT s = by_index ? Base()->EnumData(METADATA_MASTER_ROOT_HANDLE,
                                                  path, &r, id, &required)
                               : Base()->GetData(METADATA_MASTER_ROOT_HANDLE,
                                                 path, &r, &required);
    const std::u16string reason = TakeErrorDescription();
    if (why != nullptr) *why = reason;
    if (s < 0) return s;
    *out = Item{r.identifier,
                r.attributes,
                r.userType,
                r.dataType,
                r.dataTag,
                std::string(reinterpret_cast<const char*>(r.data), r.dataLen)};
    return s;
  }

  template <typename Interface>
  Interface* As(const IID& iid) {
    void* out = nullptr;
    EXPECT_EQ(Base()->QueryInterface(iid, &out), S_OK);
    return static_cast<Interface*>(out);
  }

  // Every secure item of the store as "PATH #ID FORM KEY-OR-WHY" lines,
  // read on a new connection (whose snapshot sees every commit so far).
  std::vector<std::string> Secured(bool open = true) {
    Reconnect();
    auto* keys = As<IMetabaseStoreKeys>(IID_IMetabaseStoreKeys);
    std::vector<std::string> lines;
    EXPECT_EQ(keys->ListSecureItems(
                  u"", open,
                  [&](const SecureItemInfo& info) {
                    std::string line = Utf16ToUtf8(info.path) + " #" +
                                       std::to_string(info.identifier);
                    switch (info.form) {
                      case SecureForm::kClear:
                        line += " clear";
                        break;
                      case SecureForm::kSealed:
                        line += " sealed " + SealKeyIdText(info.key);
                        break;
                      case SecureForm::kDamaged:
                        line += " damaged";
                        break;
                    }
                    if (!info.unopened.empty()) line += ": " + info.unopened;
                    lines.push_back(line);
                  }),
              S_OK);
    keys->Release();
    return lines;
  }

  // The engine's own key at path ("A/B"), in session.
  static KeyId EngineKey(StoreSession* session, std::u16string_view path) {
    std::vector<std::u16string_view> names;
    EXPECT_EQ(SplitKeyPath(path, &names), 0);
    KeyId key = kRootKey;
    for (std::u16string_view name : names) {
      EXPECT_EQ(session->FindChild(key, name, &key), S_OK);
    }
    return key;
  }
  // Runs edit in a write transaction of the engine, below every object,
  // and commits it.
  void EditRows(const std::function<void(StoreSession*)>& edit) {
    std::unique_ptr<StoreSession> session;
    ASSERT_EQ(metabase_.OpenEngine(true, &session), S_OK);
    KeyId first_new = kNoKey;
    ASSERT_EQ(session->BeginWrite(1000, &first_new), S_OK);
    edit(session.get());
    ASSERT_EQ(session->Commit(), S_OK);
  }

  TestMetabase metabase_{GetParam()};
  IMSAdminBase* base_ = nullptr;
  std::vector<unsigned char> buffer_;
};

TEST_P(SealingTest, ASecureValueIsKeptSealedAndReadsAsItWasGiven) {
  const Item small = Secure(7, Utf16(u"pa55-w0rd of site one"));
  std::string big;
  while (big.size() < kMaxDataLen)
    big += "LARGE-SECRET-" + std::to_string(big.size());
  big.resize(kMaxDataLen);
  const Item large = Secure(8, big);
  const Item empty = Secure(9, "");
  const Item plain = Plain(10, "plain-value-marker");
  for (const Item& item : {small, large, empty, plain}) {
    ASSERT_EQ(Set(u"/A/B", item), S_OK);
  }
  // While the writer's connection holds the store open (SQLite's WAL is
  // then as the commit left it).
  EXPECT_FALSE(metabase_.StoreHolds(small.value.substr(0, 16)));
  EXPECT_FALSE(metabase_.StoreHolds(big.substr(1000, 64)));
  EXPECT_TRUE(metabase_.StoreHolds(plain.value));  // the probe finds values
  ASSERT_EQ(metabase_.keys().ids().size(), 1u);    // made at the first seal

  Reconnect();
  const int reads = metabase_.keys().reads();
  const std::vector<Item> expected = {small, large, empty, plain};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    Item got;
    ASSERT_EQ(Read(u"/A/B", expected[i].identifier, &got), S_OK);
    EXPECT_EQ(got, expected[i]);
    ASSERT_EQ(Read(u"/A/B", static_cast<std::uint32_t>(i), &got, nullptr,
                   /*by_index=*/true),
              S_OK);
    EXPECT_EQ(got, expected[i]);
  }
  Item none;
  EXPECT_EQ(Read(u"/A/B", 4, &none, nullptr, true),
            StatusFromError(ERROR_NO_MORE_ITEMS));
  // The key file was read once for the connection's every item.
  EXPECT_EQ(metabase_.keys().reads(), reads + 1);

  // The caller's buffer is measured against the value in the clear.
  std::vector<unsigned char> room(small.value.size() - 1);
  METADATA_RECORD r{
      7, 0, 0, 0, static_cast<std::uint32_t>(room.size()), room.data(), 0};
  std::uint32_t required = 0;
  EXPECT_EQ(
      Base()->GetData(METADATA_MASTER_ROOT_HANDLE, u"/A/B", &r, &required),
      StatusFromError(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, small.value.size());
  EXPECT_EQ(TakeErrorDescription(),
            u"the value of item #7 is 44 bytes, more than the 43 the "
            u"caller's buffer holds");

  // Written again, the same value is sealed afresh; no second key is made.
  ASSERT_EQ(Set(u"/A/B", small), S_OK);
  EXPECT_EQ(metabase_.keys().ids().size(), 1u);
  EXPECT_EQ(Secured(),
            (std::vector<std::string>{
                "/A/B #7 sealed " + SealKeyIdText(metabase_.keys().ids()[0]),
                "/A/B #8 sealed " + SealKeyIdText(metabase_.keys().ids()[0]),
                "/A/B #9 sealed " + SealKeyIdText(metabase_.keys().ids()[0])}));
}

// Without the key that sealed it, a secure item reads as access denied,
// saying why, while the items beside it read as before; it can be written
// over without it.
TEST_P(SealingTest, WithoutItsKeyASecureItemIsDeniedAndTheOthersRead) {
  const Item secret = Secure(7, Utf16(u"hunter2"));
  ASSERT_EQ(Set(u"/A", secret), S_OK);
  ASSERT_EQ(Set(u"/A", Plain(9, "beside")), S_OK);
  ASSERT_EQ(Set(u"/B", Plain(1, "elsewhere")), S_OK);
  TestKeys& keys = metabase_.keys();
  const SealKeyId first = keys.ids().at(0);
  const std::string first_text = SealKeyIdText(first);

  // Reads /A #7 on a new connection, by identifier and by index: both
  // denied with why, or both the item.
  auto expect_denied = [&](const std::u16string& why) {
    Reconnect();
    Item got;
    std::u16string reason;
    EXPECT_EQ(Read(u"/A", 7, &got, &reason), kDenied);
    EXPECT_EQ(reason, why);
    EXPECT_EQ(Read(u"/A", 0, &got, &reason, /*by_index=*/true), kDenied);
    EXPECT_EQ(reason, why);
    ASSERT_EQ(Read(u"/A", 1, &got, nullptr, /*by_index=*/true), S_OK);
    EXPECT_EQ(got, Plain(9, "beside"));
    ASSERT_EQ(Read(u"/B", 1, &got), S_OK);
    EXPECT_EQ(got, Plain(1, "elsewhere"));
  };
  auto expect_read = [&](const Item& item) {
    Reconnect();
    Item got;
    ASSERT_EQ(Read(u"/A", item.identifier, &got), S_OK);
    EXPECT_EQ(got, item);
  };

  {
    SCOPED_TRACE("the key's bytes changed under its identifier");
    keys.Change(first);
    expect_denied(U16("item #7 of /A does not open with key " + first_text +
                      " of the test's keys: it was changed or moved since "
                      "it was sealed, or that key is not the one that "
                      "sealed it"));
    keys.Change(first);  // back
    expect_read(secret);
  }
  {
    SCOPED_TRACE("the keys cannot be had");
    keys.FailWith("key file k: cannot open it: Permission denied");
    expect_denied(
        u"item #7 of /A cannot be opened: key file k: cannot open it: "
        u"Permission denied");
    // Nor can a secure item be written; the write changes nothing.
    Reconnect();
    ClearErrorDescription();
    EXPECT_EQ(Set(u"/A", Secure(8, "x")), kDenied);
    EXPECT_EQ(TakeErrorDescription(),
              u"key file k: cannot open it: Permission denied");
    keys.FailWith("");
    Reconnect();
    Item got;
    EXPECT_EQ(Read(u"/A", 8, &got), StatusFromError(ERROR_PATH_NOT_FOUND));
    expect_read(secret);
  }
  {
    SCOPED_TRACE("the key file no longer holds the key");
    const SealKeyId second = keys.AddNew();
    keys.Forget(first);
    expect_denied(U16("item #7 of /A is sealed with key " + first_text +
                      ", which the test's keys does not hold"));
    // A write over it needs no old key: it is sealed with the newest.
    Reconnect();
    const Item again = Secure(7, Utf16(u"correct horse"));
    ASSERT_EQ(Set(u"/A", again), S_OK);
    expect_read(again);
    EXPECT_EQ(Secured(), (std::vector<std::string>{"/A #7 sealed " +
                                                   SealKeyIdText(second)}));
  }
}

// A sealed value opens only where it was sealed and as it was: one
// changed in the store, or moved to another item or key, is denied.
TEST_P(SealingTest, ASealedValueChangedOrMovedInTheStoreIsDenied) {
  ASSERT_EQ(Set(u"/A", Secure(7, "seven-secret")), S_OK);
  ASSERT_EQ(Set(u"/A", Secure(8, "eight-secret")), S_OK);
  ASSERT_EQ(Set(u"/A/C", Secure(7, "other-secret")), S_OK);
  const std::string key = SealKeyIdText(metabase_.keys().ids().at(0));
  StoredItem seven;
  {
    std::unique_ptr<StoreSession> session;
    ASSERT_EQ(metabase_.OpenEngine(false, &session), S_OK);
    ASSERT_EQ(session->BeginSnapshot(), S_OK);
    bool found = false;
    ASSERT_EQ(
        session->FindItem(EngineKey(session.get(), u"A"), 7, &seven, &found),
        S_OK);
    ASSERT_TRUE(found);
    ASSERT_TRUE(seven.sealed);
    session->Rollback();
  }
  const std::u16string refused =
      U16(" does not open with key " + key +
          " of the test's keys: it was changed or moved since it was "
          "sealed, or that key is not the one that sealed it");
  struct Case {
    const char* what;
    std::u16string path;  // where it is put, as "A/C"
    Item item;            // what is put there
    std::u16string why;
  };
  Item flipped = seven.item;
  flipped.value[kSealedHeadSize + 2] ^= 0x10;
  Item moved = seven.item;
  moved.identifier = 8;
  Item short_of_a_tag = seven.item;
  short_of_a_tag.value.resize(kSealOverhead - 1);
  Item fields_changed = seven.item;
  fields_changed.userType = 5;
  const std::vector<Case> cases = {
      {"a byte changed", u"A", flipped, u"item #7 of /A" + refused},
      {"its item's fields changed", u"A", fields_changed,
       u"item #7 of /A" + refused},
      {"moved to another item", u"A", moved, u"item #8 of /A" + refused},
      {"moved to another key", u"A/C", seven.item,
       u"item #7 of /A/C" + refused},
      {"cut short", u"A", short_of_a_tag,
       u"item #7 of /A is damaged: its value is marked sealed and is not a "
       u"sealed value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditRows([&](StoreSession* session) {
      ASSERT_EQ(session->ReplaceItem(EngineKey(session, c.path), c.item,
                                     /*sealed=*/true),
                S_OK);
    });
    Reconnect();
    Item got;
    std::u16string why;
    EXPECT_EQ(Read(u"/" + c.path, c.item.identifier, &got, &why), kDenied);
    EXPECT_EQ(why, c.why);
    // As it was, for the next case.
    EditRows([&](StoreSession* session) {
      ASSERT_EQ(session->ReplaceItem(EngineKey(session, u"A"), seven.item,
                                     /*sealed=*/true),
                S_OK);
    });
  }
}

// Secure values an earlier build kept in the clear read as before, are
// sealed by the first write that touches their key, and are listed
// (and checked) until they are.
TEST_P(SealingTest, ClearSecureValuesOfAnEarlierBuildAreSealedByTheFirstWrite) {
  ASSERT_EQ(Set(u"/A", Plain(9, "plain")), S_OK);
  ASSERT_EQ(Set(u"/B", Plain(9, "plain")), S_OK);
  const Item old_a = Secure(7, "clear-secret-of-A");
  const Item old_b = Secure(7, "clear-secret-of-B");
  EditRows([&](StoreSession* session) {
    ASSERT_EQ(session->InsertItem(EngineKey(session, u"A"), old_a, false),
              S_OK);
    ASSERT_EQ(session->InsertItem(EngineKey(session, u"B"), old_b, false),
              S_OK);
  });
  EXPECT_TRUE(metabase_.StoreHolds(old_a.value));
  Reconnect();
  Item got;
  ASSERT_EQ(Read(u"/A", 7, &got), S_OK);
  EXPECT_EQ(got, old_a);
  EXPECT_EQ(Secured(),
            (std::vector<std::string>{"/A #7 clear", "/B #7 clear"}));
  auto* check = As<IMetabaseStoreCheck>(IID_IMetabaseStoreCheck);
  StoreCheckReport report;
  ASSERT_EQ(check->CheckStore(10, &report), S_OK);
  EXPECT_EQ(report.found, 0u);
  EXPECT_EQ(report.warned, 2u);
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "item #7 of /A is kept in the clear, as an earlier build "
                "kept it: mbctl upgrade seals it",
                "item #7 of /B is kept in the clear, as an earlier build "
                "kept it: mbctl upgrade seals it"}));

  // Without keys to seal with, a write of another item leaves them.
  metabase_.keys().FailWith("key file k: cannot open it: Permission denied");
  Reconnect();
  ASSERT_EQ(Set(u"/A", Plain(9, "written")), S_OK);
  EXPECT_EQ(Secured(/*open=*/false),
            (std::vector<std::string>{"/A #7 clear", "/B #7 clear"}));
  metabase_.keys().FailWith("");
  Reconnect();

  // A write of another item of /A, and a delete of one of /B.
  ASSERT_EQ(Set(u"/A", Plain(9, "changed")), S_OK);
  ASSERT_EQ(
      Write([&](METADATA_HANDLE h) { return Base()->DeleteData(h, u"/B", 9); }),
      S_OK);
  const std::string key = SealKeyIdText(metabase_.keys().ids().at(0));
  EXPECT_EQ(Secured(), (std::vector<std::string>{"/A #7 sealed " + key,
                                                 "/B #7 sealed " + key}));
  Reconnect();
  ASSERT_EQ(Read(u"/A", 7, &got), S_OK);
  EXPECT_EQ(got, old_a);
  ASSERT_EQ(Read(u"/B", 0, &got, nullptr, /*by_index=*/true), S_OK);
  EXPECT_EQ(got, old_b);
  ASSERT_EQ(check->CheckStore(10, &report), S_OK);
  EXPECT_EQ(report.warned, 0u);
  check->Release();
  if (GetParam() == TestEngine::kMemory) {
    // The files of the other engines may keep the old bytes in pages
    // given up until they are used again.
    EXPECT_FALSE(metabase_.StoreHolds(old_a.value));
  }
}

// A key of several chunks: clear values an earlier build left in its first
// chunk (its row), in a middle one and in its last are all sealed by the
// first write of another of its items, and a rekey moves every sealed item
// of every chunk to the newest key.
TEST_P(SealingTest, AKeyOfManyChunksIsSealedAndRekeyedInEveryChunk) {
  constexpr std::uint32_t kItems = 700;  // three chunks of small items
  std::vector<Item> items;
  for (std::uint32_t id = 1; id <= kItems; ++id) {
    const std::string value = "value-" + std::to_string(id);
    items.push_back(id % 50 == 0 ? Secure(id, value) : Plain(id, value));
  }
  ASSERT_EQ(Write([&](METADATA_HANDLE h) {
              HRESULT s = Base()->AddKey(h, u"/Big");
              for (const Item& item : items) {
                if (s < 0) break;
                const METADATA_RECORD r = item.Record();
                s = Base()->SetData(h, u"/Big", &r);
              }
              return s;
            }),
            S_OK);
  // Clear values as an earlier build kept them: two in place of plain
  // items, in the key's row and in a middle chunk, one at the end.
  const std::vector<Item> clear = {Secure(3, "clear-3"),
                                   Secure(300, "clear-300"),
                                   Secure(2000, "clear-2000")};
  EditRows([&](StoreSession* session) {
    const KeyId big = EngineKey(session, u"Big");
    ASSERT_EQ(session->ReplaceItem(big, clear[0], false), S_OK);
    ASSERT_EQ(session->ReplaceItem(big, clear[1], false), S_OK);
    ASSERT_EQ(session->InsertItem(big, clear[2], false), S_OK);
  });
  items[2] = clear[0];
  items[299] = clear[1];
  items.push_back(clear[2]);
  // Every secure item of /Big, in order, as Secured lists it: sealed with
  // key, or clear for the values left clear while clear_left.
  auto listed = [&](const std::string& key, bool clear_left) {
    std::vector<std::string> lines;
    for (const Item& item : items) {
      if ((item.attributes & METADATA_SECURE) == 0) continue;
      const bool is_clear = clear_left && item.value.rfind("clear-", 0) == 0;
      lines.push_back("/Big #" + std::to_string(item.identifier) +
                      (is_clear ? std::string(" clear") : " sealed " + key));
    }
    return lines;
  };
  const SealKeyId first = metabase_.keys().ids().at(0);
  EXPECT_EQ(Secured(), listed(SealKeyIdText(first), true));
  auto* check = As<IMetabaseStoreCheck>(IID_IMetabaseStoreCheck);
  StoreCheckReport report;
  ASSERT_EQ(check->CheckStore(10, &report), S_OK);
  EXPECT_EQ(report.found, 0u);
  EXPECT_EQ(report.warned, 3u);
  check->Release();

  Reconnect();
  ASSERT_EQ(Set(u"/Big", Plain(1, "changed")), S_OK);
  items[0] = Plain(1, "changed");
  EXPECT_EQ(Secured(), listed(SealKeyIdText(first), false));
  check = As<IMetabaseStoreCheck>(IID_IMetabaseStoreCheck);
  ASSERT_EQ(check->CheckStore(10, &report), S_OK);
  EXPECT_EQ(report.found, 0u);
  EXPECT_EQ(report.warned, 0u);
  check->Release();

  // A rekey of the whole store, and the old key given up.
  TestKeys& keys = metabase_.keys();
  const SealKeyId second = keys.AddNew();
  Reconnect();
  std::uint64_t n = 0;
  auto* sealer = As<IMetabaseStoreKeys>(IID_IMetabaseStoreKeys);
  ASSERT_EQ(Write([&](METADATA_HANDLE h) {
              return sealer->SealSecureItems(h, u"", /*all=*/true, &n);
            }),
            S_OK);
  sealer->Release();
  EXPECT_EQ(n, listed("", false).size());
  keys.Forget(first);
  EXPECT_EQ(Secured(), listed(SealKeyIdText(second), false));
  for (const Item& item : items) {
    Item got;
    ASSERT_EQ(Read(u"/Big", item.identifier, &got), S_OK);
    EXPECT_EQ(got, item);
  }
}

// Sealing again (rekey) moves every sealed item of a subtree to the
// newest key in one transaction; a value no key opens stops it.
TEST_P(SealingTest, SealingAgainMovesEveryItemToTheNewestKey) {
  const std::vector<std::pair<std::u16string, Item>> items = {
      {u"/A", Secure(1, "a1")},    {u"/A", Plain(2, "a2")},
      {u"/A/B", Secure(1, "ab1")}, {u"/A/B/C", Secure(3, "abc3")},
      {u"/D", Secure(1, "d1")},
  };
  for (const auto& [path, item] : items) ASSERT_EQ(Set(path, item), S_OK);
  TestKeys& keys = metabase_.keys();
  const SealKeyId first = keys.ids().at(0);
  const SealKeyId second = keys.AddNew();
  Reconnect();
  auto seal = [&](std::u16string_view path, bool all, std::uint64_t* n) {
    auto* sealer = As<IMetabaseStoreKeys>(IID_IMetabaseStoreKeys);
    const HRESULT s = Write([&](METADATA_HANDLE h) {
      return sealer->SealSecureItems(h, path, all, n);
    });
    sealer->Release();
    return s;
  };
  std::uint64_t n = 0;
  ASSERT_EQ(seal(u"/A", /*all=*/false, &n), S_OK);  // none is clear
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(seal(u"/A/B", /*all=*/true, &n), S_OK);
  EXPECT_EQ(n, 2u);
  const std::string a = SealKeyIdText(first), b = SealKeyIdText(second);
  EXPECT_EQ(Secured(), (std::vector<std::string>{
                           "/A #1 sealed " + a, "/A/B #1 sealed " + b,
                           "/A/B/C #3 sealed " + b, "/D #1 sealed " + a}));
  ASSERT_EQ(seal(u"", /*all=*/true, &n), S_OK);
  EXPECT_EQ(n, 2u);
  keys.Forget(first);
  Reconnect();
  for (const auto& [path, item] : items) {
    Item got;
    ASSERT_EQ(Read(path, item.identifier, &got), S_OK);
    EXPECT_EQ(got, item);
  }

  // A value that no key opens: nothing of the transaction stays.
  const SealKeyId third = keys.AddNew();
  Reconnect();
  ASSERT_EQ(Set(u"/A", Secure(1, "a1 again")), S_OK);  // under the third
  keys.Forget(third);
  keys.AddNew();
  Reconnect();
  ClearErrorDescription();
  EXPECT_EQ(seal(u"", /*all=*/true, &n), kDenied);
  EXPECT_EQ(TakeErrorDescription(),
            U16("item #1 of /A is sealed with key " + SealKeyIdText(third) +
                ", which the test's keys does not hold"));
  Reconnect();
  EXPECT_EQ(Secured(/*open=*/false),
            (std::vector<std::string>{
                "/A #1 sealed " + SealKeyIdText(third), "/A/B #1 sealed " + b,
                "/A/B/C #3 sealed " + b, "/D #1 sealed " + b}));
}

INSTANTIATE_TEST_SUITE_P(Engines, SealingTest,
                         ::testing::ValuesIn(kTestEngines),
                         [](const auto& info) {
                           return std::string(TestEngineName(info.param));
                         });

}  // namespace
}  // namespace mb
