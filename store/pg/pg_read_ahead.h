// What a PostgreSQL reader of a store of a row per item (layouts 1 and 2,
// not yet converted) fetches ahead. A walk lists the children of a key and
// then reads the items and the children of each of them: the first batch
// of both, for every key of a listing, is fetched with one query each, and
// handed out as the walk asks, not a query or two a key. What is fetched
// belongs to the snapshot it was read in and goes with it. (A packed
// store's listing counts the children of the keys it lists in the same
// query, which is all a walk needs to pass the leaves by.)
//
// Only a first batch is served from what was fetched (row_engine.h): the
// children of a key after id 0, kFirstBatchRows of them; the items of a
// key after row 0, kFirstBatchRows of them or kFirstBatchBytes of values.
#ifndef MBPORT_STORE_PG_PG_READ_AHEAD_H_
#define MBPORT_STORE_PG_PG_READ_AHEAD_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/pg/pg_connection.h"
#include "store/row_engine.h"

namespace mb {

class PgReadAhead {
 public:
  // Moves the first batch of parent's children (or of key's item rows)
  // into *out when it was fetched ahead; false when it was not.
  [[nodiscard]] bool TakeChildren(KeyId parent, std::vector<KeyRow>* out);
  [[nodiscard]] bool TakeItems(KeyId key, std::vector<ItemRow>* out);

  // Fetches the first batch of children and of items of each key of keys,
  // unless kMaxBytes are held already.
  [[nodiscard]] HRESULT Fetch(PgConnection* conn,
                              const std::vector<KeyRow>& keys);

  void Forget();

 private:
  static constexpr std::size_t kMaxBytes = 4 << 20;

  [[nodiscard]] HRESULT FetchItems(PgConnection* conn, const std::string& ids,
                                   const std::vector<KeyRow>& keys);

  std::unordered_map<KeyId, std::vector<ItemRow>> items_;
  std::unordered_map<KeyId, std::vector<KeyRow>> children_;
  std::size_t bytes_ = 0;
};

// A binary int8 of a result.
std::int64_t PgInt(const PGresult* r, int row, int col);
// The bytes of a binary column of a result.
std::string_view PgBytes(const PGresult* r, int row, int col);

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_READ_AHEAD_H_
