// The walk-ahead of a PostgreSQL reader against a database of the test
// cluster: the listings a walk is given, and the queries it waits for.
#include "store/pg/pg_walk_ahead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/utf.h"
#include "store/pg/pg_session.h"
#include "tests/pg_test_db.h"

namespace mb {
namespace {

std::u16string Name(char16_t letter, int n) {
  const std::string digits = std::to_string(n);
  return letter + std::u16string(digits.begin(), digits.end());
}

// Under the root, t holds keys p0, p1..., each of them q0, q1..., each of
// them leaves l0, l1... of one item.
class PgWalkAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (db_.uri().empty()) GTEST_SKIP() << db_.why_not();
  }

  void Build(int ps, int qs, int leaves) {
    ps_ = ps;
    qs_ = qs;
    leaves_ = leaves;
    std::unique_ptr<StoreSession> session;
    ASSERT_EQ(OpenPgSession(db_.uri(), true, &session), S_OK);
    KeyId first = 0;
    ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
    ASSERT_EQ(session->InsertKey(kRootKey, u"t", &top_), S_OK);
    for (int p = 0; p < ps; ++p) {
      KeyId p_key = kNoKey;
      ASSERT_EQ(session->InsertKey(top_, Name(u'p', p), &p_key), S_OK);
      p_.push_back(p_key);
      for (int q = 0; q < qs; ++q) {
        KeyId q_key = kNoKey;
        ASSERT_EQ(session->InsertKey(p_key, Name(u'q', q), &q_key), S_OK);
        for (int l = 0; l < leaves; ++l) {
          KeyId leaf = kNoKey;
          ASSERT_EQ(session->InsertKey(q_key, Name(u'l', l), &leaf), S_OK);
          ASSERT_EQ(session->InsertItem(leaf, Item{1, 0, 0, 3, 0, "v"},
                                        /*sealed=*/false),
                    S_OK);
        }
      }
    }
    ASSERT_EQ(session->Commit(), S_OK);
    conn_ = std::make_unique<PgConnection>(db_.uri(), "db");
    ASSERT_EQ(conn_->Connect(), S_OK);
    ASSERT_EQ(conn_->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
              S_OK);
  }

  // A listing's names, as "name name", a leaf's with its items: "l0:1".
  static std::string Names(const std::vector<KeyRow>& rows) {
    std::string out;
    for (const KeyRow& row : rows) {
      if (!out.empty()) out += ' ';
      for (std::size_t i = 0; i < row.name.size(); i += 2) out += row.name[i];
      if (row.children_seen == 0) out += ':' + std::to_string(row.items);
    }
    return out;
  }

  static std::string Failed() {
    return "[failed: " + Utf16ToUtf8(TakeErrorDescription()) + "]";
  }

  // key's subtree walked depth first, as an export: each listing, then the
  // children that have children of their own.
  std::string Walk(PgWalkAhead* walk, KeyId key) {
    std::vector<KeyRow> rows;
    if (walk->FirstChildren(conn_.get(), key, &rows) < 0) return Failed();
    std::string out = "(" + Names(rows) + ")";
    for (const KeyRow& row : rows) {
      if (row.children_seen > 0) out += Walk(walk, row.id);
    }
    return out;
  }

  // What Walk gives from the root.
  std::string Want() const {
    auto names = [](char letter, int n, const char* suffix) {
      std::string out;
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        out += letter + std::to_string(i) + suffix;
      }
      return "(" + out + ")";
    };
    std::string want = "(t)" + names('p', ps_, "");
    for (int p = 0; p < ps_; ++p) {
      want += names('q', qs_, "");
      for (int q = 0; q < qs_; ++q) want += names('l', leaves_, ":1");
    }
    return want;
  }

  std::string Listing(PgWalkAhead* walk, KeyId key) {
    std::vector<KeyRow> rows;
    if (walk->FirstChildren(conn_.get(), key, &rows) < 0) return Failed();
    return Names(rows);
  }

  PgTestDatabase db_;
  std::unique_ptr<PgConnection> conn_;
  KeyId top_ = kNoKey;
  std::vector<KeyId> p_;
  int ps_ = 0, qs_ = 0, leaves_ = 0;
};

// The first two queries (the walk's root alone, then t) are run as it
// asks; each after them is sent as the one before comes, and holds what
// the walk asks for next.
TEST_F(PgWalkAheadTest, ADepthFirstWalkFindsEachQuerySentAheadOfIt) {
  Build(4, 4, 3);
  PgWalkAhead walk;
  EXPECT_EQ(Walk(&walk, kRootKey), Want());
  EXPECT_EQ(walk.queries_run(), 2);
  EXPECT_EQ(walk.queries_sent(), 2);
}

// A statement run while a query is out, and a walk that leaves the depth
// first order, are given what they ask for.
TEST_F(PgWalkAheadTest, AWalkThatGoesElsewhereIsGivenWhatItAsks) {
  Build(4, 4, 3);
  PgWalkAhead walk;
  ASSERT_EQ(Listing(&walk, kRootKey), "t");
  ASSERT_EQ(Listing(&walk, top_), "p0 p1 p2 p3");
  ASSERT_EQ(walk.queries_sent(), 1);
  PgResult r;
  ASSERT_EQ(conn_->Exec("SELECT count(*) FROM mbport_keys", &r), S_OK);
  EXPECT_EQ(std::string(Pq().getvalue(r.get(), 0, 0)), "70");
  const std::string qs = "q0 q1 q2 q3";
  EXPECT_EQ(Listing(&walk, p_[2]), qs);
  EXPECT_EQ(Listing(&walk, p_[0]), qs);
  EXPECT_EQ(Listing(&walk, top_), "p0 p1 p2 p3");
  EXPECT_EQ(Listing(&walk, p_[3]), qs);
  walk.Forget();
  conn_->Rollback();
}

// A walk of many queries (each p's q0..q29 hold more leaves than a query
// goes past its first key's siblings for) runs every other one on the
// aide, in the same snapshot: keys written after it began are not seen
// there either. Forget ends the aide's transaction.
TEST_F(PgWalkAheadTest, ALargeWalkRunsQueriesOnTheAideInItsSnapshot) {
  Build(12, 30, 10);
  ASSERT_EQ(conn_->Exec("SELECT 1"), S_OK);  // the snapshot is taken
  {
    // A key more in every listing, written after.
    std::unique_ptr<StoreSession> session;
    ASSERT_EQ(OpenPgSession(db_.uri(), true, &session), S_OK);
    KeyId first = 0, key = kNoKey;
    ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
    std::vector<KeyId> parents = p_;
    parents.push_back(top_);
    for (KeyId p : p_) {
      std::vector<ChildKey> qs;
      ASSERT_EQ(session->ListChildren(p, 0, kFirstBatchRows, &qs), S_OK);
      for (const ChildKey& q : qs) parents.push_back(q.id);
    }
    for (KeyId parent : parents) {
      ASSERT_EQ(session->InsertKey(parent, u"z", &key), S_OK);
    }
    ASSERT_EQ(session->Commit(), S_OK);
  }
  PgConnection aide(db_.uri(), "db");
  PgWalkAhead walk(&aide);
  EXPECT_EQ(Walk(&walk, kRootKey), Want());
  EXPECT_EQ(walk.queries_run(), 2);
  EXPECT_GT(walk.queries_aside(), 0);
  EXPECT_GT(walk.queries_sent(), walk.queries_aside());
  EXPECT_TRUE(aide.in_transaction());
  walk.Forget();
  EXPECT_FALSE(aide.in_transaction());
}

// An aide that cannot join the snapshot leaves the walk to one
// connection: one with no server to connect to, and one whose server has
// no such snapshot for it (in another database).
TEST_F(PgWalkAheadTest, AnAideThatCannotJoinLeavesTheWalkToOne) {
  Build(12, 30, 10);
  PgTestDatabase other;
  ASSERT_FALSE(other.uri().empty()) << other.why_not();
  const std::string aides[] = {
      "postgresql://127.0.0.1:1/none?connect_timeout=5", other.uri()};
  for (const std::string& uri : aides) {
    SCOPED_TRACE(uri);
    PgConnection aide(uri, "aide");
    PgWalkAhead walk(&aide);
    EXPECT_EQ(Walk(&walk, kRootKey), Want());
    EXPECT_EQ(walk.queries_run(), 2);
    EXPECT_EQ(walk.queries_aside(), 0);
    EXPECT_FALSE(aide.in_transaction());
    walk.Forget();
  }
}

// A role that may not export its snapshot walks on one connection: the
// walk's transaction is not failed by asking.
TEST_F(PgWalkAheadTest, ARoleThatMayNotExportItsSnapshotWalksOnOne) {
  Build(12, 30, 10);
  const std::string role = "mbport_walker_" + std::to_string(getpid());
  ASSERT_EQ(db_.Admin("CREATE ROLE " + role + " LOGIN PASSWORD 'w4lker'"), "");
  ASSERT_EQ(db_.Run("GRANT SELECT ON mbport_keys TO " + role +
                    "; REVOKE EXECUTE ON FUNCTION pg_export_snapshot() "
                    "FROM PUBLIC"),
            "");
  const std::string uri = db_.uri();  // postgresql://mbport@HOST:PORT/NAME
  const std::string as_role =
      "postgresql://" + role + ":w4lker@" + uri.substr(uri.find('@') + 1);
  conn_ = std::make_unique<PgConnection>(as_role, "db");
  ASSERT_EQ(conn_->Connect(), S_OK);
  ASSERT_EQ(conn_->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
            S_OK);
  PgConnection aide(as_role, "db");
  PgWalkAhead walk(&aide);
  EXPECT_EQ(Walk(&walk, kRootKey), Want());
  EXPECT_EQ(walk.queries_run(), 2);
  EXPECT_EQ(walk.queries_aside(), 0);
  EXPECT_FALSE(aide.in_transaction());
}

}  // namespace
}  // namespace mb
