/*
 * Checks that ScopedEnv restores a variable, whether it was set or unset, when a fatal assertion
 * returns early from the function holding it.
 */
#include "tests/scoped_env.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace mb {
namespace {

constexpr const char* kName = "MBPORT_SCOPED_ENV_TEST";

// Returns void because FAIL() does a plain return, which still runs the destructor of changed.
void FailWhileSetTo(const char* value) {
  ScopedEnv changed(kName, value);
  FAIL() << "an assertion that ends the scope";
}

TEST(ScopedEnvTest, PutsTheVariableBackWhenAnAssertionEndsTheScope) {
  for (const char* before : {"before", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(before == nullptr ? "(unset)" : before);
    ScopedEnv outer(kName, before);
    EXPECT_FATAL_FAILURE(FailWhileSetTo("inside"),
                         "an assertion that ends the scope");
    EXPECT_FATAL_FAILURE(FailWhileSetTo(nullptr),
                         "an assertion that ends the scope");
    if (before == nullptr) {
      EXPECT_EQ(getenv(kName), nullptr);
    } else {
      EXPECT_STREQ(getenv(kName), before);
    }
  }
  // Each pass's outer has put back what it found, so this needs a run started without the
  // variable.
  EXPECT_EQ(getenv(kName), nullptr);
}

}  // namespace
}  // namespace mb
