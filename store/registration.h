// Makes the metabase store the class behind CLSID_MSAdminBase.
#ifndef MBPORT_STORE_REGISTRATION_H_
#define MBPORT_STORE_REGISTRATION_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/com.h"
#include "store/settings.h"
#include "store/store_session.h"

namespace mb {

// Wraps each engine session an object opens: tests make engine calls fail
// this way, on any engine.
using SessionWrapper =
    std::function<std::unique_ptr<StoreSession>(std::unique_ptr<StoreSession>)>;

// A factory of Admin Base Objects on the store at location, with settings.
// Creation fails, saying why (platform/com.h), when the location is
// refused, the store cannot be reached, or it is not a store of a schema
// this build reads. On PostgreSQL the connection that checked the store
// serves the object's first session: a tool's run makes one connection.
ClassFactory MetabaseStoreFactory(const std::string& location,
                                  SessionWrapper wrap = {},
                                  StoreSettings settings = {});

// Registers MetabaseStoreFactory for CLSID_MSAdminBase with the settings
// of the environment, read now, as an empty location means
// DefaultStoreLocation(). A refused setting makes every creation fail,
// saying why.
void RegisterMetabaseStore(const std::string& location = "");

}  // namespace mb

#endif  // MBPORT_STORE_REGISTRATION_H_
