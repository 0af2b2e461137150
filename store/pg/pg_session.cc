/*
 * Makes store sessions by wrapping a PgEngine in a PackedCore, once libpq has loaded; one entry
 * point checks the schema first, the other does not.
 */
#include "store/pg/pg_session.h"

#include <utility>

#include "store/packed_core.h"
#include "store/pg/libpq.h"
#include "store/pg/pg_engine.h"

namespace mb {
namespace {

HRESULT NoLibPq() {
  SetErrorDescription(
      u"the PostgreSQL client library (libpq.so.5, Debian's libpq5) is not "
      u"installed");
  return E_FAIL;
}

}  // namespace

HRESULT CheckPgStore(const std::string& uri,
                     std::unique_ptr<StoreSession>* checked,
                     std::uint32_t reply_ms) {
  if (LoadLibPq() == nullptr) return NoLibPq();
  auto engine = std::make_unique<PgEngine>(uri, reply_ms);
  // On failure the engine is destroyed on return and *checked keeps its old value.
  if (HRESULT s = engine->CheckSchema(); s < 0) return s;
  *checked = std::make_unique<PackedCore>(std::move(engine));
  return S_OK;
}

HRESULT OpenPgSession(const std::string& uri, bool for_write,
                      std::unique_ptr<StoreSession>* out,
                      std::uint32_t reply_ms) {
  (void)for_write;  // one kind of session serves both
  // CheckSchema is not called on this path, so S_OK says nothing of the store's schema version.
  if (LoadLibPq() == nullptr) return NoLibPq();
  *out =
      std::make_unique<PackedCore>(std::make_unique<PgEngine>(uri, reply_ms));
  return S_OK;
}

}  // namespace mb
