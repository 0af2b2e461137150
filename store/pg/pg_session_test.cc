// The PostgreSQL engine on its own, against a database of the test
// cluster: what only a server can do to a connection.
#include "store/pg/pg_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/status.h"
#include "platform/utf.h"
#include "store/item_chunks.h"
#include "store/registration.h"
#include "store/row_engine.h"
#include "store/testing/silent_relay.h"
#include "tests/pg_test_db.h"
#include "tests/scoped_env.h"

namespace mb {
namespace {

// Every reading statement of a snapshot, the ones that read ahead
// included: the names of the root's children, their items and their
// children.
std::string ReadEverything(StoreSession* session) {
  if (session->BeginSnapshot() < 0) return "BeginSnapshot failed";
  std::string out;
  std::vector<ChildKey> keys, children;
  std::vector<StoredItem> items;
  std::vector<ItemAttributes> attributes;
  bool complete = false;
  if (session->ListChildren(kRootKey, 0, 256, &keys) < 0) return "list";
  for (const ChildKey& key : keys) {
    out += std::string(key.name.begin(), key.name.end()) + ":";
    if (session->ListItems(key.id, 0, 256, 256 * 1024, &items) < 0 ||
        session->ListChildren(key.id, 0, 256, &children) < 0 ||
        session->ListItemAttributes(key.id, 1000, &attributes, &complete) < 0) {
      return "read " + out;
    }
    for (const StoredItem& row : items) out += row.item.value + ",";
    for (const ChildKey& child : children) {
      out += std::string(child.name.begin(), child.name.end()) + ",";
    }
    StoredItem found;
    bool there = false;
    if (session->FindItem(key.id, 1, &found, &there) < 0 || !there) {
      return "find " + out;
    }
    out += ";";
  }
  session->Rollback();
  return out;
}

TEST(PgSessionTest, AConnectionTheServerDroppedIsMadeAfreshByTheNextBegin) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  std::unique_ptr<StoreSession> session;
  ASSERT_EQ(OpenPgSession(db.uri(), true, &session), S_OK);
  KeyId first = 0;
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  for (const char16_t* name : {u"a", u"b"}) {
    KeyId key = kNoKey, child = kNoKey;
    ASSERT_EQ(session->InsertKey(kRootKey, name, &key), S_OK);
    ASSERT_EQ(session->InsertKey(key, u"c", &child), S_OK);
    ASSERT_EQ(
        session->InsertItem(key, Item{1, 0, 0, 3, 0, "v"}, /*sealed=*/false),
        S_OK);
  }
  ASSERT_EQ(session->Commit(), S_OK);
  const std::string everything = "a:v,c,;b:v,c,;";
  ASSERT_EQ(ReadEverything(session.get()), everything);

  // Between two snapshots, the server ends the session's backend.
  ASSERT_EQ(db.EndConnections(), "");
  EXPECT_EQ(ReadEverything(session.get()), everything);

  ASSERT_EQ(db.EndConnections(), "");
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  KeyId key = kNoKey;
  EXPECT_EQ(session->InsertKey(kRootKey, u"d", &key), S_OK);
  EXPECT_EQ(
      session->InsertItem(key, Item{1, 0, 0, 3, 0, "w"}, /*sealed=*/false),
      S_OK);
  EXPECT_EQ(session->Commit(), S_OK);
  EXPECT_EQ(ReadEverything(session.get()), everything + "d:w,;");
}

// A store of layout 2 (a row per item): /a holds v, /b holds w.
const char kRowPerItem[] =
    "CREATE TABLE mbport_schema(version integer NOT NULL);"
    "INSERT INTO mbport_schema VALUES(2);"
    "CREATE TABLE mbport_keys(id bigint PRIMARY KEY, parent bigint NOT "
    "NULL, name bytea NOT NULL, UNIQUE (parent, name));"
    "CREATE TABLE mbport_items(id bigint PRIMARY KEY, key bigint NOT NULL, "
    "ident bigint NOT NULL, attributes bigint NOT NULL, user_type bigint "
    "NOT NULL, data_type bigint NOT NULL, data_tag bigint NOT NULL, value "
    "bytea NOT NULL);"
    "CREATE TABLE mbport_history(revision bigint PRIMARY KEY, changes "
    "bytea NOT NULL);"
    "INSERT INTO mbport_keys VALUES (1, 0, '\\x6100'), (2, 0, '\\x6200');"
    "INSERT INTO mbport_items VALUES (1, 1, 1, 0, 0, 3, 0, '\\x76'), "
    "(2, 2, 1, 0, 0, 3, 0, '\\x77')";

// The value of key's item ident as the session reads it, or what failed.
std::string ValueOf(StoreSession* session, KeyId key, std::uint32_t ident) {
  StoredItem found;
  bool there = false;
  if (session->FindItem(key, ident, &found, &there) < 0) return "find failed";
  return there ? found.item.value : "missing";
}

TEST(PgSessionTest, ReplacementsAreBatchedYetEachReadSeesTheLastOne) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  std::unique_ptr<StoreSession> session;
  ASSERT_EQ(OpenPgSession(db.uri(), true, &session), S_OK);
  constexpr std::uint32_t kItems = 40;
  KeyId first = 0, key = kNoKey;
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(session->InsertKey(kRootKey, u"a", &key), S_OK);
  for (std::uint32_t ident = 1; ident <= kItems; ++ident) {
    ASSERT_EQ(session->InsertItem(key, Item{ident, 0, 0, 3, 0, "old"},
                                  /*sealed=*/false),
              S_OK);
  }
  ASSERT_EQ(session->Commit(), S_OK);

  // The first replacements on the connection roll back, and take the
  // temporary table made for them along.
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(
      session->ReplaceItem(key, Item{2, 0, 0, 3, 0, "gone"}, /*sealed=*/false),
      S_OK);
  EXPECT_EQ(ValueOf(session.get(), key, 2), "gone");
  session->Rollback();

  // Replaced twice before the rows are sent, in the transaction that adds
  // it: the read flushes, and the later replacement wins.
  KeyId added = kNoKey;
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(session->InsertKey(kRootKey, u"b", &added), S_OK);
  ASSERT_EQ(
      session->InsertItem(added, Item{1, 0, 0, 3, 0, "new"}, /*sealed=*/false),
      S_OK);
  ASSERT_EQ(
      session->ReplaceItem(added, Item{1, 0, 0, 3, 0, "x"}, /*sealed=*/false),
      S_OK);
  ASSERT_EQ(
      session->ReplaceItem(added, Item{1, 0, 0, 3, 0, "y"}, /*sealed=*/false),
      S_OK);
  EXPECT_EQ(ValueOf(session.get(), added, 1), "y");
  EXPECT_EQ(ValueOf(session.get(), key, 2), "old");
  ASSERT_EQ(session->Commit(), S_OK);

  // More than one batch of replacements in one transaction, one item
  // replaced in two of them: every item as last replaced.
  const std::string big(100 * 1024, 'b');
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(
      session->ReplaceItem(key, Item{2, 0, 0, 3, 0, "first"}, /*sealed=*/false),
      S_OK);
  for (std::uint32_t ident = 1; ident <= kItems; ++ident) {
    ASSERT_EQ(session->ReplaceItem(
                  key, Item{ident, 1, 2, 3, 4, big + std::to_string(ident)},
                  /*sealed=*/false),
              S_OK);
  }
  ASSERT_EQ(
      session->ReplaceItem(key, Item{2, 0, 0, 3, 0, "last"}, /*sealed=*/false),
      S_OK);
  ASSERT_EQ(session->Commit(), S_OK);

  ASSERT_EQ(session->BeginSnapshot(), S_OK);
  std::vector<StoredItem> items;
  ASSERT_EQ(session->ListItems(key, 0, kItems + 1, 64u << 20, &items), S_OK);
  ASSERT_EQ(items.size(), kItems);
  for (const StoredItem& row : items) {
    const std::uint32_t ident = row.item.identifier;
    SCOPED_TRACE(ident);
    EXPECT_EQ(row.item.value,
              ident == 2 ? "last" : big + std::to_string(ident));
    EXPECT_EQ(row.item.attributes, ident == 2 ? 0u : 1u);
    EXPECT_EQ(row.item.dataTag, ident == 2 ? 0u : 4u);
  }
  session->Rollback();
}

// The identifiers of key's items as the session lists their attributes.
std::string IdentsOf(StoreSession* session, KeyId key) {
  std::vector<ItemAttributes> items;
  bool complete = false;
  if (session->ListItemAttributes(key, 1000, &items, &complete) < 0 ||
      !complete) {
    return "list failed";
  }
  std::string out;
  for (const ItemAttributes& item : items) {
    out += std::to_string(item.identifier) + ",";
  }
  return out;
}

TEST(PgSessionTest, AWriterSeesItsOwnChangesThroughWhatItLookedUpAhead) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  std::unique_ptr<StoreSession> session;
  ASSERT_EQ(OpenPgSession(db.uri(), true, &session), S_OK);
  KeyId first = 0, parent = kNoKey, a = kNoKey, b = kNoKey;
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(session->InsertKey(kRootKey, u"p", &parent), S_OK);
  ASSERT_EQ(session->InsertKey(parent, u"a", &a), S_OK);
  ASSERT_EQ(session->InsertKey(parent, u"b", &b), S_OK);
  ASSERT_EQ(session->InsertItem(a, Item{1, 0, 0, 3, 0, "v"}, /*sealed=*/false),
            S_OK);
  ASSERT_EQ(session->Commit(), S_OK);

  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  // An item written before the parent is first looked in is still
  // pending when the parent's children are fetched.
  ASSERT_EQ(session->InsertItem(b, Item{7, 0, 0, 3, 0, "w"}, /*sealed=*/false),
            S_OK);
  KeyId found = kNoKey;
  ASSERT_EQ(session->FindChild(parent, u"a", &found), S_OK);
  EXPECT_EQ(found, a);
  EXPECT_EQ(IdentsOf(session.get(), b), "7,");
  // Items written after the fetch, before and after a look.
  ASSERT_EQ(session->InsertItem(a, Item{2, 0, 0, 3, 0, "x"}, /*sealed=*/false),
            S_OK);
  EXPECT_EQ(IdentsOf(session.get(), a), "1,2,");
  bool deleted = false;
  ASSERT_EQ(session->DeleteItem(a, 1, &deleted), S_OK);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(IdentsOf(session.get(), a), "2,");
  // A new key, and a key deleted after the fetch.
  KeyId c = kNoKey;
  ASSERT_EQ(session->InsertKey(parent, u"c", &c), S_OK);
  ASSERT_EQ(session->FindChild(parent, u"c", &found), S_OK);
  EXPECT_EQ(found, c);
  ASSERT_EQ(session->DeleteSubtree(a, false), S_OK);
  ASSERT_EQ(session->FindChild(parent, u"a", &found), S_OK);
  EXPECT_EQ(found, kNoKey);
  KeyId again = kNoKey;
  ASSERT_EQ(session->InsertKey(parent, u"a", &again), S_OK);
  EXPECT_NE(again, kNoKey);
  EXPECT_EQ(IdentsOf(session.get(), again), "");
  ASSERT_EQ(session->Commit(), S_OK);

  // What the rolled-back transaction looked up is gone with it.
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(session->FindChild(parent, u"b", &found), S_OK);
  EXPECT_EQ(found, b);
  ASSERT_EQ(session->DeleteSubtree(b, false), S_OK);
  session->Rollback();
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(session->FindChild(parent, u"b", &found), S_OK);
  EXPECT_EQ(found, b);
  EXPECT_EQ(IdentsOf(session.get(), b), "7,");
  ASSERT_EQ(session->FindChild(parent, u"c", &found), S_OK);
  EXPECT_EQ(found, c);
  session->Rollback();
}

// An import into an empty store names a key's children before it gives
// their items, and its batches fill up between: every key's row is still
// written once, whole (the root's, which was there, is the one row
// changed), and every row counts what it holds.
TEST(PgSessionTest, EachNewKeysRowIsWrittenOnceWithItsItemsAndCounts) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  std::unique_ptr<StoreSession> session;
  ASSERT_EQ(OpenPgSession(db.uri(), true, &session), S_OK);
  KeyId first = 0, top = kNoKey;
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(session->InsertKey(kRootKey, u"top", &top), S_OK);
  ASSERT_EQ(session->Commit(), S_OK);
  // Each row written from here on is counted by the server.
  ASSERT_EQ(db.Run("CREATE TABLE written(id bigint, op text);"
                   "CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql "
                   "AS $$ BEGIN INSERT INTO written VALUES(NEW.id, TG_OP); "
                   "RETURN NULL; END $$;"
                   "CREATE TRIGGER note AFTER INSERT OR UPDATE ON mbport_keys "
                   "FOR EACH ROW EXECUTE FUNCTION note()"),
            "");

  // 3,001 children of 5 items of 400 bytes: 6 MB, several batches; every
  // third child has no items, and the last has one large value.
  constexpr int kChildren = 3001;
  const std::string value(400, 'v'), large(5000, 'L');
  std::vector<KeyId> children(kChildren);
  KeyId parent = kNoKey;
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(session->InsertKey(top, u"p", &parent), S_OK);
  for (int i = 0; i < kChildren; ++i) {
    const std::string name = "c" + std::to_string(i);
    ASSERT_EQ(
        session->InsertKey(parent, std::u16string(name.begin(), name.end()),
                           &children[static_cast<std::size_t>(i)]),
        S_OK);
  }
  for (int i = 0; i < kChildren; ++i) {
    if (i % 3 == 2) continue;
    for (std::uint32_t ident = 1; ident <= 5; ++ident) {
      ASSERT_EQ(session->InsertItem(
                    children[static_cast<std::size_t>(i)],
                    Item{ident, 0, 0, 3, 0, std::to_string(i) + value},
                    /*sealed=*/false),
                S_OK);
    }
  }
  ASSERT_EQ(session->InsertItem(children.back(), Item{9, 0, 0, 3, 0, large},
                                /*sealed=*/false),
            S_OK);
  ASSERT_EQ(session->Commit(), S_OK);

  std::string written;
  ASSERT_EQ(db.Value("SELECT count(*) FILTER (WHERE op = 'INSERT') || ' ' || "
                     "count(DISTINCT id) FILTER (WHERE op = 'INSERT') || ' ' "
                     "|| string_agg(id::text || op, ',') FILTER (WHERE op = "
                     "'UPDATE') FROM written",
                     &written),
            "");
  EXPECT_EQ(written, std::to_string(kChildren + 1) + " " +
                         std::to_string(kChildren + 1) + " " +
                         std::to_string(top) + "UPDATE");

  ASSERT_EQ(session->BeginSnapshot(), S_OK);
  KeyCounts counts;
  bool kept = false;
  ASSERT_EQ(session->ReadKeyCounts(parent, &counts, &kept), S_OK);
  EXPECT_TRUE(kept);
  EXPECT_EQ(counts.subkeys, static_cast<std::uint64_t>(kChildren));
  EXPECT_EQ(counts.items, 0u);
  ASSERT_EQ(session->ReadKeyCounts(top, &counts, &kept), S_OK);
  EXPECT_EQ(counts.subkeys, 1u);
  std::vector<StoredItem> items;
  for (int i : {0, 1, 2, kChildren - 1}) {
    SCOPED_TRACE(i);
    const KeyId child = children[static_cast<std::size_t>(i)];
    ASSERT_EQ(session->ListItems(child, 0, 256, 1 << 20, &items), S_OK);
    const std::size_t n = i % 3 == 2 ? 0 : i == kChildren - 1 ? 6 : 5;
    ASSERT_EQ(items.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(items[k].row, static_cast<std::int64_t>(k) + 1);
      EXPECT_EQ(items[k].item.value, k < 5 ? std::to_string(i) + value : large);
    }
    ASSERT_EQ(session->ReadKeyCounts(child, &counts, &kept), S_OK);
    EXPECT_EQ(counts.items, n);
    EXPECT_EQ(counts.subkeys, 0u);
  }
  session->Rollback();
}

// A walk over the keys of one listing, and their leaves' items and
// children: once the listing is read, these reads need no statement of
// their own, on the packed layout (the rows came with the listing, which
// said the keys have no children) as on a store of a row per item (the
// first batches of items and children came with it): with the server's
// backends ended after the listing, they still succeed.
TEST(PgSessionTest, AListingsFirstBatchesServeTheWalkWithoutTheServer) {
  for (bool packed : {true, false}) {
    SCOPED_TRACE(packed ? "packed" : "a row per item");
    PgTestDatabase db;
    if (db.uri().empty()) GTEST_SKIP() << db.why_not();
    std::unique_ptr<StoreSession> session;
    ASSERT_EQ(OpenPgSession(db.uri(), true, &session), S_OK);
    if (packed) {
      KeyId first = 0, key = kNoKey;
      ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
      for (const char16_t* name : {u"a", u"b"}) {
        ASSERT_EQ(session->InsertKey(kRootKey, name, &key), S_OK);
        ASSERT_EQ(
            session->InsertItem(
                key,
                Item{1, 0, 0, 3, 0, name == std::u16string(u"a") ? "v" : "w"},
                /*sealed=*/false),
            S_OK);
      }
      ASSERT_EQ(session->Commit(), S_OK);
    } else {
      ASSERT_EQ(db.Run(kRowPerItem), "");
    }
    ASSERT_EQ(session->BeginSnapshot(), S_OK);
    std::vector<ChildKey> keys, children;
    ASSERT_EQ(session->ListChildren(kRootKey, 0, kFirstBatchRows, &keys), S_OK);
    ASSERT_EQ(keys.size(), 2u);
    ASSERT_EQ(db.EndConnections(), "");
    std::string walked;
    std::vector<StoredItem> items;
    for (const ChildKey& key : keys) {
      ASSERT_EQ(session->ListItems(key.id, 0, kFirstBatchRows, kFirstBatchBytes,
                                   &items),
                S_OK);
      ASSERT_EQ(session->ListChildren(key.id, 0, kFirstBatchRows, &children),
                S_OK);
      walked += std::string(key.name.begin(), key.name.end()) + ":";
      for (const StoredItem& row : items) walked += row.item.value;
      walked += std::to_string(children.size()) + ";";
    }
    EXPECT_EQ(walked, "a:v0;b:w0;");
    session->Rollback();
  }
}

// A walk whose read-ahead meets its bound on bytes in the middle of a
// key's children: 30 sibling keys of 3 children each, whose rows hold
// about 30 KiB of items, are more than one query brings. Each listing the
// walk is given is whole, the ones fetched after the bound as the ones
// before it.
TEST(PgSessionTest, AWalkPastTheBytesOfAQueryIsGivenWholeListings) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  std::unique_ptr<StoreSession> session;
  ASSERT_EQ(OpenPgSession(db.uri(), true, &session), S_OK);
  auto name = [](char16_t letter, int n) {
    const std::string digits = std::to_string(n);
    return letter + std::u16string(digits.begin(), digits.end());
  };
  KeyId first = 0, top = kNoKey;
  ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(session->InsertKey(kRootKey, u"t", &top), S_OK);
  for (int p = 0; p < 30; ++p) {
    KeyId parent = kNoKey;
    ASSERT_EQ(session->InsertKey(top, name(u'p', p), &parent), S_OK);
    for (int c = 0; c < 3; ++c) {
      KeyId child = kNoKey;
      ASSERT_EQ(session->InsertKey(parent, name(u'c', c), &child), S_OK);
      for (std::uint32_t id = 1; id <= 30; ++id) {
        ASSERT_EQ(session->InsertItem(
                      child, Item{id, 0, 0, 3, 0, std::string(1000, 'x')},
                      /*sealed=*/false),
                  S_OK);
      }
    }
  }
  ASSERT_EQ(session->Commit(), S_OK);

  ASSERT_EQ(session->BeginSnapshot(), S_OK);
  std::string walked, want;
  std::vector<StoredItem> items;
  // Depth first, as an export: a key's items, its children's names, then
  // each child.
  auto walk = [&](auto& self, KeyId key) -> void {
    std::vector<ChildKey> children;
    ASSERT_EQ(
        session->ListItems(key, 0, kFirstBatchRows, kFirstBatchBytes, &items),
        S_OK);
    walked += std::to_string(items.size()) + "(";
    ASSERT_EQ(session->ListChildren(key, 0, kFirstBatchRows, &children), S_OK);
    for (const ChildKey& child : children) {
      walked += std::string(child.name.begin(), child.name.end()) + ",";
    }
    walked += ")";
    for (const ChildKey& child : children) self(self, child.id);
  };
  walk(walk, top);
  session->Rollback();
  want = "0(";
  for (int p = 0; p < 30; ++p) want += "p" + std::to_string(p) + ",";
  want += ")";
  for (int p = 0; p < 30; ++p) want += "0(c0,c1,c2,)30()30()30()";
  EXPECT_EQ(walked, want);
}

// The object a tool makes on the store at uri (which checks it), or null.
IMSAdminBase* ObjectOn(const std::string& uri) {
  void* out = nullptr;
  if (MetabaseStoreFactory(uri)(IID_IMSAdminBase, &out) < 0) return nullptr;
  return static_cast<IMSAdminBase*>(out);
}

// GetData of path's item id through the master root handle: its value, or
// the status's code.
std::string Get(IMSAdminBase* base, std::u16string_view path,
                std::uint32_t id) {
  unsigned char buffer[64];
  METADATA_RECORD r{id, 0, 0, 0, sizeof buffer, buffer, 0};
  std::uint32_t required = 0;
  const HRESULT s = base->GetData(0, path, &r, &required);
  if (s < 0) return "error " + std::to_string(StatusCode(s));
  return std::string(reinterpret_cast<char*>(buffer), r.dataLen);
}

// Round trips are what a remote server costs. Once the object is made (its
// connection and its check of the store), the read of one item is one
// round trip as the server sees them (a relay between them counts), the
// snapshot's begin and the whole path sent with it, whatever the path's
// depth and whether its key or item is there; another item of the same
// key needs none, and another key one.
TEST(PgSessionTest, AReadOfOneItemIsOneRoundTrip) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  std::unique_ptr<StoreSession> writer;
  ASSERT_EQ(OpenPgSession(db.uri(), true, &writer), S_OK);
  KeyId first = 0, a = kNoKey, key = kNoKey;
  ASSERT_EQ(writer->BeginWrite(1000, &first), S_OK);
  ASSERT_EQ(writer->InsertKey(kRootKey, u"a", &a), S_OK);
  ASSERT_EQ(writer->InsertItem(a, Item{1, 0, 0, 3, 0, "one"}, false), S_OK);
  ASSERT_EQ(writer->InsertItem(a, Item{2, 0, 0, 3, 0, "two"}, false), S_OK);
  key = a;
  for (const char16_t* name : {u"b", u"c", u"d"}) {
    ASSERT_EQ(writer->InsertKey(key, name, &key), S_OK);
  }
  ASSERT_EQ(writer->InsertItem(key, Item{7, 0, 0, 3, 0, "deep"}, false), S_OK);
  // A key whose items take chunk rows and index rows of their own.
  ASSERT_EQ(writer->InsertKey(kRootKey, u"big", &key), S_OK);
  for (std::uint32_t id = 1; id <= 3 * kChunkItems; ++id) {
    ASSERT_EQ(writer->InsertItem(
                  key, Item{id, 0, 0, 3, 0, "v" + std::to_string(id)}, false),
              S_OK);
  }
  ASSERT_EQ(writer->Commit(), S_OK);

  SilentRelay relay("127.0.0.1", db.port());
  ASSERT_NE(relay.port(), 0) << relay.error();
  const std::string password = db.Password();
  ScopedEnv pgpassword("PGPASSWORD",
                       password.empty() ? nullptr : password.c_str());
  struct Read {
    std::u16string path;
    std::uint32_t id;
    std::string value;
    int round_trips;
  };
  const std::string kNotFound = "error " + std::to_string(ERROR_PATH_NOT_FOUND);
  struct Case {
    const char* name;
    std::vector<Read> reads;
  };
  const Case cases[] = {
      {"a key below the root", {{u"/a", 1, "one", 1}, {u"/a", 2, "two", 0}}},
      {"a deeper key", {{u"/a/b/c/d", 7, "deep", 1}, {u"/a", 2, "two", 1}}},
      {"a key that is not there",
       {{u"/a/b/x/d", 7, kNotFound, 1}, {u"/a/b/c/d", 7, "deep", 1}}},
      {"an item that is not there",
       {{u"/a/b/c/d", 8, kNotFound, 1}, {u"/a/b/c/d", 7, "deep", 0}}},
      {"an item in a key's chunk row",
       {{u"/big", 2 * kChunkItems + 5,
         "v" + std::to_string(2 * kChunkItems + 5), 1},
        {u"/big", 1, "v1", 0}}},
      {"an item of a key of chunk rows that is not there",
       {{u"/big", 9 * kChunkItems, kNotFound, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IMSAdminBase* base = ObjectOn(db.UriAtPort(relay.port()));
    ASSERT_NE(base, nullptr);
    for (const Read& read : c.reads) {
      const int before = relay.round_trips();
      EXPECT_EQ(Get(base, read.path, read.id), read.value);
      EXPECT_EQ(relay.round_trips() - before, read.round_trips);
    }
    base->Release();
  }
}

// A snapshot's first statements are written for the layout the connection
// saw last; a store of another one by then (upgraded since, or made again
// by an earlier build) is read as what it is.
TEST(PgSessionTest, AReadFindsTheLayoutItsSnapshotSees) {
  for (bool upgraded : {true, false}) {
    SCOPED_TRACE(upgraded ? "upgraded since" : "an earlier layout since");
    PgTestDatabase db;
    if (db.uri().empty()) GTEST_SKIP() << db.why_not();
    std::unique_ptr<StoreSession> writer;
    ASSERT_EQ(OpenPgSession(db.uri(), true, &writer), S_OK);
    KeyId first = 0, key = kNoKey;
    if (upgraded) {
      ASSERT_EQ(db.Run(kRowPerItem), "");
    } else {
      ASSERT_EQ(writer->BeginWrite(1000, &first), S_OK);
      ASSERT_EQ(writer->InsertKey(kRootKey, u"a", &key), S_OK);
      ASSERT_EQ(writer->InsertItem(key, Item{1, 0, 0, 3, 0, "new"}, false),
                S_OK);
      ASSERT_EQ(writer->Commit(), S_OK);
    }
    IMSAdminBase* base = ObjectOn(db.uri());
    ASSERT_NE(base, nullptr);
    if (upgraded) {
      ASSERT_EQ(writer->BeginWrite(1000, &first), S_OK);
      ASSERT_EQ(writer->InsertKey(kRootKey, u"c", &key), S_OK);
      ASSERT_EQ(writer->Commit(), S_OK);
    } else {
      ASSERT_EQ(db.Run("DROP TABLE mbport_schema, mbport_keys, "
                       "mbport_large_values, mbport_history;" +
                       std::string(kRowPerItem)),
                "");
    }
    EXPECT_EQ(Get(base, u"/a", 1), "v");
    EXPECT_EQ(Get(base, u"/b", 1), "w");
    // A key the upgrade's writer made, without items; or none.
    EXPECT_EQ(Get(base, u"/c", 1),
              "error " + std::to_string(ERROR_PATH_NOT_FOUND));
    char16_t name[METADATA_MAX_NAME_LEN];
    EXPECT_EQ(base->EnumKeys(0, u"/", name, 2),
              upgraded ? S_OK : StatusFromError(ERROR_NO_MORE_ITEMS));
    base->Release();
  }
}

// The index row fetched with a path is outside input like any other: bytes
// that are cut, or an entry naming another key's chunk, are said to be
// damage as a read of the row on its own says, and no statement fails.
TEST(PgSessionTest, AnIndexRowFetchedWithAPathIsCheckedAsAnyRow) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  std::unique_ptr<StoreSession> writer;
  ASSERT_EQ(OpenPgSession(db.uri(), true, &writer), S_OK);
  KeyId first = 0, big = kNoKey, other = kNoKey;
  ASSERT_EQ(writer->BeginWrite(1000, &first), S_OK);
  for (KeyId* key : {&big, &other}) {
    ASSERT_EQ(writer->InsertKey(kRootKey, key == &big ? u"big" : u"other", key),
              S_OK);
    for (std::uint32_t id = 1; id <= 2 * kChunkItems; ++id) {
      ASSERT_EQ(writer->InsertItem(*key, Item{id, 0, 0, 3, 0, "v"}, false),
                S_OK);
    }
  }
  ASSERT_EQ(writer->Commit(), S_OK);
  const std::string big_id = std::to_string(big);
  std::string other_chunk;
  ASSERT_EQ(db.Value("SELECT min(id) FROM mbport_chunks WHERE key = " +
                         std::to_string(other),
                     &other_chunk),
            "");
  const std::string damaged =
      "store " + db.uri() + ": damaged: key #" + big_id + ": ";
  struct Case {
    const char* name;
    std::string sql;
    std::string status;
    std::string reason;
  };
  const Case cases[] = {
      {"cut", "UPDATE mbport_item_index SET data = substring(data FOR 17)",
       "error " + std::to_string(ERROR_FILE_CORRUPT),
       damaged + "its index row of bucket 1 is 17 bytes, not whole entries"},
      {"another key's chunk",
       "UPDATE mbport_item_index x SET data = (SELECT y.data FROM "
       "mbport_item_index y WHERE y.key = " +
           std::to_string(other) + " AND y.bucket = x.bucket)",
       "error " + std::to_string(ERROR_FILE_CORRUPT),
       damaged + "its chunk " + other_chunk + " is missing"},
      {"no entries", "UPDATE mbport_item_index SET data = ''",
       "error " + std::to_string(ERROR_PATH_NOT_FOUND), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(db.Run("BEGIN; CREATE TABLE kept AS SELECT * FROM "
                     "mbport_item_index; " +
                     c.sql + " WHERE key = " + big_id + "; COMMIT"),
              "");
    IMSAdminBase* base = ObjectOn(db.uri());
    ASSERT_NE(base, nullptr);
    ClearErrorDescription();
    EXPECT_EQ(Get(base, u"/big", kChunkItems + 3), c.status);
    EXPECT_EQ(Utf16ToUtf8(TakeErrorDescription()), c.reason);
    base->Release();
    ASSERT_EQ(db.Run("DELETE FROM mbport_item_index; INSERT INTO "
                     "mbport_item_index SELECT * FROM kept; DROP TABLE kept"),
              "");
  }
}

}  // namespace
}  // namespace mb
