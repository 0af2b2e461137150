// A store on PostgreSQL that the previous layout (a row per item) wrote, as
// a user meets it after installing this build: it is read as before, its
// first write or mbctl upgrade converts it whole, in one transaction, and
// a conversion that fails or is killed leaves the earlier store as it was.
//
// The fixture was written by the previous build: tests/testdata's
// version2_pg_store.sql is the dump of its database, and that build's
// export of it is version2_root.dat, as the SQLite fixture's is.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "store/pg/pg_session.h"
#include "store/row_engine.h"
#include "tests/pg_test_db.h"
#include "tests/program_test.h"
#include "tests/store_upgrade_checks.h"

namespace mb {
namespace {

// The schema version, whether the table of a row per item is there,
// whether the history's records have identities, and whether the table of
// chunks is there.
constexpr char kEarlierLayout[] = "2 items, no identities, no chunks";
constexpr char kLayout3[] = "3 no items, no identities, no chunks";
constexpr char kLayout4[] = "4 no items, identities, no chunks";
constexpr char kThisLayout[] = "5 no items, identities, chunks";

class PgStoreUpgradeTest : public StoreUpgradeChecks {
 protected:
  void SetUp() override {
    if (pg_->uri().empty()) GTEST_SKIP() << pg_->why_not();
    db_ = pg_->uri();
  }

  // The first value of sql's result on the test database, or the error.
  std::string Value(const std::string& sql) {
    std::string value;
    if (std::string e = pg_->Value(sql, &value); !e.empty()) return e;
    return value;
  }

  // Makes the database the store of layout fixture_ an earlier build
  // wrote.
  void LoadFixture() override {
    ASSERT_EQ(pg_->Run(ReadFileOrDie(kUpgradeTestData + "/version" +
                                     std::to_string(fixture_) +
                                     (big_ ? "_big" : "") + "_pg_store.sql")),
              "");
    ASSERT_EQ(Layout(), fixture_ == 2   ? kEarlierLayout
                        : fixture_ == 3 ? kLayout3
                                        : kLayout4);
  }

  std::string Layout() override {
    return Value(
        "SELECT version || CASE WHEN to_regclass('mbport_items') IS NULL "
        "THEN ' no items' ELSE ' items' END || CASE WHEN EXISTS (SELECT 1 "
        "FROM information_schema.columns WHERE table_name = "
        "'mbport_history' AND column_name = 'identity') THEN ', identities' "
        "ELSE ', no identities' END || CASE WHEN to_regclass('mbport_chunks') "
        "IS NULL THEN ', no chunks' ELSE ', chunks' END FROM mbport_schema");
  }

  int fixture_ = 2;
  bool big_ = false;  // the fixture with a key of 700 items

  // Every row of the earlier layout's tables, and their columns: what a
  // conversion that did not commit must leave as it was.
  std::string EarlierTables() {
    return Value(
        "SELECT (SELECT string_agg(column_name::text, ',' ORDER BY "
        "table_name, ordinal_position) FROM information_schema.columns "
        "WHERE table_name LIKE 'mbport%') || ' ' || "
        "(SELECT md5(string_agg(k::text, ',' ORDER BY id)) FROM mbport_keys "
        "k) || ' ' || (SELECT md5(string_agg(i::text, ',' ORDER BY id)) FROM "
        "mbport_items i) || ' ' || (SELECT string_agg(revision::text, ',' "
        "ORDER BY revision) FROM mbport_history)");
  }

  // A database of its own, for each attempt of a test.
  std::unique_ptr<PgTestDatabase> pg_ = std::make_unique<PgTestDatabase>();
};

TEST_F(PgStoreUpgradeTest, AnEarlierStoreIsReadAsBeforeAndConvertedWhole) {
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  EXPECT_EQ(Mbctl({"check"}).out, CheckedBeforeUpgrade());
  ASSERT_NO_FATAL_FAILURE(
      ReadAsBeforeAndUpgraded(kEarlierLayout, kThisLayout, "4\n"));
  // Each key's row (the root's is 0) counts its children and items; of
  // /Web/Site1's (3) values of 3,000, 1,024 and 1,025 bytes, those above
  // 1,024 bytes have rows of their own.
  EXPECT_EQ(Value("SELECT string_agg(id || ':' || subkeys || ':' || items, "
                  "' ' ORDER BY id) FROM mbport_keys"),
            "0:2:1 1:3:0 2:1:0 3:1:7 4:0:0 5:0:0 6:0:0 7:0:1");
  EXPECT_EQ(Value("SELECT string_agg(key || ':' || length(value), ' ' "
                  "ORDER BY id) FROM mbport_large_values"),
            "3:3000 3:1025");
}

TEST_F(PgStoreUpgradeTest, TheFirstWriteConvertsTheStoreInItsTransaction) {
  ConvertedByTheFirstWrite(kEarlierLayout, kThisLayout, "5\n");
  // The records from before have no identity; the first write's has one.
  EXPECT_EQ(Value("SELECT string_agg(revision::text, ',' ORDER BY revision) "
                  "FROM mbport_history WHERE identity = 0"),
            "1,2,3,4");
  EXPECT_EQ(Value("SELECT string_agg(revision::text, ',' ORDER BY revision) "
                  "FROM mbport_history WHERE identity > 0"),
            "5,6,7");
}

// A store of layout 3 (packed rows) gets its history's identities, in the
// transaction that finds it; killed at any call, the step leaves the store
// of layout 3 or 5, whole.
TEST_F(PgStoreUpgradeTest, ALayout3StoreGetsIdentitiesForItsHistory) {
  fixture_ = 3;
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  ASSERT_NO_FATAL_FAILURE(
      ReadAsBeforeAndUpgraded(kLayout3, kThisLayout, "4\n"));
  EXPECT_EQ(Value("SELECT count(*) FROM mbport_history WHERE identity = 0"),
            "4");
  pg_ = std::make_unique<PgTestDatabase>();
  db_ = pg_->uri();
  ConvertedByTheFirstWrite(kLayout3, kThisLayout, "5\n");
  EXPECT_EQ(Value("SELECT string_agg(revision::text, ',' ORDER BY revision) "
                  "FROM mbport_history WHERE identity > 0"),
            "5,6,7");

  pg_ = std::make_unique<PgTestDatabase>();
  db_ = pg_->uri();
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  const std::string exported = Export("/");
  KilledUpgradesLeaveOneLayout(
      [&] {
        pg_ = std::make_unique<PgTestDatabase>();
        db_ = pg_->uri();
        ASSERT_NO_FATAL_FAILURE(LoadFixture());
      },
      kLayout3, kThisLayout, exported, 5);
}

// A store of layout 4 gets the tables of chunks; a key of it whose row
// holds more than a chunk is split, in its order: its row keeps the first
// 256 items, chunk rows the rest, with an index row for each 256
// identifiers. Killed at any call, the step leaves the store of layout 4 or
// 5, whole.
TEST_F(PgStoreUpgradeTest, ALayout4StoreGetsChunksAndItsLargeKeysSplit) {
  fixture_ = 4;
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  ASSERT_NO_FATAL_FAILURE(
      ReadAsBeforeAndUpgraded(kLayout4, kThisLayout, "4\n"));
  EXPECT_EQ(Value("SELECT count(*) FROM mbport_chunks"), "0");

  big_ = true;
  pg_ = std::make_unique<PgTestDatabase>();
  db_ = pg_->uri();
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  const std::string exported = Export("/");
  const std::string listed = Mbctl({"get", "/Big"}).out;
  MbctlOk({"upgrade"});
  EXPECT_EQ(Layout(), kThisLayout);
  EXPECT_EQ(Export("/"), exported);
  EXPECT_EQ(Mbctl({"get", "/Big"}).out, listed);
  EXPECT_EQ(Value("SELECT string_agg(key || ':' || items, ' ' ORDER BY id) "
                  "FROM mbport_chunks"),
            "8:256 8:188");
  EXPECT_EQ(Value("SELECT string_agg(bucket || ':' || length(data), ' ' "
                  "ORDER BY bucket) FROM mbport_item_index"),
            "0:" + std::to_string(255 * 12) + " 1:" + std::to_string(256 * 12) +
                " 2:" + std::to_string(189 * 12));
  EXPECT_EQ(Mbctl({"check"}).out,
            "store " + db_ + " is sound: 8 keys, 709 items\n");

  KilledUpgradesLeaveOneLayout(
      [&] {
        pg_ = std::make_unique<PgTestDatabase>();
        db_ = pg_->uri();
        ASSERT_NO_FATAL_FAILURE(LoadFixture());
      },
      kLayout4, kThisLayout, exported, 5);
}

// A conversion that fails at its end (an item row of no key, which it
// cannot place) rolls back whole: the earlier tables, every row of them,
// are as they were, and the store reads as before.
TEST_F(PgStoreUpgradeTest, AFailedConversionLeavesTheEarlierStoreWhole) {
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  const std::string exported = Export("/");
  ASSERT_EQ(pg_->Run("INSERT INTO mbport_items VALUES(100, 99, 7, 0, 0, 1, "
                     "0, '\\x01000000')"),
            "");
  const std::string tables = EarlierTables();

  for (const std::vector<std::string>& write :
       {std::vector<std::string>{"upgrade"},
        std::vector<std::string>{"set", "/Web/Site2", "1", "dword", "5"}}) {
    SCOPED_TRACE(write[0]);
    const ProcessResult r = Mbctl(write);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("store " + db_ +
                         ": damaged: 1 item rows belong to no key; the store "
                         "cannot be upgraded without losing them"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Layout(), kEarlierLayout);
    EXPECT_EQ(EarlierTables(), tables);
    EXPECT_EQ(Value("SELECT to_regclass('mbport_large_values') IS NULL"), "t");
    EXPECT_EQ(Export("/"), exported);
  }
}

TEST_F(PgStoreUpgradeTest, AKilledConversionLeavesTheEarlierStoreWhole) {
  // /Big (id 100) with 1,000 keys of 40 items, one of them large: enough
  // rows for the conversion to take a while.
  const std::string big =
      "INSERT INTO mbport_keys VALUES(100, 0, '\\x420069006700');"
      "INSERT INTO mbport_keys SELECT 100 + k, 100, "
      "convert_to('k' || k, 'UTF8') FROM generate_series(1, 1000) AS k;"
      "UPDATE mbport_keys SET name = decode(regexp_replace(encode(name, "
      "'hex'), '(..)', '\\100', 'g'), 'hex') WHERE parent = 100;"
      "INSERT INTO mbport_items SELECT 100 + 40 * k + i, 100 + k, i, 0, 0, "
      "3, 0, CASE i WHEN 40 THEN convert_to(repeat(md5(k::text), 63), "
      "'UTF8') ELSE convert_to(md5((k * i)::text), 'UTF8') END "
      "FROM generate_series(1, 1000) AS k, generate_series(1, 40) AS i";
  auto load = [&] {
    ASSERT_NO_FATAL_FAILURE(LoadFixture());
    ASSERT_EQ(pg_->Run(big), "");
  };
  ASSERT_NO_FATAL_FAILURE(load());
  const std::string exported = Export("/");
  ASSERT_GT(exported.size(), 1000u * 40u * 60u);

  // Killed at points spread over its calls, the conversion has left the
  // earlier store, every row of it, or converted it, never anything
  // between. The server rolls back what the lost connection had not
  // committed. Each attempt has a database of its own.
  std::string tables;
  KilledUpgradesLeaveOneLayout(
      [&] {
        pg_ = std::make_unique<PgTestDatabase>();
        db_ = pg_->uri();
        ASSERT_NO_FATAL_FAILURE(load());
        tables = EarlierTables();
      },
      kEarlierLayout, kThisLayout, exported, 3,
      [&] { ASSERT_EQ(EarlierTables(), tables); });
}

// A reader's snapshot of the earlier store holds its tables from its start:
// an upgrade beside it waits for it as long as the writer waits for the
// store, and then says that it waited for readers, while the reader reads
// the earlier store whole; once the reader is gone, the upgrade goes on.
TEST_F(PgStoreUpgradeTest, AnUpgradeWaitsForItsReadersAndNeverFailsThem) {
  ASSERT_NO_FATAL_FAILURE(LoadFixture());
  const std::string exported = Export("/");
  std::unique_ptr<StoreSession> reader;
  ASSERT_EQ(OpenPgSession(db_, false, &reader), S_OK);
  ASSERT_EQ(reader->BeginSnapshot(), S_OK);
  // Its first read begins the snapshot, which holds the tables from then.
  std::vector<ChildKey> keys;
  ASSERT_EQ(reader->ListChildren(kRootKey, 0, kFirstBatchRows, &keys), S_OK);
  ASSERT_FALSE(keys.empty());

  const ProcessResult upgrade = Mbctl({"upgrade", "--wait", "300"});
  EXPECT_EQ(upgrade.exit_code, 1);
  EXPECT_TRUE(upgrade.err.ends_with(
      "; store " + db_ +
      ": busy: the store's upgrade to schema version 5 waits for the "
      "sessions reading it to end (waited 300 ms))\n"))
      << upgrade.err;
  EXPECT_EQ(Layout(), kEarlierLayout);

  // The reader's snapshot reads the earlier layout's tables still.
  std::vector<StoredItem> items;
  for (const ChildKey& key : keys) {
    EXPECT_EQ(
        reader->ListItems(key.id, 0, kFirstBatchRows, kFirstBatchBytes, &items),
        S_OK);
  }
  reader->Rollback();

  MbctlOk({"upgrade", "--wait", "300"});
  EXPECT_EQ(Layout(), kThisLayout);
  EXPECT_EQ(Export("/"), exported);
}

}  // namespace
}  // namespace mb
