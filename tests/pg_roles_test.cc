// scripts/pg-roles, run as README says on a database of the test cluster:
// each of its four roles can do what its part of a fleet needs and no more,
// the grants made before the store exists cover the tables its owner makes
// later, each role's connections are limited, and a schema name that could
// change what its SQL does is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/pg_test_db.h"
#include "tests/process.h"

namespace mb {
namespace {

const std::string kScript =
    std::string(MBPORT_SOURCE_DIR) + "/scripts/pg-roles";

const char kDenied[] =
    "(Access is denied. Either the open handle does not have read or write "
    "permission as needed, or the user does not have sufficient permissions "
    "to perform the operation.)";

class PgRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (db_.uri().empty()) GTEST_SKIP() << db_.why_not();
    // Roles are the cluster's: named after the test's own database.
    schema_ = "s";
    for (char c : db_.name()) {
      schema_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    schema_.resize(std::min<std::size_t>(schema_.size(), 40));
  }
  void TearDown() override {
    if (!granted_) return;
    for (const char* role : {"owner", "writer", "reader", "watcher"}) {
      (void)db_.Run("DROP OWNED BY " + Role(role));
      (void)db_.Admin("DROP ROLE IF EXISTS " + Role(role));
    }
  }

  std::string Role(const std::string& part) const {
    return schema_ + "_" + part;
  }

  // Runs the script with args, and its SQL on the test database.
  void Grant(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"bash", kScript, schema_};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = RunProcess("/bin/bash", argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    granted_ = true;
    ASSERT_EQ(db_.Run(r.out), "");
    for (const char* role : {"owner", "writer", "reader", "watcher"}) {
      ASSERT_EQ(
          db_.Admin("ALTER ROLE " + Role(role) + " PASSWORD 'pw-" + role + "'"),
          "");
    }
  }

  // The test database's URI as role part.
  std::string Uri(const std::string& part) const {
    std::string uri = db_.uri();
    uri.replace(uri.find("mbport@"), 6, Role(part));
    return uri;
  }

  ProcessResult As(const std::string& part,
                   const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"mbctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(MBCTL_BIN, argv,
                      {"METABASE_DB=" + Uri(part), "PGPASSWORD=pw-" + part});
  }

  PgTestDatabase db_;
  std::string schema_;
  bool granted_ = false;  // the roles may be there: dropped at the end
};

TEST_F(PgRolesTest, EachRoleDoesItsPartAndNoMore) {
  ASSERT_NO_FATAL_FAILURE(Grant());
  // Only the owner makes the store.
  ProcessResult r = As("writer", {"add", "/W"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "mbctl: opening the metabase for writing failed " +
                       std::string(kDenied) + "; store " + Uri("writer") +
                       ": permission denied for schema " + schema_ +
                       " (SQLSTATE 42501)\n");
  ASSERT_EQ(As("owner", {"add", "/W"}).exit_code, 0) << r.err;

  // The grants made before cover the tables made since.
  r = As("writer", {"set", "/W", "1", "dword", "5"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = As("reader", {"get", "/W"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "#1 dword attributes=0 user-type=0 5\n");
  r = As("reader", {"add", "/R"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "mbctl: opening the metabase for writing failed " +
                       std::string(kDenied) + "; store " + Uri("reader") +
                       ": permission denied for table mbport_schema "
                       "(SQLSTATE 42501)\n");
  // The watcher's tables are granted once they are there.
  r = As("watcher", {"rev"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "mbctl: cannot open the metabase store " + Uri("watcher") +
                       ": permission denied for table mbport_schema "
                       "(SQLSTATE 42501)\n");
  ASSERT_NO_FATAL_FAILURE(Grant({"--writers", "8"}));
  r = As("watcher", {"rev"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  r = As("watcher", {"add", "/X"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "mbctl: opening the metabase for writing failed " +
                       std::string(kDenied) + "; store " + Uri("watcher") +
                       ": permission denied for table mbport_schema "
                       "(SQLSTATE 42501)\n");
  // Nothing the others tried is there.
  EXPECT_EQ(As("reader", {"ls", "/"}).out, "W\n");

  // Each role's connections are limited; the second run set the writers'.
  std::string limits;
  ASSERT_EQ(db_.Value("SELECT string_agg(rolname || '=' || rolconnlimit, ' ' "
                      "ORDER BY rolname) FROM pg_roles WHERE rolname LIKE '" +
                          schema_ + "\\_%'",
                      &limits),
            "");
  EXPECT_EQ(limits, Role("owner") + "=2 " + Role("reader") + "=64 " +
                        Role("watcher") + "=16 " + Role("writer") + "=8");
}

// The schema goes into SQL as written: anything but a plain lower-case
// name is refused before any SQL is written, as is a count that is not one.
TEST_F(PgRolesTest, ANameOrCountThatIsNotPlainIsRefused) {
  const std::string usage = "usage: " + kScript +
                            " SCHEMA [--writers N] [--readers N] "
                            "[--watchers N]\n";
  const std::string bad_name =
      "pg-roles: the schema must be 1 to 48 of a-z, 0-9 and _, not from a "
      "digit\n" +
      usage;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"web;drop"}, bad_name},
      {{"Web"}, bad_name},
      {{"1web"}, bad_name},
      {{"we b"}, bad_name},
      {{""}, bad_name},
      {{std::string(49, 'a')}, bad_name},
      {{}, bad_name},
      {{"web", "--writers"}, usage},
      {{"web", "--writers", "x"}, usage},
      {{"web", "--writers", "-1"}, usage},
      {{"web", "--owners", "2"}, usage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"bash", kScript};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const ProcessResult r = RunProcess("/bin/bash", argv);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace mb
