// An environment variable set (or unset) for a test's scope, and put back
// as it was when the scope ends, however the test ends it: an assertion
// that fails returns early, and the next test in the same process must
// find the environment the run was given.
#ifndef MBPORT_TESTS_SCOPED_ENV_H_
#define MBPORT_TESTS_SCOPED_ENV_H_

#include <stdlib.h>

#include <optional>
#include <string>

namespace mb {

class ScopedEnv {
 public:
  // Sets name to value, or unsets it when value is null.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* was = getenv(name_.c_str())) was_ = was;
    Set(value);
  }
  ~ScopedEnv() { Set(was_ ? was_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value within the scope; null unsets it.
  void Set(const char* value) {
    if (value == nullptr) {
      unsetenv(name_.c_str());
    } else {
      setenv(name_.c_str(), value, 1);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> was_;
};

}  // namespace mb

#endif  // MBPORT_TESTS_SCOPED_ENV_H_
