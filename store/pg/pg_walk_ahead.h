// What a PostgreSQL reader of a packed store (layout 3 on) fetches ahead
// as it walks a tree depth first. A walk lists a key's children with their
// rows, then goes down into the first child that has children of its own,
// and so on: the keys whose children it lists next are known from the
// listings it made. So the first listing of a key's children fetches, in
// the same query, those of the keys the walk will list after it, in that
// order, in batches bounded by rows and bytes: a walk's round trips follow
// the size of the tree divided by a batch, not its number of sibling
// groups. An export of bushy-10 (110,101 keys in 10-sibling leaf groups)
// takes 122 queries where a query a listing took 10,117, and 0.50x the
// time on a local server; of bushy, 68 against 1,017, 0.99x (bench/compare
// --pg; a remote server's round trips cost more).
//
// Each query goes out as soon as the one before has come: its keys are the
// next ones the walk lists that were not fetched, in the order it lists
// them, as far as the listings fetched tell. The server runs it while the
// walk goes through what came; the walk reads its reply when it needs a
// listing it does not hold (bushy 0.74x, bushy-10 0.82x the export's time
// of one query at a time). A large walk runs every other query on a
// second connection in the same snapshot, so that two of the server's
// processes work for it (0.60x and 0.80x the time of one connection;
// bench/compare --pg, both on the same machine).
//
// Only a first listing is served from what was fetched: a key's children
// after id 0, kFirstBatchRows of them, with their rows. What is fetched
// belongs to the snapshot it was read in and goes with it.
#ifndef MBPORT_STORE_PG_PG_WALK_AHEAD_H_
#define MBPORT_STORE_PG_PG_WALK_AHEAD_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/pg/pg_connection.h"
#include "store/row_engine.h"

namespace mb {

class PgWalkAhead {
 public:
  // aide, when given, is a second connection to the same store, on which
  // a large walk runs every other query at the same time as conn's: once
  // the walk has made kJoinAfter queries, it joins conn's snapshot, and
  // its transaction ends with Forget. The caller owns it, and keeps it as
  // long as the walk-ahead.
  explicit PgWalkAhead(PgConnection* aide = nullptr) : aide_(aide) {}
  PgWalkAhead(const PgWalkAhead&) = delete;
  PgWalkAhead& operator=(const PgWalkAhead&) = delete;

  // Replaces *out with parent's first kFirstBatchRows children after id 0,
  // in order of id, each with its row, its packed items and whether it has
  // children (children_seen 1 or 0): from what was fetched ahead, or else
  // fetched now, with those of the keys a depth-first walk lists next.
  [[nodiscard]] HRESULT FirstChildren(PgConnection* conn, KeyId parent,
                                      std::vector<KeyRow>* out);

  void Forget();

  // The queries of this snapshot so far: those run when the walk asked
  // for a listing not fetched, and those sent ahead of its asking.
  int queries_run() const { return queries_run_; }
  int queries_sent() const { return queries_sent_; }
  // Of those sent, the ones the aide ran.
  int queries_aside() const { return queries_aside_; }

 private:
  // A key listed with children of its own, whose listing the walk has not
  // asked for yet.
  struct Upcoming {
    KeyId id;
    KeyId parent;
    std::int64_t subkeys;  // as its row counts them: the rows it will take
  };

  // Bounds of one query: keys whose children it lists, rows, and bytes of
  // packed items (after the first key's, which are fetched whole): enough
  // that a query's cost is its rows rather than its round trip, few enough
  // that what is held stays a few MiB.
  static constexpr std::size_t kMostKeys = 512;
  static constexpr std::int64_t kMostRows = 4096;
  static constexpr std::int64_t kMostBytes = 2 << 20;
  // A query goes on past the siblings of its first key only while it holds
  // fewer rows than this: the keys after them are listed once the
  // siblings' subtrees are walked, which may be long after. (Fetched
  // sooner, they were dropped for room and fetched again: a bushy-10
  // export read 30% of its rows twice.)
  static constexpr std::int64_t kFewRows = 256;
  // What is held of what was fetched (beyond the listing being handed
  // out), and of the keys noted to come.
  static constexpr std::size_t kMostHeldBytes = 8 << 20;
  static constexpr std::size_t kMostUpcoming = std::size_t{1} << 16;
  // How far ahead among the keys noted to come parent is looked for: a
  // walk asks for the first of them; one that asks elsewhere is not
  // walking depth first, and gets parent's children alone.
  static constexpr std::size_t kMostPassed = 64;
  // A walk that needs more queries than this lists thousands of keys: the
  // aide's sign-in (a few ms on a local server) is small beside what it
  // saves, and a smaller walk does without it.
  static constexpr int kJoinAfter = 3;

  // The keys of one query, chosen in the order a walk lists them: the
  // first whatever its size, then others while the bounds allow.
  class Batch {
   public:
    // row_bytes is the mean bytes of the rows fetched so far.
    void Start(const Upcoming& first, std::int64_t row_bytes);
    // Adds u unless it is in already; false once u would pass a bound:
    // the batch ends before it.
    [[nodiscard]] bool Add(const Upcoming& u);
    const std::vector<KeyId>& keys() const { return keys_; }

   private:
    // The rows u's listing brings, as its row counts them.
    static std::int64_t Rows(const Upcoming& u);

    std::vector<KeyId> keys_;
    std::unordered_set<KeyId> in_;
    KeyId sibling_of_ = kNoKey;
    std::int64_t rows_ = 0;
    std::int64_t row_bytes_ = 0;
  };

  // Fetches first's listing now, and, when walking, those of the keys
  // noted to come next that were not fetched yet, as bounded.
  [[nodiscard]] HRESULT Fetch(PgConnection* conn, const Upcoming& first,
                              bool walking);
  // Sends the query for the next keys the walk lists that were neither
  // fetched nor sent for, if any, on on; *sent says whether it did.
  [[nodiscard]] HRESULT SendNext(PgConnection* on, bool* sent);
  // Sends on every connection free, as long as there are keys to send for.
  [[nodiscard]] HRESULT SendAhead(PgConnection* conn);
  // Reads the reply to the oldest query sent and keeps its listings.
  [[nodiscard]] HRESULT TakeSent();
  // conn's snapshot, exported for the aide, and the server that holds it.
  struct Exported {
    std::string id;      // empty when the role may not export it
    std::string server;  // when the server started, which tells it apart
  };
  [[nodiscard]] static HRESULT ExportSnapshot(PgConnection* conn,
                                              Exported* out);
  // Takes the aide into the snapshot exported; when it cannot be, the walk
  // goes on without it.
  void JoinAide(const Exported& snapshot);
  // Whether a query sent on c awaits its reply.
  bool Busy(const PgConnection* c) const;
  // Keeps the listings of keys that r, the reply to the query of keys,
  // brings.
  void Keep(const std::vector<KeyId>& keys, const PGresult* r);
  // Room for a query's rows: what was fetched for the keys the walk
  // reaches last goes first, to be fetched again when it is reached.
  void MakeRoom();
  // Notes the keys of a listing that have children: the walk lists theirs
  // next, before anything noted before.
  void Note(const std::vector<KeyRow>& listed);
  // Forgets what was fetched for id.
  void Drop(KeyId id);
  static std::size_t Held(const KeyRow& row);
  std::int64_t MeanRowBytes() const;
  // The parameters of the walk-ahead query for keys, in order.
  static PgParams WalkParams(const std::vector<KeyId>& keys);

  // The keys noted to come, in the order the walk lists them, and the
  // listings fetched for some of them (or, sent ahead, for keys of
  // listings fetched whose own listing the walk has not asked for yet).
  std::deque<Upcoming> upcoming_;
  std::unordered_map<KeyId, std::vector<KeyRow>> fetched_;
  std::size_t held_bytes_ = 0;
  // The rows fetched in this snapshot and their bytes of packed items.
  std::uint64_t rows_seen_ = 0;
  std::uint64_t bytes_seen_ = 0;
  // The queries sent ahead whose replies are not taken, oldest first, at
  // most one a connection, and their keys.
  struct Sent {
    PgConnection* on;
    std::vector<KeyId> keys;
  };
  std::deque<Sent> sent_;
  std::unordered_set<KeyId> in_flight_;
  PgConnection* aide_;
  enum class Aide { kApart, kJoined, kRefused };
  Aide aide_state_ = Aide::kApart;
  Batch batch_;  // storage reused
  int queries_run_ = 0;
  int queries_sent_ = 0;
  int queries_aside_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_WALK_AHEAD_H_
