// What a PostgreSQL reader fetches ahead. A walk lists the children of a
// key and then reads the row (the packed items) and the children of each
// of them: the children of a whole batch of keys are fetched with one
// query, and the rows of a key and of its next siblings with another, not
// a query or two a key, and handed out as the walk asks. (A store of a row
// per item not yet converted has the first batch of each key's items
// fetched with its children instead.) They belong to the snapshot they
// were read in and go with it.
#ifndef MBPORT_STORE_PG_PG_READ_AHEAD_H_
#define MBPORT_STORE_PG_PG_READ_AHEAD_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/pg/pg_connection.h"
#include "store/store_session.h"

namespace mb {

class PgReadAhead {
 public:
  // The batch a reader asks for first (as the Admin Base Object does):
  // only such a first batch is served from what was fetched ahead.
  static constexpr std::size_t kRows = 256;
  static constexpr std::size_t kBytes = 256 * 1024;

  // A key's row.
  struct KeyRow {
    KeyCounts counts;
    std::string packed;
  };

  // Moves the first batch of parent's children, or of key's items, or
  // key's row, into *out when it was fetched ahead; false when it was not.
  [[nodiscard]] bool TakeChildren(KeyId parent, std::vector<ChildKey>* out);
  [[nodiscard]] bool TakeItems(KeyId key, std::vector<StoredItem>* out);
  [[nodiscard]] bool TakeRow(KeyId key, KeyRow* out);

  // Fetches the first batch of children of each key listed, and, with
  // item_rows (a store of a row per item), of their items, unless as much
  // as kMaxBytes is held already.
  [[nodiscard]] HRESULT Fetch(PgConnection* conn,
                              const std::vector<ChildKey>& keys,
                              bool item_rows);
  // Fetches key's row and those of the siblings that follow it, up to
  // kRows of them and kBytes of packed items (key's row at least). When
  // key has no row, none is held for it.
  [[nodiscard]] HRESULT FetchRows(PgConnection* conn, KeyId key);

  void Forget();

 private:
  static constexpr std::size_t kMaxBytes = 4 << 20;

  std::unordered_map<KeyId, std::vector<StoredItem>> items_;
  std::unordered_map<KeyId, std::vector<ChildKey>> children_;
  std::unordered_map<KeyId, KeyRow> rows_;
  std::size_t bytes_ = 0;
};

// Reads the seven item columns of a binary result that start at column
// first: row, identifier, attributes, user type, data type, tag, value.
void ReadPgItem(const PGresult* r, int row, int first, StoredItem* out);
// Reads a child's id and name from the two columns that start at first.
void ReadPgChild(const PGresult* r, int row, int first, ChildKey* out);

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_READ_AHEAD_H_
