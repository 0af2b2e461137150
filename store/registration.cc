#include "store/registration.h"

#include "metabase/admin_base.h"
#include "platform/utf.h"
#include "store/admin_base_object.h"
#include "store/location.h"
#include "store/pg/pg_session.h"
#include "store/sqlite/sqlite_session.h"

namespace mb {

ClassFactory MetabaseStoreFactory(const std::string& location,
                                  SessionWrapper wrap) {
  // A refused location makes every creation fail, saying why.
  StoreLocation parsed;
  if (std::string refused = ParseStoreLocation(location, &parsed);
      !refused.empty()) {
    return [refused](const IID& iid, void**) -> HRESULT {
      if (!(iid == IID_IMSAdminBase)) return E_NOINTERFACE;
      SetErrorDescription(U16(refused));
      return E_INVALIDARG;
    };
  }
  const bool pg = parsed.engine == StoreEngine::kPostgres;
  return [location = parsed.value, pg, wrap](const IID& iid,
                                             void** out) -> HRESULT {
    if (!(iid == IID_IMSAdminBase)) return E_NOINTERFACE;
    if (HRESULT s = pg ? CheckPgStore(location) : CheckSqliteStore(location);
        s < 0) {
      return s;
    }
    auto* object = new AdminBaseObject(
        [location, pg, wrap](bool for_write,
                             std::unique_ptr<StoreSession>* session) {
          const HRESULT s =
              pg ? OpenPgSession(location, for_write, session)
                 : OpenSqliteSession(location, for_write, session);
          if (s >= 0 && wrap) *session = wrap(std::move(*session));
          return s;
        });
    *out = static_cast<IMSAdminBase*>(object);
    return S_OK;
  };
}

void RegisterMetabaseStore(const std::string& location) {
  (void)CoRegisterClass(
      CLSID_MSAdminBase,
      MetabaseStoreFactory(location.empty() ? DefaultStoreLocation()
                                            : location));
}

}  // namespace mb
