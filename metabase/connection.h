// Connecting to the Admin Base Object: COM initialisation, then an instance
// of CLSID_MSAdminBase.
#ifndef MBPORT_METABASE_CONNECTION_H_
#define MBPORT_METABASE_CONNECTION_H_

#include <string>

#include "metabase/admin_base.h"

namespace mb {

// On success *base holds one reference and COM is initialised once for this
// thread; returns the empty text. On failure returns "CoInitialize() failed"
// or "Cannot create CLSID_MSAdminBase instance", with nothing held.
[[nodiscard]] std::u16string ConnectToMetabase(IMSAdminBase** base);

// Releases *base, clears it and ends the COM use of ConnectToMetabase;
// nothing when *base is null.
void DisconnectFromMetabase(IMSAdminBase** base);

}  // namespace mb

#endif  // MBPORT_METABASE_CONNECTION_H_
