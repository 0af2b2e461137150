// One connection against a database of the test cluster: how the ends of
// a transaction are told.
#include "store/pg/pg_connection.h"

#include <gtest/gtest.h>

#include "tests/pg_test_db.h"

namespace mb {
namespace {

TEST(PgConnectionTest, CommittingAFailedTransactionIsAFailure) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  ASSERT_NE(LoadLibPq(), nullptr);
  PgConnection conn(db.uri(), "db");
  ASSERT_EQ(conn.Connect(), S_OK);

  ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
  EXPECT_LT(conn.Exec("SELECT 1/0"), 0);
  ClearErrorDescription();
  EXPECT_EQ(conn.Commit(), E_FAIL);
  EXPECT_EQ(TakeErrorDescription(),
            u"store db: the transaction had failed and was rolled back");
  EXPECT_FALSE(conn.in_transaction());

  ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
  ASSERT_EQ(conn.Exec("SELECT 1"), S_OK);
  EXPECT_EQ(conn.Commit(), S_OK);
}

// As when the server cuts short a commit's wait for a synchronous standby:
// it commits and warns. Warnings elsewhere, and lesser notices, pass.
TEST(PgConnectionTest, ACommitTheServerWarnsOfIsAFailure) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  ASSERT_EQ(db.Run("CREATE TABLE t(v int);"
                   "CREATE FUNCTION warn() RETURNS trigger LANGUAGE plpgsql "
                   "AS $$ BEGIN RAISE WARNING 'not replicated' USING DETAIL "
                   "= 'committed\nlocally'; RETURN NULL; END $$;"
                   "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON t "
                   "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE "
                   "FUNCTION warn()"),
            "");
  ASSERT_NE(LoadLibPq(), nullptr);
  PgConnection conn(db.uri(), "db");
  ASSERT_EQ(conn.Connect(), S_OK);

  ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
  ASSERT_EQ(conn.Exec("INSERT INTO t VALUES (1)"), S_OK);
  ClearErrorDescription();
  EXPECT_EQ(conn.Commit(), E_FAIL);
  EXPECT_EQ(TakeErrorDescription(),
            u"store db: the server committed with a warning, so the commit "
            u"may not last: not replicated committed locally");
  EXPECT_FALSE(conn.in_transaction());

  ASSERT_EQ(conn.Exec("DO $$ BEGIN RAISE WARNING 'earlier'; RAISE NOTICE "
                      "'aside'; END $$"),
            S_OK);
  ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
  ASSERT_EQ(conn.Exec("DELETE FROM t"), S_OK);
  EXPECT_EQ(conn.Commit(), S_OK);
}

TEST(PgConnectionTest, WhatATransactionMadeIsUnmadeByItsRollback) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  ASSERT_NE(LoadLibPq(), nullptr);
  PgConnection conn(db.uri(), "db");
  ASSERT_EQ(conn.Connect(), S_OK);

  ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
  EXPECT_TRUE(conn.FirstTime("t"));
  EXPECT_FALSE(conn.FirstTime("t"));
  conn.Rollback();
  ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
  EXPECT_TRUE(conn.FirstTime("t"));
  ASSERT_EQ(conn.Commit(), S_OK);
  ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
  EXPECT_FALSE(conn.FirstTime("t"));
  conn.Rollback();
  EXPECT_FALSE(conn.FirstTime("t"));

  // A new connection, after the server dropped this one, has made nothing.
  ASSERT_EQ(db.EndConnections(), "");
  EXPECT_LT(conn.Exec("SELECT 1"), 0);
  ASSERT_TRUE(conn.lost());
  ASSERT_EQ(conn.Connect(), S_OK);
  EXPECT_TRUE(conn.FirstTime("t"));
}

}  // namespace
}  // namespace mb
