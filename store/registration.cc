/*
 * Turns a store location and settings into a class factory and registers it. The location is
 * parsed once, when the factory is made; the store itself is contacted at each creation, which
 * checks it before building the object. A location or setting that is refused still yields a
 * factory, so the reason reaches whoever tries to create the object.
 */
#include "store/registration.h"

#include "metabase/admin_base.h"
#include "platform/utf.h"
#include "store/admin_base_object.h"
#include "store/location.h"
#include "store/pg/pg_session.h"
#include "store/sqlite/sqlite_session.h"
#include "store/unreached_retry.h"

namespace mb {

namespace {

// A factory whose every creation fails, saying why.
ClassFactory Refusing(std::string why) {
  // The interface is tested first, as in the working factory, so an unsupported one gets
  // E_NOINTERFACE under both and leaves the error description alone.
  return [why = std::move(why)](const IID& iid, void**) -> HRESULT {
    if (!(iid == IID_IMSAdminBase)) return E_NOINTERFACE;
    SetErrorDescription(U16(why));
    return E_INVALIDARG;
  };
}

}  // namespace

ClassFactory MetabaseStoreFactory(const std::string& location,
                                  SessionWrapper wrap, StoreSettings settings) {
  StoreLocation parsed;
  if (std::string refused = ParseStoreLocation(location, &parsed);
      !refused.empty()) {
    return Refusing(std::move(refused));
  }
  const bool pg = parsed.engine == StoreEngine::kPostgres;
  return [location = parsed.value, pg, wrap, settings](const IID& iid,
                                                       void** out) -> HRESULT {
    // Tested before the store is contacted, so a wrong interface costs no connection or retries.
    if (!(iid == IID_IMSAdminBase)) return E_NOINTERFACE;
    // The session that checked the store, until a session is first opened.
    auto checked = std::make_shared<std::unique_ptr<StoreSession>>();
    // A connection that cannot be made (a failover under way) is tried
    // again as a writer's transaction is: the check sends nothing.
    if (HRESULT s = RetryWhileUnreached(
            settings.write_retry_ms,
            [&] {
              return pg ? CheckPgStore(location, checked.get(),
                                       settings.reply_ms)
                        : CheckSqliteStore(location);
            });
        s < 0) {
      return s;
    }
    // The opener shares checked through a shared_ptr because capturing a unique_ptr would make the
    // lambda impossible to copy.
    auto* object = new AdminBaseObject(
        [location, pg, wrap, checked, reply_ms = settings.reply_ms](
            bool for_write, std::unique_ptr<StoreSession>* session) {
          HRESULT s = S_OK;
          // Moving the session out leaves *checked null, so later calls open their own.
          // CheckSqliteStore is given no session to fill, so on SQLite even the first call opens
          // one.
          if (*checked) {
            *session = std::move(*checked);
          } else {
            s = pg ? OpenPgSession(location, for_write, session, reply_ms)
                   : OpenSqliteSession(location, for_write, session);
          }
          // Applies to the checking session too, so a wrapper sees the first session as well as
          // later ones; a failed open is not wrapped.
          if (s >= 0 && wrap) *session = wrap(std::move(*session));
          return s;
        },
        settings);
    *out = static_cast<IMSAdminBase*>(object);
    return S_OK;
  };
}

void RegisterMetabaseStore(const std::string& location) {
  StoreSettings settings;
  const std::string refused = ReadStoreSettings(&settings);
  (void)CoRegisterClass(
      CLSID_MSAdminBase,
      refused.empty()
          ? MetabaseStoreFactory(
                location.empty() ? DefaultStoreLocation() : location, {},
                settings)
          : Refusing(refused));
}

}  // namespace mb
