#include "tools/store_connection.h"

#include "metabase/connection.h"
#include "metabase/status.h"
#include "platform/utf.h"
#include "store/location.h"
#include "store/registration.h"

namespace mb {
namespace {

// How long a command waits for another writer to finish.
constexpr std::uint32_t kWriteTimeoutMs = 1000;

std::string Failed(const std::string& what, HRESULT status) {
  return what + " failed (" + Utf16ToUtf8(statusText(status)) + ")";
}

}  // namespace

StoreConnection::~StoreConnection() { DisconnectFromMetabase(&base_); }

std::string StoreConnection::Open(const std::string& location) {
  StoreLocation parsed;
  if (std::string refused = ParseStoreLocation(location, &parsed);
      !refused.empty()) {
    return refused;
  }
  RegisterMetabaseStore(location);
  if (std::u16string r = ConnectToMetabase(&base_); !r.empty()) {
    return "cannot open the metabase store " + ShownStoreLocation(location) +
           ": " + Utf16ToUtf8(r) + " (" + StoreOpenHint(parsed) + ")";
  }
  return "";
}

std::string StoreConnection::Write(
    const std::function<std::string(METADATA_HANDLE)>& change) {
  METADATA_HANDLE h = 0;
  if (HRESULT s =
          base_->OpenKey(METADATA_MASTER_ROOT_HANDLE, u"",
                         METADATA_PERMISSION_WRITE, kWriteTimeoutMs, &h);
      s < 0) {
    return Failed("opening the metabase for writing", s);
  }
  // On failure the handle stays open: releasing the connection rolls it
  // back.
  if (std::string r = change(h); !r.empty()) return r;
  if (HRESULT s = base_->CloseKey(h); s < 0) {
    return Failed("saving the changes", s);
  }
  return "";
}

}  // namespace mb
