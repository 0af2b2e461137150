/*
 * Connects to a metabase store and wraps changes to it in one write handle. Open checks the
 * location and the settings, registers the store and then connects, leaving the interface in
 * base_; Write uses base_ unchecked, so it needs a successful Open first. Failures come back as
 * text, with the store's reason added by WithStoreReason.
 */
#include "tools/store_connection.h"

#include "metabase/connection.h"
#include "metabase/status.h"
#include "platform/utf.h"
#include "store/location.h"
#include "store/registration.h"
#include "store/settings.h"

namespace mb {

std::string WithStoreReason(std::string message) {
  const std::u16string why = TakeErrorDescription();
  if (!why.empty()) message += "; " + Utf16ToUtf8(why);
  return message;
}

std::string StoreFailure(const std::string& what, HRESULT status) {
  return WithStoreReason(what + " failed (" + Utf16ToUtf8(statusText(status)) +
                         ")");
}

StoreConnection::~StoreConnection() { DisconnectFromMetabase(&base_); }

std::string StoreConnection::Open(const std::string& location) {
  StoreLocation parsed;
  if (std::string refused = ParseStoreLocation(location, &parsed);
      !refused.empty()) {
    return refused;
  }
  StoreSettings settings;
  if (std::string refused = ReadStoreSettings(&settings); !refused.empty()) {
    return refused;
  }
  // Has to come before ConnectToMetabase, which is given no location of its own.
  RegisterMetabaseStore(location);
  if (std::u16string r = ConnectToMetabase(&base_); !r.empty()) {
    // The store's reason names it; without one, a hint of what to check.
    const std::u16string why = TakeErrorDescription();
    if (!why.empty()) return "cannot open the metabase " + Utf16ToUtf8(why);
    return "cannot open the metabase store " + ShownStoreLocation(location) +
           ": " + Utf16ToUtf8(r) + " (" + StoreOpenHint(parsed) + ")";
  }
  return "";
}

std::string StoreConnection::Write(
    const std::function<std::string(METADATA_HANDLE)>& change) {
  METADATA_HANDLE h = 0;
  if (HRESULT s = base_->OpenKey(METADATA_MASTER_ROOT_HANDLE, u"",
                                 METADATA_PERMISSION_WRITE, write_wait_ms_, &h);
      s < 0) {
    return StoreFailure("opening the metabase for writing", s);
  }
  // On failure the handle stays open: releasing the connection rolls it
  // back.
  if (std::string r = change(h); !r.empty()) return r;
  // Closing is what commits, so it can fail even though change succeeded; its status must reach
  // the caller as a failed write.
  if (HRESULT s = base_->CloseKey(h); s < 0) {
    return StoreFailure("saving the changes", s);
  }
  return "";
}

}  // namespace mb
