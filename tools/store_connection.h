// mbctl's connection to the metabase store, through the Admin Base
// interface as every client reaches it.
#ifndef MBPORT_TOOLS_STORE_CONNECTION_H_
#define MBPORT_TOOLS_STORE_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <string>

#include "metabase/admin_base.h"

namespace mb {

// message, and after it the store's own reason for the failure when it gave
// one ("; store PATH: why"). Takes the thread's error description, so it
// belongs right after the call that failed.
std::string WithStoreReason(std::string message);

// "what failed (the status's text)", with the store's reason.
std::string StoreFailure(const std::string& what, HRESULT status);

// How long a write waits for another writer to finish unless told.
inline constexpr std::uint32_t kDefaultWriteWaitMs = 1000;

class StoreConnection {
 public:
  // A write waits up to write_wait_ms for another writer (or longer, when
  // the store's own setting says so).
  explicit StoreConnection(std::uint32_t write_wait_ms = kDefaultWriteWaitMs)
      : write_wait_ms_(write_wait_ms) {}
  // Releases the connection; a write handle still open is rolled back.
  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  // Makes the store at location the metabase and connects to it. Returns
  // the empty text, or why there is no connection.
  [[nodiscard]] std::string Open(const std::string& location);

  // The connection, from a successful Open until destruction.
  IMSAdminBase* base() const { return base_; }

  // Runs change inside one write handle on the root and commits it. change
  // returns the empty text, or what failed: then nothing it did stays.
  [[nodiscard]] std::string Write(
      const std::function<std::string(METADATA_HANDLE)>& change);

 private:
  std::uint32_t write_wait_ms_;
  IMSAdminBase* base_ = nullptr;  // one reference
};

}  // namespace mb

#endif  // MBPORT_TOOLS_STORE_CONNECTION_H_
