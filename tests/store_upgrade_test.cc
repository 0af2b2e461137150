// A store that the previous layout (a row per item) wrote, as a user meets
// it after installing this build: it is read as before, its first write or
// mbctl upgrade converts it whole, and a conversion killed at any moment
// leaves the earlier store as it was.
//
// The fixture was written by the previous build: tests/testdata's
// version2_store.sql is the sqlite3 dump of its store, version2_root.dat
// that build's export of the root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/little_endian.h"
#include "tests/program_test.h"
#include "tests/store_upgrade_checks.h"

namespace mb {
namespace {

class StoreUpgradeTest : public StoreUpgradeChecks {
 protected:
  // Runs sql on file with the sqlite3 tool; its output.
  std::string Sqlite(const std::string& sql, const std::string& file = "") {
    const ProcessResult r = RunProcess(
        "/usr/bin/sqlite3", {"sqlite3", file.empty() ? db_ : file, sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Makes db_ the store of layout fixture_ an earlier build wrote (with
  // big_, the one with a key of 700 items).
  void LoadFixture() override {
    const std::string version = std::to_string(fixture_);
    const ProcessResult r =
        Shell("sqlite3 \"" + db_ + "\" < \"" + kUpgradeTestData + "/version" +
              version + (big_ ? "_big" : "") + "_store.sql\"");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(Sqlite("PRAGMA user_version"), version + "\n");
  }

  // The version, whether the table of a row per item is there, whether
  // the history's records have identities, and whether the table of chunks
  // is there.
  std::string Layout() override {
    return Sqlite("PRAGMA user_version") +
           Sqlite("SELECT count(*) FROM sqlite_schema WHERE name = 'items'") +
           Sqlite(
               "SELECT count(*) FROM pragma_table_info('history') "
               "WHERE name = 'identity'") +
           Sqlite("SELECT count(*) FROM sqlite_schema WHERE name = 'chunks'");
  }

  int fixture_ = 2;
  bool big_ = false;
};

constexpr char kEarlierLayout[] = "2\n1\n0\n0\n";
constexpr char kLayout3[] = "3\n0\n0\n0\n";
constexpr char kLayout4[] = "4\n0\n1\n0\n";
constexpr char kThisLayout[] = "5\n0\n1\n1\n";

TEST_F(StoreUpgradeTest, AnEarlierStoreIsReadAsBeforeAndConvertedWhole) {
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  ASSERT_NO_FATAL_FAILURE(
      ReadAsBeforeAndUpgraded(kEarlierLayout, kThisLayout, "18\n"));
  EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok\n");
  // Of /Web/Site1's values of 3,000, 1,024 and 1,025 bytes, those above
  // 1,024 bytes have rows of their own.
  EXPECT_EQ(Sqlite("SELECT key, length(value) FROM large_values ORDER BY id"),
            "2|3000\n2|1025\n");
}

TEST_F(StoreUpgradeTest, TheFirstWriteConvertsTheStoreInItsTransaction) {
  ConvertedByTheFirstWrite(kEarlierLayout, kThisLayout, "19\n");
  // The records from before have no identity; the first write's has one.
  EXPECT_EQ(Sqlite("SELECT count(*), min(revision), max(revision) FROM "
                   "history WHERE identity = 0"),
            "18|1|18\n");
  EXPECT_EQ(Sqlite("SELECT revision FROM history WHERE identity > 0"),
            "19\n20\n21\n");
}

// A store of layout 3 (packed rows) gets its history's identities, in the
// transaction that finds it: the records it has get none (0).
TEST_F(StoreUpgradeTest, ALayout3StoreGetsIdentitiesForItsHistory) {
  fixture_ = 3;
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  ASSERT_NO_FATAL_FAILURE(
      ReadAsBeforeAndUpgraded(kLayout3, kThisLayout, "18\n"));
  EXPECT_EQ(Sqlite("SELECT count(*) FROM history WHERE identity = 0"), "18\n");
  EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok\n");
  // The same store again, converted by its first write.
  ASSERT_EQ(std::remove(db_.c_str()), 0);
  ConvertedByTheFirstWrite(kLayout3, kThisLayout, "19\n");
  EXPECT_EQ(Sqlite("SELECT revision FROM history WHERE identity > 0"),
            "19\n20\n21\n");
}

// A store of layout 4 gets the tables of chunks, in the transaction that
// finds it; a key that fits its row keeps it as it was.
TEST_F(StoreUpgradeTest, ALayout4StoreGetsChunks) {
  fixture_ = 4;
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  const std::string rows = Sqlite("SELECT id, items, data FROM keys");
  ASSERT_NO_FATAL_FAILURE(
      ReadAsBeforeAndUpgraded(kLayout4, kThisLayout, "18\n"));
  EXPECT_EQ(Sqlite("SELECT id, items, data FROM keys"), rows);
  EXPECT_EQ(Sqlite("SELECT count(*) FROM chunks"), "0\n");
  EXPECT_EQ(Sqlite("SELECT count(*) FROM item_index"), "0\n");
  EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok\n");
  ASSERT_EQ(std::remove(db_.c_str()), 0);
  ConvertedByTheFirstWrite(kLayout4, kThisLayout, "19\n");
}

// A key of layout 4 whose row holds more than a chunk is split: its row
// keeps the first 256 items, chunk rows the rest, in their order, with an
// index row for each 256 identifiers; every item reads, is replaced in its
// place and is deleted as before.
TEST_F(StoreUpgradeTest, ALayout4KeyLargerThanAChunkIsSplitInOrder) {
  fixture_ = 4;
  big_ = true;
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  const std::string exported = Export("/");
  const std::string listed = Mbctl({"get", "/Big"}).out;
  MbctlOk({"upgrade"});
  EXPECT_EQ(Layout(), kThisLayout);
  EXPECT_EQ(Export("/"), exported);
  EXPECT_EQ(Mbctl({"get", "/Big"}).out, listed);
  EXPECT_EQ(Sqlite("SELECT items FROM keys WHERE id = 8"), "700\n");
  EXPECT_EQ(Sqlite("SELECT key, items FROM chunks ORDER BY id"),
            "8|256\n8|188\n");
  EXPECT_EQ(Sqlite("SELECT key, bucket, length(data) FROM item_index ORDER BY "
                   "bucket"),
            "8|0|" + std::to_string(255 * 12) + "\n8|1|" +
                std::to_string(256 * 12) + "\n8|2|" + std::to_string(189 * 12) +
                "\n");
  EXPECT_EQ(Mbctl({"check"}).out,
            "store " + db_ + " is sound: 8 keys, 709 items\n");
  EXPECT_EQ(
      Mbctl({"get", "/Big", "600"}).out,
      "#600 binary attributes=0 user-type=0 " +
          [] {
            std::string shown;
            for (int i = 0; i < 32; ++i) shown += "58";
            return shown;
          }() +
          "... (2000 bytes)\n");
  // Item 300 (the second chunk) replaced keeps its place; 701 goes last.
  MbctlOk({"set", "/Big", "300", "string", "replaced"});
  MbctlOk({"set", "/Big", "701", "dword", "7"});
  MbctlOk({"unset", "/Big", "1"});
  std::string expected = listed;
  expected.erase(0, expected.find('\n') + 1);
  const std::string old300 = "#300 binary attributes=0 user-type=0 " + [] {
    std::string shown;
    for (int i = 0; i < 32; ++i) shown += "2c";
    return shown;
  }() + "... (2000 bytes)\n";
  ASSERT_NE(expected.find(old300), std::string::npos);
  expected.replace(expected.find(old300), old300.size(),
                   "#300 string attributes=0 user-type=0 \"replaced\"\n");
  expected += "#701 dword attributes=0 user-type=0 7\n";
  EXPECT_EQ(Mbctl({"get", "/Big"}).out, expected);
  EXPECT_EQ(Mbctl({"check"}).out,
            "store " + db_ + " is sound: 8 keys, 709 items\n");
}

// A secure value that build kept in the clear in a key split by the
// conversion: the write that converts the store and first writes the key
// seals it, though the writer does not list a key of so many items.
TEST_F(StoreUpgradeTest, AClearValueOfASplitKeyIsSealedByItsFirstWrite) {
  fixture_ = 4;
  big_ = true;
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  // Item #1 of /Big (key 8), its row's first entry, made secure.
  Sqlite(
      "UPDATE keys SET data = CAST(substr(data, 1, 8) || x'05000000' || "
      "substr(data, 13) AS BLOB) WHERE id = 8");
  const std::string site1 =
      "warning: item #6000 of /Web/Site1 is kept in the clear, as an "
      "earlier build kept it: mbctl upgrade seals it\n";
  EXPECT_EQ(Mbctl({"check"}).out,
            site1 +
                "warning: item #1 of /Big is kept in the clear, as an earlier "
                "build kept it: mbctl upgrade seals it\nstore " +
                db_ + " is sound: 8 keys, 709 items; 2 warnings\n");
  const std::string item1 = Mbctl({"get", "/Big", "1"}).out;
  MbctlOk({"set", "/Big", "5", "dword", "5"});
  EXPECT_EQ(Layout(), kThisLayout);
  EXPECT_EQ(Mbctl({"check"}).out, site1 + "store " + db_ +
                                      " is sound: 8 keys, 709 items; 1 "
                                      "warning\n");
  EXPECT_EQ(Mbctl({"get", "/Big", "1"}).out, item1);
}

// The step from layout 4 of a store with a key to split, killed anywhere:
// the store is of layout 4 or 5, whole, never anything between.
TEST_F(StoreUpgradeTest, AKilledSplitFromLayout4LeavesTheStoreWhole) {
  fixture_ = 4;
  big_ = true;
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  const std::string pristine = ReadFileOrDie(db_);
  const std::string exported = Export("/");
  KilledUpgradesLeaveOneLayout([&] { PutBack(pristine); }, kLayout4,
                               kThisLayout, exported, 9);
}

// The UTF-16LE bytes of ASCII text, as an SQL blob literal.
std::string NameBlob(const std::string& ascii) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex = "x'";
  for (unsigned char c : ascii)
    hex += {kDigits[c >> 4], kDigits[c & 15], '0', '0'};
  return hex + "'";
}

TEST_F(StoreUpgradeTest, AKilledConversionLeavesTheEarlierStoreWhole) {
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  // /Big (id 100) with 200 keys of 40 items, one of them large: enough
  // rows for the conversion to write the store in many pieces.
  std::string sql =
      "BEGIN; INSERT INTO keys VALUES(100, 0, " + NameBlob("Big") + ");";
  for (int k = 1; k <= 200; ++k) {
    sql += "INSERT INTO keys VALUES(" + std::to_string(100 + k) + ", 100, " +
           NameBlob("k" + std::to_string(k)) + ");";
  }
  sql +=
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 40) INSERT INTO items(key, ident, attributes, user_type, "
      "data_type, data_tag, value) SELECT keys.id, n.i, 0, 0, 3, 0, "
      "CASE n.i WHEN 40 THEN randomblob(2000) ELSE randomblob(30) END "
      "FROM keys, n WHERE keys.parent = 100 ORDER BY keys.id, n.i; COMMIT;";
  const std::string script = dir_.File("big.sql");
  WriteFileOrDie(script, sql);
  ASSERT_EQ(Shell("sqlite3 \"" + db_ + "\" < \"" + script + "\"").exit_code, 0);
  const std::string pristine = ReadFileOrDie(db_);
  const std::string exported = Export("/");
  ASSERT_GT(exported.size(), 200u * 40u * 60u);

  // Killed at points spread over its calls, the conversion has left the
  // earlier store or converted it, never anything between.
  KilledUpgradesLeaveOneLayout([&] { PutBack(pristine); }, kEarlierLayout,
                               kThisLayout, exported, 9);
}

// The step from layout 3, killed anywhere: the store is of layout 3 or 5,
// whole, never anything between.
TEST_F(StoreUpgradeTest, AKilledStepFromLayout3LeavesTheStoreWhole) {
  fixture_ = 3;
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  const std::string pristine = ReadFileOrDie(db_);
  const std::string exported = Export("/");
  KilledUpgradesLeaveOneLayout([&] { PutBack(pristine); }, kLayout3,
                               kThisLayout, exported, 9);
}

// Numbers the packed layout cannot carry exactly, and a key's row where the
// root's will go: the earlier store is refused as damaged, by its readers
// as by the conversion, which leaves it whole instead of cutting them.
TEST_F(StoreUpgradeTest, FieldsTheLayoutCannotCarryAreRefusedNotCut) {
  struct Case {
    const char* what;
    std::string sql;
    std::vector<std::string> read;    // mbctl's arguments
    std::string reason;               // after "store <the store>"
    std::string upgrade_reason = "";  // when it is another
  };
  const Case cases[] = {
      {"an identifier of 2^32 + 1002",
       "UPDATE items SET ident = 4294968298 WHERE id = 2",
       {"tree", "/Web/Site1"},
       ": damaged: key #2: item row 2 holds an identifier of 4294968298, "
       "which 32 bits cannot carry"},
      {"attributes of 2^32 + 4",
       "UPDATE items SET attributes = 4294967300 WHERE id = 3",
       {"tree", "/Web/Site1"},
       ": damaged: key #2: item row 3 holds attributes of 4294967300, which "
       "32 bits cannot carry"},
      {"a key's row with the root's id",
       "UPDATE keys SET id = 0 WHERE id = 7",
       {"ls", "/Web/Site4"},
       ": damaged: key #1: the root's row is named as its child",
       ": damaged: a key's row has id 0, the root's; the store cannot be "
       "upgraded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(db_.c_str());
    ASSERT_NO_FATAL_FAILURE(LoadFixture());
    Sqlite(c.sql);
    const std::string store = "store " + db_;
    const ProcessResult read = Mbctl(c.read);
    EXPECT_EQ(read.exit_code, 1);
    EXPECT_TRUE(read.err.ends_with(store + c.reason + "\n")) << read.err;
    const ProcessResult upgrade = Mbctl({"upgrade"});
    EXPECT_EQ(upgrade.exit_code, 1);
    EXPECT_EQ(upgrade.err,
              "mbctl: upgrade failed (opening the metabase for writing failed "
              "(The file or directory is corrupted and unreadable.); " +
                  store +
                  (c.upgrade_reason.empty() ? c.reason : c.upgrade_reason) +
                  ")\n");
    EXPECT_EQ(Layout(), kEarlierLayout);
  }
}

}  // namespace
}  // namespace mb
