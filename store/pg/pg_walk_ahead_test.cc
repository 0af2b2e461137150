// The walk-ahead of a PostgreSQL reader against a database of the test
// cluster: the listings a walk is given, and the queries it waits for.
#include "store/pg/pg_walk_ahead.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/pg/pg_session.h"
#include "tests/pg_test_db.h"

namespace mb {
namespace {

// Under the root, t holds p0 to p3, each of them q0 to q3, each of them
// three leaves of one item: a walk of t lists 21 keys' children.
class PgWalkAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (db_.uri().empty()) GTEST_SKIP() << db_.why_not();
    std::unique_ptr<StoreSession> session;
    ASSERT_EQ(OpenPgSession(db_.uri(), true, &session), S_OK);
    KeyId first = 0;
    ASSERT_EQ(session->BeginWrite(1000, &first), S_OK);
    ASSERT_EQ(session->InsertKey(kRootKey, u"t", &top_), S_OK);
    for (char16_t p = u'0'; p < u'4'; ++p) {
      ASSERT_EQ(
          session->InsertKey(top_, std::u16string(u"p") + p, &p_[p - u'0']),
          S_OK);
      for (char16_t q = u'0'; q < u'4'; ++q) {
        KeyId q_key = kNoKey;
        ASSERT_EQ(
            session->InsertKey(p_[p - u'0'], std::u16string(u"q") + q, &q_key),
            S_OK);
        for (char16_t l = u'0'; l < u'3'; ++l) {
          KeyId leaf = kNoKey;
          ASSERT_EQ(session->InsertKey(q_key, std::u16string(u"l") + l, &leaf),
                    S_OK);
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

  // key's subtree walked depth first, as an export: each listing, then the
  // children that have children of their own.
  std::string Walk(PgWalkAhead* walk, KeyId key) {
    std::vector<KeyRow> rows;
    if (walk->FirstChildren(conn_.get(), key, &rows) < 0) return "failed";
    std::string out = "(" + Names(rows) + ")";
    for (const KeyRow& row : rows) {
      if (row.children_seen > 0) out += Walk(walk, row.id);
    }
    return out;
  }

  std::string Listing(PgWalkAhead* walk, KeyId key) {
    std::vector<KeyRow> rows;
    if (walk->FirstChildren(conn_.get(), key, &rows) < 0) return "failed";
    return Names(rows);
  }

  PgTestDatabase db_;
  std::unique_ptr<PgConnection> conn_;
  KeyId top_ = kNoKey;
  KeyId p_[4] = {};
};

constexpr char kQs[] = "q0 q1 q2 q3";
constexpr char kLeaves[] = "(l0:1 l1:1 l2:1)";

// The first two queries (the walk's root alone, then t) are run as it
// asks; each after them is sent as the one before comes, and holds what
// the walk asks for next.
TEST_F(PgWalkAheadTest, ADepthFirstWalkFindsEachQuerySentAheadOfIt) {
  PgWalkAhead walk;
  std::string want = "(t)(p0 p1 p2 p3)";
  for (int p = 0; p < 4; ++p) {
    want += std::string("(") + kQs + ")";
    for (int q = 0; q < 4; ++q) want += kLeaves;
  }
  EXPECT_EQ(Walk(&walk, kRootKey), want);
  EXPECT_EQ(walk.queries_run(), 2);
  EXPECT_EQ(walk.queries_sent(), 2);
}

// A statement run while a query is out, and a walk that leaves the depth
// first order, are given what they ask for.
TEST_F(PgWalkAheadTest, AWalkThatGoesElsewhereIsGivenWhatItAsks) {
  PgWalkAhead walk;
  ASSERT_EQ(Listing(&walk, kRootKey), "t");
  ASSERT_EQ(Listing(&walk, top_), "p0 p1 p2 p3");
  ASSERT_EQ(walk.queries_sent(), 1);
  PgResult r;
  ASSERT_EQ(conn_->Exec("SELECT count(*) FROM mbport_keys", &r), S_OK);
  EXPECT_EQ(std::string(Pq().getvalue(r.get(), 0, 0)), "70");
  EXPECT_EQ(Listing(&walk, p_[2]), kQs);
  EXPECT_EQ(Listing(&walk, p_[0]), kQs);
  EXPECT_EQ(Listing(&walk, top_), "p0 p1 p2 p3");
  EXPECT_EQ(Listing(&walk, p_[3]), kQs);
  walk.Forget();
  conn_->Rollback();
}

}  // namespace
}  // namespace mb
