// The metabase store on PostgreSQL: the packed-row core
// (store/packed_core.h) over the PostgreSQL engine (pg_engine.h), for a
// metabase that many machines share.
#ifndef MBPORT_STORE_PG_PG_SESSION_H_
#define MBPORT_STORE_PG_PG_SESSION_H_

#include <memory>
#include <string>

#include "store/settings.h"
#include "store/store_session.h"

namespace mb {

// Checks that uri reaches a database whose store, if it has one yet, is of
// a schema version no newer than ours. Returns S_OK and the session whose
// connection checked, for any use, or a failure status. Each wait for the
// server's reply lasts at most reply_ms beyond its lock waits
// (METABASE_REPLY_MS).
[[nodiscard]] HRESULT CheckPgStore(const std::string& uri,
                                   std::unique_ptr<StoreSession>* checked,
                                   std::uint32_t reply_ms = kDefaultReplyMs);

// Opens a session on the store in the database uri names, as CheckPgStore
// bounds its waits. The schema is created by the first write transaction.
[[nodiscard]] HRESULT OpenPgSession(const std::string& uri, bool for_write,
                                    std::unique_ptr<StoreSession>* out,
                                    std::uint32_t reply_ms = kDefaultReplyMs);

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_SESSION_H_
