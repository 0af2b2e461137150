// The metabase store on SQLite: the packed-row core (store/packed_core.h)
// over the SQLite engine (sqlite_engine.h), and the checks made of a store
// file before it is used.
#ifndef MBPORT_STORE_SQLITE_SQLITE_SESSION_H_
#define MBPORT_STORE_SQLITE_SQLITE_SESSION_H_

#include <memory>
#include <string>

#include "store/store_session.h"

namespace mb {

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

}  // namespace mb

#endif  // MBPORT_STORE_SQLITE_SQLITE_SESSION_H_
