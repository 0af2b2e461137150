// What a PostgreSQL writer looks up ahead. An import over an existing tree
// asks, for every key of its file, whether the key is there and which items
// it holds: those answers are fetched for all the children of a parent with
// one query, not two or three a key, when the parent is first looked in.
//
// They describe the database as the writer's transaction saw it at the
// fetch. The writer's own changes after it are the caller's to report: new
// keys are not held here (the write batch knows them, and is asked first),
// a key whose items the writer changes is forgotten (ForgetItems), and a
// deleted subtree forgets everything (Forget). A key whose item rows were
// still pending in the batch at the fetch is not held either.
#ifndef MBPORT_STORE_PG_PG_WRITE_AHEAD_H_
#define MBPORT_STORE_PG_PG_WRITE_AHEAD_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/pg/pg_connection.h"
#include "store/pg/pg_write_batch.h"
#include "store/store_session.h"

namespace mb {

class PgWriteAhead {
 public:
  // Whether a key's item rows are pending in the writer's batch.
  using PendingTest = std::function<bool(KeyId)>;

  // Looks parent's child name up among what is held, fetching parent's
  // children first when it has not been looked in. *known is false when
  // parent has more children than are held for one parent: the caller asks
  // the database itself.
  [[nodiscard]] HRESULT FindChild(PgConnection* conn, KeyId parent,
                                  std::u16string_view name,
                                  const PendingTest& pending, KeyId* child,
                                  bool* known);
  // Moves key's item attributes to *out when held; false when not.
  [[nodiscard]] bool TakeItemAttributes(KeyId key,
                                        std::vector<ItemAttributes>* out);

  void ForgetItems(KeyId key) { attributes_.erase(key); }
  void Forget();

 private:
  // A parent with more rows than this (a child with its items, or a child
  // without any, is a row) is looked in key by key.
  static constexpr std::size_t kMaxRows = 1 << 16;
  // Everything held is forgotten before it grows past this many rows: an
  // import seldom comes back to a parent it has left.
  static constexpr std::size_t kMaxHeld = 1 << 18;

  [[nodiscard]] HRESULT Fetch(PgConnection* conn, KeyId parent,
                              const PendingTest& pending);

  std::unordered_set<KeyId> looked_in_;  // parents fetched
  std::unordered_set<KeyId> too_many_;   // parents too large to fetch
  std::unordered_map<std::string, KeyId> children_;  // by PgChildName
  std::unordered_map<KeyId, std::vector<ItemAttributes>> attributes_;
  std::size_t held_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_WRITE_AHEAD_H_
