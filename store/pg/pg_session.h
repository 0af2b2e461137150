// The PostgreSQL engine of the metabase store, for a metabase that many
// machines share.
//
// The store is a few tables in the database a libpq connection URI names:
// its schema version, its keys, its large values and its history. Schema
// version 3 keeps one row per key, with the key's items packed in it as
// the SQLite engine packs them (store/packed_items.h) and the numbers of
// its items and children, which an enumeration that ends early is checked
// against. A write transaction holds a key's items until it moves on to
// another key or commits, and sends the rows so made in bulk (COPY), so
// that each row is written once. Stores of versions 1 and 2, a row per
// item, are read as they are and converted at their first write, inside
// its transaction.
//
// A write transaction holds the store's write lock, a row lock on its
// schema row taken within the caller's time-out, so writers never
// interleave; only a role that may write the store can take it, and it
// covers that store alone. A client that dies or loses its connection has
// its transaction rolled back by the server. A
// read session is one REPEATABLE READ, READ ONLY transaction: one snapshot.
// Names are kept as their UTF-16LE bytes and values as given. No SQL is
// ever built from input: every value is a bound parameter.
#ifndef MBPORT_STORE_PG_PG_SESSION_H_
#define MBPORT_STORE_PG_PG_SESSION_H_

#include <memory>
#include <string>

#include "store/store_session.h"

namespace mb {

// The schema version this build reads and writes.
inline constexpr int kPgSchemaVersion = 3;

// Checks that uri reaches a database whose store, if it has one yet, is of
// a schema version no newer than ours. Returns S_OK and the session whose
// connection checked, for any use, or a failure status.
[[nodiscard]] HRESULT CheckPgStore(const std::string& uri,
                                   std::unique_ptr<StoreSession>* checked);

// Opens a session on the store in the database uri names. The schema is
// created by the first write transaction.
[[nodiscard]] HRESULT OpenPgSession(const std::string& uri, bool for_write,
                                    std::unique_ptr<StoreSession>* out);

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_SESSION_H_
