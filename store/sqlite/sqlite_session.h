// The SQLite engine of the metabase store.
//
// The store is one database file in WAL mode: readers keep their snapshot
// while a writer works, and a writer's transaction is durable at COMMIT
// (synchronous=FULL). Every statement is prepared once with bound
// parameters. Names are kept as their UTF-16LE bytes and values as given,
// so both come back exactly.
//
// Schema version 3 keeps one row per key, with the key's items packed in
// it (store/packed_items.h) and the numbers of its items and children, which
// an enumeration that ends early is checked against. A write transaction
// holds a key's items, and the rows of the keys it makes, until it moves
// on to another key or commits, so that each row is written once. Stores
// of versions 1 and 2, a row per item, are read as they are and converted
// at their first write, inside its transaction.
#ifndef MBPORT_STORE_SQLITE_SQLITE_SESSION_H_
#define MBPORT_STORE_SQLITE_SQLITE_SESSION_H_

#include <memory>
#include <string>

#include "store/store_session.h"

namespace mb {

// The schema version this build reads and writes.
inline constexpr int kSqliteSchemaVersion = 3;

// Sets the SQLite library up as the store uses it. Every connection the
// store opens calls it first; it acts once per process, and only before the
// library has started (otherwise the library keeps its defaults, which
// cost time and change nothing else).
void ConfigureSqliteLibrary();

// Checks that path is usable as a store: missing, empty, or a database of
// this store's kind and of a schema version no newer than ours. Returns
// S_OK or a failure status.
[[nodiscard]] HRESULT CheckSqliteStore(const std::string& path);

// Opens a session on the store at path. A read session on a missing file
// sees an empty store; a write session creates the file (mode 0600, in
// folders made with mode 0700) and the schema at its first transaction.
[[nodiscard]] HRESULT OpenSqliteSession(const std::string& path, bool for_write,
                                        std::unique_ptr<StoreSession>* out);

// The result of SQLite's integrity check of the file at path: "ok" when
// sound, otherwise what it found (or why the file could not be opened).
std::string CheckSqliteIntegrity(const std::string& path);

}  // namespace mb

#endif  // MBPORT_STORE_SQLITE_SQLITE_SESSION_H_
