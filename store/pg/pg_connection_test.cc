// One connection against a database of the test cluster: how the ends of
// a transaction are told, and a server that stops answering.
#include "store/pg/pg_connection.h"

#include <gtest/gtest.h>

#include <functional>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/pg/pg_copy_rows.h"
#include "store/testing/silent_relay.h"
#include "tests/pg_test_db.h"
#include "tests/scoped_env.h"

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

// The server refuses the first row while the rest is still being sent:
// its reason is the COPY's, and the connection stays usable.
TEST(PgConnectionTest, ACopyTheServerRefusesGivesItsReason) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  ASSERT_EQ(db.Run("CREATE TABLE t(v int)"), "");
  ASSERT_NE(LoadLibPq(), nullptr);
  PgConnection conn(db.uri(), "db");
  ASSERT_EQ(conn.Connect(), S_OK);
  std::string rows = "x\n";
  while (rows.size() < (16u << 20)) rows += "1\n";
  ClearErrorDescription();
  EXPECT_EQ(conn.Copy("COPY t(v) FROM STDIN", rows), E_FAIL);
  EXPECT_EQ(TakeErrorDescription(),
            u"store db: invalid input syntax for type integer: \"x\" "
            u"(SQLSTATE 22P02)");
  EXPECT_FALSE(conn.lost());
  EXPECT_EQ(conn.Copy("COPY t(v) FROM STDIN", "1\n2\n"), S_OK);
  PgResult r;
  ASSERT_EQ(conn.Exec("SELECT sum(v) FROM t", &r), S_OK);
  EXPECT_EQ(std::string(Pq().getvalue(r.get(), 0, 0)), "3");
}

// A batch's steps run in order in one round trip, each giving its result;
// the first that fails fails the batch with its reason, and the server runs
// none after it. The connection serves the next statements as before.
TEST(PgConnectionTest, ABatchGivesEachResultAndStopsAtItsFirstFailure) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  ASSERT_NE(LoadLibPq(), nullptr);
  ASSERT_EQ(db.Run("CREATE TABLE t(v bigint)"), "");
  PgConnection conn(db.uri(), "db");
  ASSERT_EQ(conn.Connect(), S_OK);

  const PgParams seven = PgParams().Int(7);
  const PgBatchStep steps[] = {{"BEGIN"},
                               {"INSERT INTO t VALUES ($1::bigint)", &seven},
                               {"SELECT v * 2 FROM t"},
                               {"SELECT 1 / (SELECT count(*) - 1 FROM t)"},
                               {"INSERT INTO t VALUES (8)"}};
  std::vector<PgResult> results;
  std::size_t failed_at = 0;
  ClearErrorDescription();
  EXPECT_EQ(conn.RunBatch({steps, 3}, &results, &failed_at), S_OK);
  EXPECT_EQ(failed_at, 3u);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_EQ(Pq().ntuples(results[2].get()), 1);
  EXPECT_EQ(GetInt8(Pq().getvalue(results[2].get(), 0, 0)), 14);
  conn.Rollback();

  EXPECT_EQ(conn.RunBatch(steps, &results, &failed_at), E_FAIL);
  EXPECT_EQ(failed_at, 3u);
  EXPECT_EQ(TakeErrorDescription(),
            u"store db: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(conn.last_state(), "22012");
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(Pq().resultStatus(results[4].get()), PGRES_PIPELINE_ABORTED);
  EXPECT_TRUE(conn.in_transaction());
  conn.Rollback();
  PgResult r;
  ASSERT_EQ(conn.Exec("SELECT count(*) FROM t", &r), S_OK);
  EXPECT_EQ(std::string(Pq().getvalue(r.get(), 0, 0)), "0");
}

// A statement sent ahead: its reply comes whatever ran between, a failure
// of it is the first failure of whatever runs next, and a reply not
// received goes with the transaction or the next statement sent ahead.
TEST(PgConnectionTest, AStatementSentAheadGivesItsReplyWhenReceived) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  ASSERT_NE(LoadLibPq(), nullptr);
  PgConnection conn(db.uri(), "db");
  ASSERT_EQ(conn.Connect(), S_OK);
  static const PgStatement kHalf{"sent_half", "SELECT 100 / $1::bigint", 1};
  auto value = [](const PgResult& r) {
    return Pq().ntuples(r.get()) == 1 ? GetInt8(Pq().getvalue(r.get(), 0, 0))
                                      : -1;
  };
  auto text = [](const PgResult& r) {
    return Pq().ntuples(r.get()) == 1
               ? std::string(Pq().getvalue(r.get(), 0, 0))
               : "";
  };
  const std::u16string kNothingSent =
      u"store db: no statement was sent to receive the reply of";
  const std::u16string kDivision =
      u"store db: division by zero (SQLSTATE 22012)";
  PgResult r;

  ClearErrorDescription();
  EXPECT_EQ(conn.Receive(&r), E_FAIL);
  EXPECT_EQ(TakeErrorDescription(), kNothingSent);
  // Sent before it was ever run, it is prepared in the same round trip.
  ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
  ASSERT_EQ(conn.Send(kHalf, PgParams().Int(2)), S_OK);
  ASSERT_EQ(conn.Receive(&r), S_OK);
  EXPECT_EQ(value(r), 50);
  ASSERT_EQ(conn.Send(kHalf, PgParams().Int(4)), S_OK);
  ASSERT_EQ(conn.Exec("SELECT 'between'", &r), S_OK);
  EXPECT_EQ(text(r), "between");
  ASSERT_EQ(conn.Receive(&r), S_OK);
  EXPECT_EQ(value(r), 25);
  EXPECT_EQ(conn.Receive(&r), E_FAIL);
  EXPECT_EQ(TakeErrorDescription(), kNothingSent);

  // Only the last one sent is received.
  ASSERT_EQ(conn.Send(kHalf, PgParams().Int(5)), S_OK);
  ASSERT_EQ(conn.Send(kHalf, PgParams().Int(10)), S_OK);
  ASSERT_EQ(conn.Receive(&r), S_OK);
  EXPECT_EQ(value(r), 10);

  // Its failure fails the statement after it, with its reason, and its
  // receipt.
  ASSERT_EQ(conn.Send(kHalf, PgParams().Int(0)), S_OK);
  ClearErrorDescription();
  EXPECT_EQ(conn.Exec("SELECT 'after'"), E_FAIL);
  EXPECT_EQ(TakeErrorDescription(), kDivision);
  EXPECT_EQ(conn.Receive(&r), E_FAIL);
  EXPECT_EQ(TakeErrorDescription(), kDivision);
  conn.Rollback();

  // The end of its transaction drops a reply not received.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
    ASSERT_EQ(conn.Send(kHalf, PgParams().Int(20)), S_OK);
    if (commit) {
      ASSERT_EQ(conn.Commit(), S_OK);
    } else {
      conn.Rollback();
    }
    EXPECT_FALSE(conn.in_transaction());
    ASSERT_EQ(conn.Exec("SELECT 'next'", &r), S_OK);
    EXPECT_EQ(text(r), "next");
    EXPECT_EQ(conn.Receive(&r), E_FAIL);
    EXPECT_EQ(TakeErrorDescription(), kNothingSent);
  }
}

// Each kind of statement, sent to a server that takes it and never
// answers (a relay that falls silent when the statement passes it), fails
// once the bound has passed, saying why, and leaves the connection closed:
// the statement is not sent again, and the next call says the same. A new
// connection works.
TEST(PgConnectionTest, AStatementTheServerNeverAnswersFailsWithinTheBound) {
  PgTestDatabase db;
  if (db.uri().empty()) GTEST_SKIP() << db.why_not();
  ASSERT_NE(LoadLibPq(), nullptr);
  ASSERT_EQ(db.Run("CREATE TABLE t(v text)"), "");
  // Between the connection and the server, on the server's host.
  SilentRelay relay("127.0.0.1", db.port());
  ASSERT_NE(relay.port(), 0) << relay.error();
  const std::string password = db.Password();
  ScopedEnv pgpassword("PGPASSWORD",
                       password.empty() ? nullptr : password.c_str());
  const std::string kStatement =
      "store db: the server did not answer within 1000 ms "
      "(METABASE_REPLY_MS), so the connection was closed";
  // Big enough that the socket stops taking it before it is all sent.
  std::string rows = "unanswered\n";
  while (rows.size() < (16u << 20)) rows += std::string(1000, 'x') + "\n";
  // The commit's message, not a table's ON COMMIT.
  const std::string kCommitMarker = std::string("COMMIT") + '\0';
  static const PgStatement kPrepared{"unanswered_select",
                                     "SELECT $1::bigint AS unanswered", 1};
  struct Case {
    const char* name;
    std::string marker;
    bool in_transaction;
    std::function<HRESULT(PgConnection&)> call;
    std::string reason;
  };
  const Case cases[] = {
      {"a statement", "unanswered", false,
       [](PgConnection& c) { return c.Exec("SELECT 1 AS unanswered"); },
       kStatement},
      {"a prepared statement", "unanswered", false,
       [](PgConnection& c) {
         PgResult r;
         return c.Run(kPrepared, PgParams().Int(7), &r);
       },
       kStatement},
      {"a statement with parameters", "unanswered", false,
       [](PgConnection& c) {
         PgResult r;
         return c.RunText("SELECT $1 AS unanswered", {"x"}, &r);
       },
       kStatement},
      // Sent ahead, its reply is awaited when it is received.
      {"a statement sent ahead", "unanswered", false,
       [](PgConnection& c) {
         static const PgStatement kEcho{"sent_echo", "SELECT $1::text", 1};
         PgResult r;
         if (HRESULT s = c.Run(kEcho, PgParams().Bytes("answered"), &r);
             s < 0) {
           return s;
         }
         if (HRESULT s = c.Send(kEcho, PgParams().Bytes("unanswered")); s < 0) {
           return s;
         }
         return c.Receive(&r);
       },
       kStatement},
      {"a batch", "unanswered", false,
       [](PgConnection& c) {
         const PgBatchStep steps[] = {{"SELECT 1"}, {"SELECT 2 AS unanswered"}};
         std::vector<PgResult> results;
         return c.RunBatch(steps, &results);
       },
       kStatement},
      // A rollback waits for no answer (the connection is still there
      // once it returns); the next statement does, and fails so.
      {"a rollback's answer", "ROLLBACK", true,
       [](PgConnection& c) {
         c.Rollback();
         if (c.lost() || c.in_transaction()) return S_OK;
         return c.Exec("SELECT 1");
       },
       kStatement},
      {"a COPY's data", "unanswered", true,
       [&rows](PgConnection& c) {
         return c.Copy("COPY t(v) FROM STDIN", rows);
       },
       kStatement},
      {"a statement given a lock wait", "unanswered", true,
       [](PgConnection& c) {
         c.AllowLockWaits(500);
         return c.Exec("SELECT 1 AS unanswered");
       },
       "store db: the server did not answer within 1500 ms (a lock wait of "
       "500 ms and METABASE_REPLY_MS), so the connection was closed"},
      {"a commit", kCommitMarker, true,
       [](PgConnection& c) {
         if (HRESULT s = c.Exec("INSERT INTO t VALUES ('kept?')"); s < 0) {
           return s;
         }
         return c.Commit();
       },
       "store db: the server did not answer the commit within 1000 ms "
       "(METABASE_REPLY_MS), so the connection was closed and whether the "
       "transaction committed is unknown"},
  };
  int taken = 0;  // the connections the relay took
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgConnection conn(db.UriAtPort(relay.port()), "db", 1000);
    ASSERT_EQ(conn.Connect(), S_OK);
    ++taken;
    if (c.in_transaction) {
      ASSERT_EQ(conn.Exec("BEGIN"), S_OK);
    }
    relay.SilenceWhenSent(c.marker);
    ClearErrorDescription();
    const HRESULT s = c.call(conn);
    EXPECT_EQ(s, StatusFromError(ERROR_UNEXP_NET_ERR));
    EXPECT_EQ(TakeErrorDescription(), U16(c.reason));
    relay.AwaitSilence();  // it was the server's silence that failed it
    // A statement is cancelled, on a connection of its own; a commit is
    // not (a cancel would keep it on this server alone).
    if (c.marker != kCommitMarker) relay.AwaitAccepted(++taken);
    EXPECT_EQ(relay.accepted(), taken);
    EXPECT_TRUE(conn.lost());
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(conn.Exec("SELECT 1"), StatusFromError(ERROR_UNEXP_NET_ERR));
    EXPECT_EQ(TakeErrorDescription(), U16(c.reason));
    conn.Rollback();

    ASSERT_EQ(conn.Connect(), S_OK);
    ++taken;
    PgResult r;
    ASSERT_EQ(conn.Exec("SELECT count(*) FROM t", &r), S_OK);
    // Nothing the silent connection sent reached the server: the commit's
    // outcome was that it did not commit.
    EXPECT_EQ(std::string(Pq().getvalue(r.get(), 0, 0)), "0");
  }
}

}  // namespace
}  // namespace mb
