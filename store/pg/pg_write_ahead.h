// What a PostgreSQL writer looks up ahead. An import over an existing tree
// asks, for every key of its file, whether the key is there and which items
// it holds: those answers, each child's id and row, are fetched for all the
// children of a parent with one query, not two a key, when the parent is
// first looked in.
//
// They describe the database as the writer's transaction saw it at the
// fetch. The writer's own changes after it are the caller's to report: a
// key whose row the writer changes is forgotten (ForgetRow), and a deleted
// subtree forgets everything (Forget); keys the writer makes are not held
// here at all (the engine knows them). A key whose row was pending in the
// writer's batch at the fetch is not held either.
#ifndef MBPORT_STORE_PG_PG_WRITE_AHEAD_H_
#define MBPORT_STORE_PG_PG_WRITE_AHEAD_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "store/pg/pg_connection.h"
#include "store/row_engine.h"

namespace mb {

// A child's parent (8 bytes) and name bytes, as one hash key.
std::string PgChildName(KeyId parent, std::string_view name);

class PgWriteAhead {
 public:
  // Whether a key's row is pending in the writer's batch.
  using PendingTest = std::function<bool(KeyId)>;

  // Looks parent's child name (its bytes) up among what is held, fetching
  // parent's children first when it has not been looked in. *known is
  // false when parent has more children than are held for one parent: the
  // caller asks the database itself.
  [[nodiscard]] HRESULT FindChild(PgConnection* conn, KeyId parent,
                                  std::string_view name,
                                  const PendingTest& pending, KeyId* child,
                                  bool* known);
  // Moves key's row, its data too, to *row when held; false when not.
  [[nodiscard]] bool TakeRow(KeyId key, KeyRow* row);

  void ForgetRow(KeyId key);
  void Forget();

 private:
  // A parent with more children than this is looked in key by key.
  static constexpr std::size_t kMaxRows = 1 << 16;
  // Everything held is forgotten before it grows past this many rows, or
  // half of kMaxBytes: an import seldom comes back to a parent it has left.
  static constexpr std::size_t kMaxHeld = 1 << 18;
  // The bytes of packed items held at most: the rows of a fetch past them
  // come without their items, which are read key by key.
  static constexpr std::size_t kMaxBytes = 8 << 20;

  [[nodiscard]] HRESULT Fetch(PgConnection* conn, KeyId parent,
                              const PendingTest& pending);

  std::unordered_set<KeyId> looked_in_;  // parents fetched
  std::unordered_set<KeyId> too_many_;   // parents too large to fetch
  std::unordered_map<std::string, KeyId> children_;  // by PgChildName
  std::unordered_map<KeyId, KeyRow> rows_;
  std::size_t held_ = 0;
  std::size_t bytes_ = 0;  // of rows_' packed items
};

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_WRITE_AHEAD_H_
