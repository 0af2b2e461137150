// The store check: each invariant broken in the rows of the memory engine
// gives its exact lines, a sound tree gives none; the engines scan their
// rows in the order the check relies on; the Admin Base Object hands the
// check out as its second interface.
#include "store/store_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "store/admin_base_object.h"
#include "store/memory/memory_store.h"
#include "store/packed_items.h"
#include "store/pg/pg_session.h"
#include "store/sqlite/sqlite_session.h"
#include "store/store_rules.h"
#include "store/testing/faulty_session.h"
#include "store/testing/test_metabase.h"
#include "tests/pg_test_db.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

// Any of the three server contexts will do: CoCreateInstance gets them all from
// RecordedCheckTest::Check, so the test does not depend on how the class is registered.
constexpr std::uint32_t kContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// Used both ways: as a row to add to a scan and as a copy of a row a scan gave. The defaulted
// comparison lets a whole vector of rows be compared with an expected one.
struct KeyRow {
  KeyId id;
  KeyId parent;
  std::u16string name;
  friend bool operator==(const KeyRow&, const KeyRow&) = default;
};
struct ItemRow {
  KeyId key;
  std::uint32_t identifier;
};

// What the memory engine's tables cannot hold, added to what a session on
// them scans: key rows (a row for the root), item rows (of keys that are
// not there) and lines of a storage check.
struct AddedRows {
  // The rows may be given in any order, since WithAddedRows sorts them in with the engine's. The
  // empty defaults let a case name just the member it needs, as in {.items = {{99, 7}}};
  // designated initializers must keep the order keys, items, storage.
  std::vector<KeyRow> keys{};
  std::vector<ItemRow> items{};
  std::vector<std::string> storage{};
};

// Sorts rows as the scans give them.
bool KeyRowBefore(const KeyRow& a, const KeyRow& b) {
  // Names compare by their stored UTF-16LE bytes, not by code unit, so the order differs from that
  // of std::u16string. The id comes last to put siblings of one name in ascending order, which
  // fixes the order in lines such as "keys 2 and 20". make_tuple is needed because Utf16Le's
  // results are temporaries, which std::tie cannot bind.
  return std::make_tuple(a.parent, Utf16Le(a.name), a.id) <
         std::make_tuple(b.parent, Utf16Le(b.name), b.id);
}

// A session that gives inner's rows and added's, in the scans' order; every
// other call goes to inner.
class WithAddedRows : public StoreSession {
 public:
  // Takes ownership of inner and a copy of the added rows, so the AddedRows a test passes can
  // serve for another check.
  WithAddedRows(std::unique_ptr<StoreSession> inner, AddedRows added)
      : inner_(std::move(inner)), added_(std::move(added)) {}

  // The snapshot is inner's alone. The added rows belong to none: the scans give them whatever
  // inner sees.
  HRESULT BeginSnapshot() override { return inner_->BeginSnapshot(); }
  HRESULT BeginWrite(std::uint32_t timeout_ms, KeyId* first) override {
    return inner_->BeginWrite(timeout_ms, first);
  }
  HRESULT Commit() override { return inner_->Commit(); }
  void Rollback() override { inner_->Rollback(); }
  HRESULT FindChild(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    return inner_->FindChild(parent, name, child);
  }
  HRESULT FindPath(KeyId base, std::span<const std::u16string_view> names,
                   std::optional<std::uint32_t> item,
                   std::vector<KeyId>* ids) override {
    return inner_->FindPath(base, names, item, ids);
  }
  HRESULT InsertKey(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    return inner_->InsertKey(parent, name, child);
  }
  HRESULT DeleteSubtree(KeyId key, bool keep_key) override {
    return inner_->DeleteSubtree(key, keep_key);
  }
  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       std::vector<ChildKey>* out) override {
    return inner_->ListChildren(parent, after, limit, out);
  }
  HRESULT ListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                    std::size_t byte_budget,
                    std::vector<StoredItem>* out) override {
    return inner_->ListItems(key, after_row, limit, byte_budget, out);
  }
  HRESULT FindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                   bool* found) override {
    return inner_->FindItem(key, identifier, item, found);
  }
  HRESULT FindItemAttributes(KeyId key, std::uint32_t identifier,
                             std::uint32_t* attributes, bool* found) override {
    return inner_->FindItemAttributes(key, identifier, attributes, found);
  }
  HRESULT ListItemAttributes(KeyId key, std::size_t limit,
                             std::vector<ItemAttributes>* out,
                             bool* complete) override {
    return inner_->ListItemAttributes(key, limit, out, complete);
  }
  HRESULT MayHoldClearItems(KeyId key, bool* may) override {
    return inner_->MayHoldClearItems(key, may);
  }
  HRESULT ClearItemsSealed(KeyId key) override {
    return inner_->ClearItemsSealed(key);
  }
  HRESULT InsertItem(KeyId key, const Item& item, bool sealed) override {
    return inner_->InsertItem(key, item, sealed);
  }
  HRESULT ReplaceItem(KeyId key, const Item& item, bool sealed) override {
    return inner_->ReplaceItem(key, item, sealed);
  }
  HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                     bool* found) override {
    return inner_->DeleteItem(key, identifier, found);
  }
  HRESULT DeleteAllItems(KeyId key, bool* any) override {
    return inner_->DeleteAllItems(key, any);
  }
  HRESULT ReadKeyCounts(KeyId key, KeyCounts* counts, bool* kept) override {
    return inner_->ReadKeyCounts(key, counts, kept);
  }
  HRESULT RecordRevision(std::string_view changes, std::uint64_t keep,
                         std::uint64_t* revision) override {
    return inner_->RecordRevision(changes, keep, revision);
  }
  HRESULT ReadRevisionSpan(std::uint64_t* newest,
                           std::uint64_t* oldest) override {
    return inner_->ReadRevisionSpan(newest, oldest);
  }
  HRESULT ListRevisions(std::uint64_t after, std::size_t limit,
                        std::vector<RevisionRecord>* out) override {
    return inner_->ListRevisions(after, limit, out);
  }
  HRESULT WaitForCommit(std::uint32_t timeout_ms) override {
    return inner_->WaitForCommit(timeout_ms);
  }

  // Gathers both sets of rows before visiting any, because appending the added ones at the end
  // would part siblings of one name. If inner's scan fails, no row is visited at all. The names
  // are copied, so that sorting and visiting do not depend on how long inner's views stay valid.
  // added_.keys is copied too, not moved: a check may scan the keys a second time to build paths,
  // and must get the same rows.
  HRESULT ScanKeys(const KeyRowVisitor& visit) override {
    std::vector<KeyRow> rows = added_.keys;
    if (HRESULT s = inner_->ScanKeys(
            [&](KeyId id, KeyId parent, std::u16string_view name) {
              rows.push_back({id, parent, std::u16string(name)});
            });
        s < 0) {
      return s;
    }
    // KeyRowBefore looks at all three fields, so rows that tie are equal and an unstable sort
    // still gives one definite order.
    std::sort(rows.begin(), rows.end(), KeyRowBefore);
    for (const KeyRow& row : rows) visit(row.id, row.parent, row.name);
    return S_OK;
  }
  // Merges as ScanKeys does, ordered by key and then identifier through the pair's own comparison.
  // With {99, 7}, {99, 3} and {0, 4} added to the fixture's tree, the visits are (0, 4), (0, 9),
  // (2, 1002), (2, 1015), (5, 1), (99, 3), (99, 7); items with one key and identifier thus come
  // next to each other.
  HRESULT ScanItems(const ItemRowVisitor& visit) override {
    std::vector<std::pair<KeyId, std::uint32_t>> rows;
    for (const ItemRow& row : added_.items) {
      rows.emplace_back(row.key, row.identifier);
    }
    if (HRESULT s = inner_->ScanItems(
            [&](KeyId key, std::uint32_t id) { rows.emplace_back(key, id); });
        s < 0) {
      return s;
    }
    std::stable_sort(rows.begin(), rows.end());
    for (const auto& [key, id] : rows) visit(key, id);
    return S_OK;
  }
  // Damage is told by the lines, not by the status: with lines added, the call still returns S_OK.
  // Such lines also change how the check treats a later scan that fails, from a failure to one
  // more problem. If inner's check fails, the added lines are left out.
  HRESULT CheckStorage(std::vector<std::string>* problems) override {
    if (HRESULT s = inner_->CheckStorage(problems); s < 0) return s;
    problems->insert(problems->end(), added_.storage.begin(),
                     added_.storage.end());
    return S_OK;
  }

 private:
  std::unique_ptr<StoreSession> inner_;
  AddedRows added_;
};

// The value is four bytes long, the size of a DWORD, to agree with its data type. What the bytes
// hold does not matter here, since the scans give identifiers and no values.
Item ItemWith(std::uint32_t identifier) {
  return Item{.identifier = identifier,
              .dataType = DWORD_METADATA,
              .value = std::string(4, '\1')};
}

// Edits of the memory engine's tables, as damage would make them (Damage
// then counts each key's items and children as its rows have them: these
// cases break other rules). A row added so is in no index: only the scans
// see it.
void AddKeyRow(MemoryTables& t, KeyId id, KeyId parent, std::u16string name) {
  // operator[] makes the entry if the id is new. For an id already in the table it would change
  // the parent and the name and leave the items, so cases that add a key use ids the tree does not
  // have.
  MemoryTables::Key& key = t.keys[id];
  key.parent = parent;
  key.name = Utf16Le(name);
}
void AddItemRow(MemoryTables& t, KeyId key, std::uint32_t identifier) {
  // Appends without looking for the identifier, which is how a key comes to hold one twice. The
  // key must be in the table, as at() throws otherwise; items of a key that does not exist have to
  // go through AddedRows.
  AppendPackedItem(ItemWith(identifier), 0, /*sealed=*/false,
                   &t.keys.at(key).data);
}
// Puts the name in without a check of its length or its units, so a case can store one that the
// rules forbid.
void SetName(MemoryTables& t, KeyId id, std::u16string_view name) {
  t.keys.at(id).name = Utf16Le(name);
}
// The new parent need not exist. Descendants name their parent by id, so the whole subtree moves
// along without a change to its own rows.
void SetParent(MemoryTables& t, KeyId id, KeyId parent) {
  t.keys.at(id).parent = parent;
}
// The key's items go with it, as they are packed in its entry. Its children stay and still name
// the erased id: without key 1, keys 2 and 4 have no parent, while key 3 still has key 2.
void EraseKeyRow(MemoryTables& t, KeyId id) { t.keys.erase(id); }
// Sets every key's counts to what its rows hold.
void CountRows(MemoryTables& t) {
  // All counts are cleared in a loop of their own before any child is counted. In a single loop, a
  // child met before its parent would add to a count that is then set back to 0.
  for (auto& [id, key] : t.keys) {
    key.subkeys = 0;
    key.items = 0;
    // Counts entries by walking the packed bytes; the values are not needed, so they are not
    // copied out. An identifier held twice counts as two items.
    PackedItemReader reader(key.data);
    PackedEntry entry;
    while (reader.Next(&entry, /*copy_value=*/false)) ++key.items;
  }
  for (auto& [id, key] : t.keys) {
    // A key whose parent is missing adds to no count, and one that is its own parent adds to its
    // own. The root's entry has id 0 and must not be counted as anyone's child.
    if (auto it = t.keys.find(key.parent); it != t.keys.end() && id != 0) {
      ++it->second.subkeys;
    }
  }
}
// A chain of n keys named "d", ids from first on, the first under parent.
void AddChain(MemoryTables& t, KeyId parent, KeyId first, int n) {
  // Key first + i lies i + 1 levels below parent. Under the root, 128 keys from 100 on end with
  // key 227 at depth 128, the limit. Under /Mail, itself at depth 1, key 227 is already at depth
  // 129.
  for (int i = 0; i < n; ++i) {
    AddKeyRow(t, first + i, i == 0 ? parent : first + i - 1, u"d");
  }
}

// The tree every case starts from, made through the Admin Base Object:
//   /Web (1) /Web/Site1 (2) #1002 #1015, /Web/Site1/Root (3),
//   /Web/Site2 (4), /Mail (5) #1, and the root's item #9.
class StoreCheckTest : public ::testing::Test {
 protected:
  // A failed ASSERT in a helper returns from that helper alone, so the wrapper is needed to stop
  // the fixture from going on with half a tree.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeTree()); }

  // A new store holding the tree.
  void Fresh() {
    // Replacing the store drops the damage of the case before, and the new tree gets the same ids
    // again, so each case's expected lines can name them.
    store_ = std::make_shared<MemoryStore>();
    ASSERT_NO_FATAL_FAILURE(MakeTree());
  }

  // Ids follow creation, and a missing ancestor is created on the way: the first path gives keys
  // 1, 2 and 3, the second 4, the third 5. The expected lines throughout name these ids, so a
  // change to the order of the paths changes them.
  void MakeTree() {
    IMSAdminBase* base = NewObject();
    METADATA_HANDLE h = 0;
    ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 0, &h), S_OK);
    for (auto path : {u"/Web/Site1/Root", u"/Web/Site2", u"/Mail"}) {
      ASSERT_EQ(base->AddKey(h, path), S_OK);
    }
    for (auto [path, id] :
         {std::pair{u"/Web/Site1", 1002u}, std::pair{u"/Web/Site1", 1015u},
          std::pair{u"/Mail", 1u}, std::pair{u"", 9u}}) {
      // A METADATA_RECORD points to its data instead of holding it, so the item is a named local
      // that lives until SetData has returned.
      const Item item = ItemWith(id);
      const METADATA_RECORD record = item.Record();
      ASSERT_EQ(base->SetData(h, path, &record), S_OK);
    }
    ASSERT_EQ(base->CloseKey(h), S_OK);
    base->Release();
  }

  // An Admin Base Object on the memory store.
  IMSAdminBase* NewObject() {
    // The opener reads store_ when a session is opened, so it finds the store the fixture holds by
    // then. It captures this, so the object must not outlive the fixture. The caller owns the one
    // reference and releases it.
    return new AdminBaseObject(
        [this](bool, std::unique_ptr<StoreSession>* session) {
          *session = OpenMemorySession(store_);
          return S_OK;
        });
  }

  // Edits the committed tables.
  void Damage(const std::function<void(MemoryTables&)>& edit) {
    // Edits a copy and commits it, so tables that someone still holds from before stay as they
    // were. The counts are taken after the edit, because stale ones would disagree with the rows,
    // and before the commit, which publishes both together.
    auto tables = std::make_shared<MemoryTables>(*store_->committed());
    edit(*tables);
    CountRows(*tables);
    store_->Commit(tables);
  }

  // Checks the store as a session with added rows (and those faults) sees
  // it.
  [[nodiscard]] HRESULT Check(StoreCheckReport* report,
                              const AddedRows& added = {},
                              std::size_t max_problems = 20) {
    // The faults go outermost: a call made to fail does so as a whole, added rows and lines
    // included. faults_ is passed by address, so what a test arms before calling Check applies to
    // this session.
    std::unique_ptr<StoreSession> session = WithFaults(
        std::make_unique<WithAddedRows>(OpenMemorySession(store_), added),
        &faults_);
    if (HRESULT s = session->BeginSnapshot(); s < 0) return s;
    // CheckStoreRows leaves the snapshot to its caller. Its status is held back until Rollback has
    // ended the snapshot, so a failed check ends it as well.
    const HRESULT s = CheckStoreRows(session.get(), max_problems, report);
    session->Rollback();
    return s;
  }

  // For cases whose check runs to its end with at most 20 problems, the default limit: past that,
  // found would exceed the number of lines and the comparison would fail. The expectations are
  // EXPECTs because an ASSERT cannot be used in a function that returns a value.
  [[nodiscard]] std::vector<std::string> Lines(const AddedRows& added = {}) {
    StoreCheckReport report;
    EXPECT_EQ(Check(&report, added), S_OK);
    EXPECT_EQ(report.found, report.problems.size());
    return report.problems;
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  // Starts with nothing armed, so a test that does not touch it gets the engine's real answers. It
  // is a member so that it outlives the session that points to it.
  EngineFaults faults_;
};

TEST_F(StoreCheckTest, ASoundTreeHasNoProblemAndItsRowsAreCounted) {
  StoreCheckReport report;
  ASSERT_EQ(Check(&report), S_OK);
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_EQ(report.found, 0u);
  // Keys 1 to 5; the root has no row to count. Its item does count, so the four items are #1002,
  // #1015, #1 and #9.
  EXPECT_EQ(report.keys, 5u);
  EXPECT_EQ(report.items, 4u);
}

// Trees at the edge of every rule, each sound.
TEST_F(StoreCheckTest, TreesAtTheLimitsAreSound) {
  struct Case {
    const char* what;
    // May be empty when a case needs nothing but added rows. The loop tests it first, as calling
    // an empty std::function throws.
    std::function<void(MemoryTables&)> damage;
    AddedRows added;
  };
  const Case cases[] = {
      {"a name of 255 units",
       [](MemoryTables& t) {
         // The limit counts code units, not bytes: this name of 255 units takes 510 bytes as
         // stored.
         SetName(t, 2, std::u16string(kMaxKeyNameLen, u'a'));
       },
       {}},
      {"a chain 128 deep",
       [](MemoryTables& t) { AddChain(t, kRootKey, 100, 128); },
       {}},
      {"names that differ in case or by a lone surrogate",
       [](MemoryTables& t) {
         // Names are the same only if they agree unit for unit. There is no case folding, and a
         // surrogate without its pair is a unit like any other, so neither row here repeats Site1.
         AddKeyRow(t, 20, 1, u"site1");
         AddKeyRow(t, 21, 1, u"Site1\xD800");
       },
       {}},
      {"one identifier in two keys",
       [](MemoryTables& t) { AddItemRow(t, 5, 1002); },
       {}},
      {"items of the root", {}, {.items = {{kRootKey, 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    if (c.damage) Damage(c.damage);
    EXPECT_EQ(Lines(c.added), std::vector<std::string>{});
  }
}

// Each invariant broken: the exact lines.
TEST_F(StoreCheckTest, EachBrokenInvariantGivesItsLines) {
  struct Case {
    const char* what;
    std::function<void(MemoryTables&)> damage;
    AddedRows added;
    // The whole report in its order, so a line too many fails the case just as a missing one does.
    std::vector<std::string> lines;
  };
  // Declared before the cases because one of their lambdas captures it by reference.
  const std::u16string long_name(300, u'a');
  const Case cases[] = {
      // Every item's key exists.
      {"items of a key that is not there",
       {},
       {.items = {{99, 7}, {99, 3}, {kRootKey, 4}}},
       {"item #3 of key 99: its key does not exist",
        "item #7 of key 99: its key does not exist"}},
      {"a key deleted without its subtree",
       [](MemoryTables& t) { EraseKeyRow(t, 1); },
       {},
       {"key 2 (?/Site1): its parent 1 does not exist",
        "key 4 (?/Site2): its parent 1 does not exist"}},
      // Every key's parent exists; the root has no row.
      {"a parent that is not there, with a damaged key below",
       [](MemoryTables& t) {
         // Key 2 alone lost its parent. Key 3 still has key 2, so it gets no line about a parent;
         // the missing top shows merely as the "?" in its path.
         SetParent(t, 2, 99);
         AddItemRow(t, 3, 7);
         AddItemRow(t, 3, 7);
       },
       {},
       {"key 2 (?/Site1): its parent 99 does not exist",
        "key 3 (?/Site1/Root): 2 items with the identifier #7"}},
      {"a row for the root",
       {},
       {.keys = {{kRootKey, 5, u"x"}}},
       {"key 0: a row for the root key, which has none"}},
      // No cycle; what hangs below one is not reported again.
      {"a key its own parent",
       [](MemoryTables& t) { SetParent(t, 5, 5); },
       {},
       {"key 5 is its own parent"}},
      {"two keys each the other's parent, with a damaged key among them",
       [](MemoryTables& t) {
         // Key 2 is already a child of key 1, so this closes the loop. Keys 3 and 4 hang below it
         // and get no line. The path of key 2 would never reach the root, so its item line shows
         // the id alone, yet its items are still checked: #1015 was there once and is now there
         // twice.
         SetParent(t, 1, 2);
         AddItemRow(t, 2, 1015);
       },
       {},
       {"keys 1 and 2 form a cycle",
        "key 2: 2 items with the identifier #1015"}},
      {"a cycle of three",
       [](MemoryTables& t) { SetParent(t, 1, 3); },
       {},
       {"keys 1, 3 and 2 form a cycle"}},
      {"a cycle of seven, from its least id",
       [](MemoryTables& t) {
         // Each key's parent is the next id, and key 16 leads back to key 10. The line starts at
         // the least id and follows the parents, names five keys and counts the rest: 7 - 5 = 2
         // more. The same walk gives "1, 3 and 2" in the case before, where key 1 has parent 3 and
         // key 3 has parent 2.
         for (KeyId id = 10; id <= 16; ++id) {
           AddKeyRow(t, id, id == 16 ? 10 : id + 1, u"c");
         }
       },
       {},
       {"keys 10, 11, 12, 13, 14 and 2 more form a cycle"}},
      // Names within their limits.
      {"a name of 300 units",
       [&](MemoryTables& t) { SetName(t, 2, long_name); },
       {},
       {"key 2 under /Web: a name of 300 code units"}},
      {"a name of 256 units",
       [](MemoryTables& t) {
         // One unit over the limit, so a check that allowed 256 would miss it.
         SetName(t, 3, std::u16string(kMaxKeyNameLen + 1, u'r'));
       },
       {},
       {"key 3 under /Web/Site1: a name of 256 code units"}},
      {"an empty name",
       [](MemoryTables& t) { SetName(t, 5, u""); },
       {},
       {"key 5 under /: an empty name"}},
      {"a name with a 0 unit, in the path of a damaged key below",
       [](MemoryTables& t) {
         // The length is given because a string built from the pointer alone would end at the 0
         // unit. The path shows that unit as a backslash and a 0, two characters, so the line
         // itself holds no 0 byte.
         SetName(t, 2, std::u16string(u"Si\0te", 5));
         AddItemRow(t, 3, 7);
         AddItemRow(t, 3, 7);
       },
       {},
       {"key 2 under /Web: a name with a 0 code unit",
        "key 3 (/Web/Si\\0te/Root): 2 items with the identifier #7"}},
      {"a name with a '/'",
       [](MemoryTables& t) { SetName(t, 4, u"a/b"); },
       {},
       {"key 4 under /Web: a name with a '/'"}},
      // No two children of one parent with the same name.
      {"two siblings of one name",
       [](MemoryTables& t) { AddKeyRow(t, 20, 1, u"Site1"); },
       {},
       {"keys 2 and 20 under /Web: the same name Site1"}},
      {"three under the root, one a lone surrogate's",
       [](MemoryTables& t) {
         // A lone surrogate has no UTF-8 form, so the line shows U+FFFD, the bytes EF BF BD, in
         // its place. The three rows are still compared by their units as stored.
         AddKeyRow(t, 20, kRootKey, u"\xD800M");
         AddKeyRow(t, 21, kRootKey, u"\xD800M");
         AddKeyRow(t, 22, kRootKey, u"\xD800M");
       },
       {},
       {"keys 20, 21 and 22 under /: the same name \xEF\xBF\xBDM"}},
      {"seven of one name",
       [](MemoryTables& t) {
         // Seven siblings give a single line, not one for each pair: keys 20 to 24 are named, and
         // 25 and 26 are the 2 more.
         for (KeyId id = 20; id < 27; ++id) AddKeyRow(t, id, 3, u"x");
       },
       {},
       {"keys 20, 21, 22, 23, 24 and 2 more under /Web/Site1/Root: the same "
        "name x"}},
      // No key deeper than the limit: only the first level below it.
      {"a chain 129 deep",
       [](MemoryTables& t) { AddChain(t, kRootKey, 100, 129); },
       {},
       {"key 228 (/d/d/d/.../d/d/d): 129 levels deep, more than 128"}},
      {"a chain reaching 131 deep below /Mail",
       [](MemoryTables& t) { AddChain(t, 5, 100, 130); },
       {},
       {"key 227 (/Mail/d/d/.../d/d/d): 129 levels deep, more than 128"}},
      // No two items of one key with the same identifier.
      {"an identifier twice",
       [](MemoryTables& t) { AddItemRow(t, 2, 1002); },
       {},
       {"key 2 (/Web/Site1): 2 items with the identifier #1002"}},
      {"an identifier three times in the root",
       [](MemoryTables& t) {
         // The tree gives the root #9 once already, so with these two the line says 3. A repeated
         // identifier gets one line with its count.
         AddItemRow(t, kRootKey, 9);
         AddItemRow(t, kRootKey, 9);
       },
       {},
       {"key 0 (/): 3 items with the identifier #9"}},
      // The engine's own findings come first, as it words them.
      {"damaged storage",
       {},
       {.storage = {"page 7: a bad page"}},
       {"page 7: a bad page"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    if (c.damage) Damage(c.damage);
    EXPECT_EQ(Lines(c.added), c.lines);
  }
}

TEST_F(StoreCheckTest, ProblemsComeStorageFirstThenKeysThenItems) {
  // The edits are made in an order other than the report's. The key lines come out by parent, 0, 1
  // and then 42, and the item lines by key, 3 and then 77. Key 5 is shown under its parent because
  // its own name is the problem, while key 4 is shown by its path.
  Damage([](MemoryTables& t) {
    AddItemRow(t, 3, 1);
    AddItemRow(t, 3, 1);
    SetParent(t, 4, 42);
    SetName(t, 5, u"M/il");
    AddKeyRow(t, 20, 1, u"Site1");
  });
  EXPECT_EQ(Lines({.items = {{77, 1}}, .storage = {"bad page"}}),
            (std::vector<std::string>{
                "bad page",
                "key 5 under /: a name with a '/'",
                "keys 2 and 20 under /Web: the same name Site1",
                "key 4 (?/Site2): its parent 42 does not exist",
                "key 3 (/Web/Site1/Root): 2 items with the identifier #1",
                "item #1 of key 77: its key does not exist",
            }));
}

TEST_F(StoreCheckTest, OnlyTheFirstProblemsAreKeptAndAllAreCounted) {
  AddedRows added;
  // Key 99 does not exist, so each of these items is a problem with a line of its own: 25 in all,
  // in the order of the identifiers.
  for (std::uint32_t id = 1; id <= 25; ++id) added.items.push_back({99, id});
  struct Case {
    std::size_t max;
    std::size_t kept;
  };
  // A limit below the number found, a limit of 0 that keeps no line but still counts, and one
  // above it, where just the 25 lines there are come back.
  for (const Case c : {Case{20, 20}, Case{0, 0}, Case{30, 25}}) {
    SCOPED_TRACE(c.max);
    StoreCheckReport report;
    ASSERT_EQ(Check(&report, added, c.max), S_OK);
    EXPECT_EQ(report.found, 25u);
    ASSERT_EQ(report.problems.size(), c.kept);
    // front() and back() have no defined result on an empty vector. The last line kept is #20 for
    // a limit of 20 and #25 for 30, which shows that the first problems are kept and not the
    // latest.
    if (c.kept > 0) {
      EXPECT_EQ(report.problems.front(),
                "item #1 of key 99: its key does not exist");
      EXPECT_EQ(report.problems.back(), "item #" + std::to_string(c.kept) +
                                            " of key 99: its key does not "
                                            "exist");
    }
  }
}

// An engine call that fails ends the check with its status and reason,
// keeping what was found; on storage the engine found damaged, rows that
// cannot be read are one more problem instead.
TEST_F(StoreCheckTest, EngineFailuresEndTheCheckOrAreAProblemOnDamage) {
  // An empty name is a problem whose line shows the parent's path. That makes the check go back
  // for names, which the cases below can then make fail.
  Damage([](MemoryTables& t) { SetName(t, 3, u""); });
  const HRESULT injected = StatusFromError(ERROR_NOT_ENOUGH_MEMORY);
  struct Case {
    const char* what;
    EngineOp op;
    // Counted from 1 for each kind of call. The first key scan reads the rows and the second the
    // names that the shown lines need. The last case arms a third, which the check never makes, so
    // nothing fails there.
    int nth;
    std::vector<std::string> storage;
    HRESULT status;
    std::vector<std::string> lines;
  };
  // The wording of key 3's line tells how far the check got: "under /Web/Site1" once the names
  // were read, "under key 2" if they were not. On damaged storage a failed first key scan or item
  // scan adds a line, but a failure to read the names adds none; the lines just fall back to ids.
  const Case cases[] = {
      {"the storage check", EngineOp::kCheckStorage, 1, {}, injected, {}},
      {"the key scan", EngineOp::kScanKeys, 1, {}, injected, {}},
      {"the item scan: no path is shown",
       EngineOp::kScanItems,
       1,
       {},
       injected,
       {"key 3 under key 2: an empty name"}},
      {"reading the names shown: no path is shown",
       EngineOp::kScanKeys,
       2,
       {},
       injected,
       {"key 3 under key 2: an empty name"}},
      {"the key scan on damaged storage",
       EngineOp::kScanKeys,
       1,
       {"bad page"},
       S_OK,
       {"bad page", "the keys cannot all be read: the engine says no"}},
      {"the item scan on damaged storage",
       EngineOp::kScanItems,
       1,
       {"bad page"},
       S_OK,
       {"bad page", "key 3 under /Web/Site1: an empty name",
        "the items cannot all be read: the engine says no"}},
      {"reading the names shown on damaged storage",
       EngineOp::kScanKeys,
       2,
       {"bad page"},
       S_OK,
       {"bad page", "key 3 under key 2: an empty name"}},
      {"no failure",
       EngineOp::kScanKeys,
       3,
       {},
       S_OK,
       {"key 3 under /Web/Site1: an empty name"}},
  };
  // The check does not change the store, so the one damaged tree serves all the cases. The faults
  // do need a new start each time, or calls counted and failures armed for one case would reach
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    faults_ = EngineFaults();
    faults_.Fail(c.op, c.nth, injected, u"the engine says no");
    StoreCheckReport report;
    EXPECT_EQ(Check(&report, {.storage = c.storage}), c.status);
    // A failure that was turned into a problem line must leave no reason behind on the thread, as
    // the check itself then succeeds.
    EXPECT_EQ(TakeErrorDescription(),
              c.status < 0 ? u"the engine says no" : u"");
    EXPECT_EQ(report.problems, c.lines);
  }
}

// QueryInterface answers the check and counts its reference; the check
// sees a snapshot of its own.
TEST_F(StoreCheckTest, TheObjectGivesItsCheckAsASecondInterface) {
  IMSAdminBase* base = NewObject();
  char16_t name[METADATA_MAX_NAME_LEN];
  // Makes the object take its snapshot before the damage below. Had the check used that one, it
  // would count 5 keys and miss the second Site1.
  ASSERT_EQ(base->EnumKeys(0, u"/Web", name, 0), S_OK);  // its snapshot
  void* out = nullptr;
  ASSERT_EQ(base->QueryInterface(IID_IMetabaseStoreCheck, &out), S_OK);
  auto* check = static_cast<IMetabaseStoreCheck*>(out);
  void* unknown_of_check = nullptr;
  void* unknown_of_base = nullptr;
  // COM's rule of identity: asked for IUnknown, both interfaces of one object must give the same
  // pointer. The raw pointers are compared, without a cast that could adjust them.
  ASSERT_EQ(check->QueryInterface(IID_IUnknown, &unknown_of_check), S_OK);
  ASSERT_EQ(base->QueryInterface(IID_IUnknown, &unknown_of_base), S_OK);
  EXPECT_EQ(unknown_of_check, unknown_of_base);
  EXPECT_EQ(unknown_of_check, static_cast<void*>(base));
  // Both queries added a reference. They are given back here so that the counts further down are
  // exact: 1 once base is released, 0 after the check is.
  static_cast<IUnknown*>(unknown_of_check)->Release();
  static_cast<IUnknown*>(unknown_of_base)->Release();
  // Starts out non-null, so the test can see that a refused query sets it to null.
  void* none = &out;
  EXPECT_EQ(base->QueryInterface(CLSID_MSAdminBase, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // The check holds a reference of its own.
  EXPECT_EQ(base->Release(), 1u);

  // It checks a snapshot taken when it runs, not the object's.
  Damage([](MemoryTables& t) { AddKeyRow(t, 20, 1, u"Site1"); });
  StoreCheckReport report;
  // A line already in the report must be gone afterwards: CheckStore replaces what it is given and
  // does not add to it.
  report.problems = {"left from before"};
  ASSERT_EQ(check->CheckStore(20, &report), S_OK);
  EXPECT_EQ(report.problems,
            std::vector<std::string>{"keys 2 and 20 under /Web: the same name "
                                     "Site1"});
  // The tree's five keys and the one added after the object took its snapshot.
  EXPECT_EQ(report.keys, 6u);
  EXPECT_EQ(check->CheckStore(20, nullptr), E_POINTER);
  EXPECT_EQ(check->Release(), 0u);
}

// Each engine scans its rows in the order the check relies on (siblings of
// one name together) and finds nothing wrong in its storage of a sound
// tree; on PostgreSQL the scans read more than one page of rows.
class EngineScanTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  // Sets open_ to an opener for one engine. Each call must reach the same store, because the test
  // writes through an object and then scans through a session it opens itself.
  void SetUp() override {
    switch (GetParam()) {
      case TestEngine::kMemory:
        // The closure owns the store, which therefore lives as long as open_ or a copy of it.
        open_ = [store = std::make_shared<MemoryStore>()](
                    bool, std::unique_ptr<StoreSession>* out) {
          *out = OpenMemorySession(store);
          return S_OK;
        };
        break;
      case TestEngine::kSqlite:
        open_ = [path = dir_.File("m.db")](bool write,
                                           std::unique_ptr<StoreSession>* out) {
          return OpenSqliteSession(path, write, out);
        };
        break;
      case TestEngine::kPostgres:
        pg_ = std::make_unique<PgTestDatabase>();
        // Without a database the test is skipped, not failed. GTEST_SKIP also returns from SetUp,
        // so open_ stays empty and the test body does not run.
        if (pg_->uri().empty()) GTEST_SKIP() << pg_->why_not();
        open_ = [uri = pg_->uri()](bool write,
                                   std::unique_ptr<StoreSession>* out) {
          return OpenPgSession(uri, write, out);
        };
        break;
    }
  }

  // Declared first and so destroyed last, after the opener and the database.
  TempDir dir_;
  std::unique_ptr<PgTestDatabase> pg_;
  AdminBaseObject::SessionOpener open_;
};

TEST_P(EngineScanTest, EnginesScanInTheCheckersOrder) {
  constexpr int kWide = 10050;  // more than a page of PostgreSQL's scan
  IMSAdminBase* base = new AdminBaseObject(open_);
  METADATA_HANDLE h = 0;
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  // Created in this order: ids 1 to 6.
  for (auto path : {u"/O/b", u"/O/a", u"/O/\u0100", u"/O/\u00FF", u"/O/ab"}) {
    ASSERT_EQ(base->AddKey(h, path), S_OK);
  }
  // Set out of order, so the expected 1, 3, 5 cannot come from the order of insertion.
  for (std::uint32_t id : {5u, 1u, 3u}) {
    const Item item = ItemWith(id);
    const METADATA_RECORD record = item.Record();
    ASSERT_EQ(base->SetData(h, u"/O", &record), S_OK);
  }
  // The names run from 10050 down to 1, so key 8 is "10050" and key 10057 is "1". An engine that
  // gave its rows by id would fail the test of the order.
  for (int i = 0; i < kWide; ++i) {
    ASSERT_EQ(base->AddKey(h, u"/W/" + U16(std::to_string(kWide - i))), S_OK);
  }
  ASSERT_EQ(base->CloseKey(h), S_OK);

  std::unique_ptr<StoreSession> session;
  ASSERT_EQ(open_(false, &session), S_OK);
  // One snapshot serves the direct scans and the check, so the counts in the report can be
  // compared with the rows gathered here.
  ASSERT_EQ(session->BeginSnapshot(), S_OK);
  std::vector<KeyRow> keys;
  ASSERT_EQ(
      session->ScanKeys([&](KeyId id, KeyId parent, std::u16string_view name) {
        keys.push_back({id, parent, std::u16string(name)});
      }),
      S_OK);
  std::vector<std::pair<KeyId, std::uint32_t>> items;
  ASSERT_EQ(session->ScanItems([&](KeyId key, std::uint32_t id) {
    items.emplace_back(key, id);
  }),
            S_OK);
  std::vector<std::string> problems;
  ASSERT_EQ(session->CheckStorage(&problems), S_OK);
  StoreCheckReport report;
  ASSERT_EQ(CheckStoreRows(session.get(), 20, &report), S_OK);
  session->Rollback();
  base->Release();

  // By parent, then the name's UTF-16LE bytes: U+0100 is 00 01, "a" 61 00,
  // U+00FF ff 00.
  ASSERT_EQ(keys.size(), 7u + kWide);
  // The two children of the root come first, then the five of key 1; the many children of key 7
  // follow. A name sorts before a longer one that it begins, so "a" precedes "ab". The size
  // asserted above is what makes taking seven rows valid.
  EXPECT_EQ(std::vector<KeyRow>(keys.begin(), keys.begin() + 7),
            (std::vector<KeyRow>{{1, 0, u"O"},
                                 {7, 0, u"W"},
                                 {4, 1, u"\u0100"},
                                 {3, 1, u"a"},
                                 {6, 1, u"ab"},
                                 {2, 1, u"b"},
                                 {5, 1, u"\u00FF"}}));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), KeyRowBefore));
  // The number of rows alone would not show a page boundary that skips one row and repeats
  // another. With 10057 rows, no id twice and 10057 as the greatest, each id from 1 on is there
  // exactly once.
  std::vector<KeyId> ids;
  for (const KeyRow& row : keys) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.back(), static_cast<KeyId>(7 + kWide));
  EXPECT_EQ(items, (std::vector<std::pair<KeyId, std::uint32_t>>{
                       {1, 1}, {1, 3}, {1, 5}}));
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_EQ(report.keys, 7u + kWide);
  EXPECT_EQ(report.items, 3u);
}

// The engine's name becomes part of the test's name, so googletest needs it to be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, EngineScanTest,
                         ::testing::ValuesIn(kTestEngines),
                         [](const auto& info) {
                           return std::string(TestEngineName(info.param));
                         });

// Through the tests' metabase, as a tool reaches it: the recording wrapper
// hands out the check too, records its call and can fail it or its engine
// calls.
class RecordedCheckTest : public ::testing::Test {
 protected:
  // Tests for success, not for S_OK: CoInitialize returns S_FALSE, which is 1, when the thread is
  // already initialized, and that call too needs its CoUninitialize.
  void SetUp() override { ASSERT_GE(CoInitialize(nullptr), 0); }
  void TearDown() override { CoUninitialize(); }

  // A connection's check interface; the connection itself is released.
  IMetabaseStoreCheck* Check() {
    void* out = nullptr;
    if (CoCreateInstance(CLSID_MSAdminBase, nullptr, kContext, IID_IMSAdminBase,
                         &out) < 0) {
      return nullptr;
    }
    auto* base = static_cast<IMSAdminBase*>(out);
    void* check = nullptr;
    const HRESULT s = base->QueryInterface(IID_IMetabaseStoreCheck, &check);
    // The check holds a reference of its own, so the connection stays open until the caller
    // releases the check. If the query failed, this was the last reference and nothing is left
    // behind.
    base->Release();
    return s == S_OK ? static_cast<IMetabaseStoreCheck*>(check) : nullptr;
  }

  TestMetabase metabase_;
};

TEST_F(RecordedCheckTest, TheWrapperHandsOutRecordsAndFailsTheCheck) {
  metabase_.AddKeyDirect(u"/A/B");
  // Error 8 as an HRESULT of the Win32 facility is 0x80070008, the status in the recorded lines.
  const HRESULT injected = StatusFromError(ERROR_NOT_ENOUGH_MEMORY);
  // The two faults meet different calls. The first CheckStore gets through to the engine and fails
  // at its item scan; the second is failed by the wrapper; by the third both are used up.
  metabase_.FailCall(AdminOp::kCheckStore, 2, injected);
  metabase_.FailEngineCall(EngineOp::kScanItems, 1, injected, u"no items");
  IMetabaseStoreCheck* check = Check();
  ASSERT_NE(check, nullptr);
  StoreCheckReport report;
  EXPECT_EQ(check->CheckStore(5, &report), injected);  // its engine call
  EXPECT_EQ(TakeErrorDescription(), u"no items");
  EXPECT_EQ(check->CheckStore(5, &report), injected);  // the call itself
  EXPECT_EQ(check->CheckStore(5, &report), S_OK);
  // The failed first call had already scanned the keys into this same report. Still 2, for /A and
  // /A/B, the count shows that each run starts anew.
  EXPECT_EQ(report.found, 0u);
  EXPECT_EQ(report.keys, 2u);
  EXPECT_EQ(check->Release(), 0u);
  // Zero only after the check's release, since that held the last reference to the connection.
  EXPECT_EQ(metabase_.open_connections(), 0);
  // A failed check is recorded with its status like any other. The Release inside Check() is not
  // among the lines; the one shown is the last, which closed the connection.
  EXPECT_EQ(metabase_.CallLines(),
            (std::vector<std::string>{
                "CheckStore(5) = 0x80070008", "CheckStore(5) = 0x80070008",
                "CheckStore(5) = 0x00000000", "Release() = 0x00000000"}));
}

}  // namespace
}  // namespace mb
