#include "store/location.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace mb {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StoreLocationTest, Precedence) {
  struct Case {
    const char* db;
    const char* xdg;
    std::string expected;
  };
  const Case cases[] = {
      {"/tmp/x.db", "/data", "/tmp/x.db"},
      {"", "/data", "/data/metabase/metabase.db"},
      {nullptr, "/data", "/data/metabase/metabase.db"},
      {nullptr, "relative", "/home/u/.local/share/metabase/metabase.db"},
      {nullptr, nullptr, "/home/u/.local/share/metabase/metabase.db"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv db("METABASE_DB", c.db);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(DefaultStoreLocation(), c.expected);
  }
}

}  // namespace
}  // namespace mb
