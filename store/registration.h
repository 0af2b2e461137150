// Makes the metabase store the class behind CLSID_MSAdminBase.
#ifndef MBPORT_STORE_REGISTRATION_H_
#define MBPORT_STORE_REGISTRATION_H_

#include <string>

#include "platform/com.h"

namespace mb {

// A factory of Admin Base Objects on the store at location. Creation fails
// when the file there is not a store or has a newer schema.
ClassFactory MetabaseStoreFactory(const std::string& location);

// Registers MetabaseStoreFactory for CLSID_MSAdminBase; an empty location
// means DefaultStoreLocation(), read now.
void RegisterMetabaseStore(const std::string& location = "");

}  // namespace mb

#endif  // MBPORT_STORE_REGISTRATION_H_
