// Trying again a step that could not reach the store's server.
#ifndef MBPORT_STORE_UNREACHED_RETRY_H_
#define MBPORT_STORE_UNREACHED_RETRY_H_

#include <cstdint>
#include <functional>

#include "platform/com.h"

namespace mb {

// Runs attempt until it returns anything but 59 (ERROR_UNEXP_NET_ERR: no
// server could be reached, or none that takes writes), or until retry_ms
// have passed since the first try; returns its last status. Only for a
// step that sent nothing the server acted on when it failed so (a
// connection being made, a transaction being begun): trying it again on
// whichever server now answers cannot do anything twice. The pauses grow
// from 50 ms to a second, so that a server that comes back is found soon
// and one that does not is not hammered.
[[nodiscard]] HRESULT RetryWhileUnreached(
    std::uint32_t retry_ms, const std::function<HRESULT()>& attempt);

}  // namespace mb

#endif  // MBPORT_STORE_UNREACHED_RETRY_H_
