/*
 * Calls attempt in a loop on the caller's thread, timed by a steady clock that changes to the
 * system time do not affect.
 */
#include "store/unreached_retry.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "metabase/status.h"

namespace mb {

HRESULT RetryWhileUnreached(std::uint32_t retry_ms,
                            const std::function<HRESULT()>& attempt) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up =
      Clock::now() + std::chrono::milliseconds(retry_ms);
  std::uint32_t pause_ms = 50;
  for (;;) {
    const HRESULT s = attempt();
    if (s >= 0 || StatusCode(s) != ERROR_UNEXP_NET_ERR) return s;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - Clock::now());
    if (left.count() <= 0) return s;
    // Pauses run 50, 100, 200, 400, 800, then 1000 ms; the last is cut to the time left, and one
    // more attempt follows it.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        left, std::chrono::milliseconds(pause_ms)));
    pause_ms = std::min<std::uint32_t>(pause_ms * 2, 1000);
  }
}

}  // namespace mb
