#include "store/unreached_retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "metabase/status.h"

namespace mb {
namespace {

// Only a server not reached is tried again, and only while the time lasts.
TEST(UnreachedRetryTest, OnlyAnUnreachedServerIsTriedAgainWhileTheTimeLasts) {
  const HRESULT lost = StatusFromError(ERROR_UNEXP_NET_ERR);
  const HRESULT busy = StatusFromError(ERROR_PATH_BUSY);
  struct Case {
    std::uint32_t retry_ms;
    std::vector<HRESULT> answers;  // the attempts' statuses, in turn
    HRESULT result;
    int attempts;
  } cases[] = {
      {60000, {S_OK}, S_OK, 1},
      {60000, {lost, lost, S_OK}, S_OK, 3},
      {60000, {lost, busy, S_OK}, busy, 2},
      {60000, {E_FAIL}, E_FAIL, 1},
      {0, {lost, S_OK}, lost, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.size());
    int attempts = 0;
    EXPECT_EQ(
        RetryWhileUnreached(c.retry_ms, [&] { return c.answers[attempts++]; }),
        c.result);
    EXPECT_EQ(attempts, c.attempts);
  }
}

}  // namespace
}  // namespace mb
