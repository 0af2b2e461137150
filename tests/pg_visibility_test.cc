// Which store a PostgreSQL URI names, and what a role that cannot see it
// is told: a reader refuses a store it cannot see, naming the cause, and
// never reads an empty tree; only a writer makes a store; a schema named
// in the URI is one quoted identifier, whatever its name holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/pg_test_db.h"
#include "tests/process.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

class PgVisibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (db_.uri().empty()) GTEST_SKIP() << db_.why_not();
    reader_ = db_.name() + "_reader";
    ASSERT_EQ(
        db_.Admin("CREATE ROLE " + reader_ + " LOGIN PASSWORD 'reader-secret'"),
        "");
    ASSERT_EQ(db_.Run("CREATE SCHEMA web"), "");
  }
  void TearDown() override {
    if (reader_.empty()) return;
    (void)db_.Run("DROP OWNED BY " + reader_);
    (void)db_.Admin("DROP ROLE " + reader_);
  }

  // The test database's URI with query (may be empty) as the reader or
  // the owner.
  std::string Uri(bool as_reader, const std::string& query = "") const {
    std::string uri = db_.uri();
    if (as_reader) uri.replace(uri.find("mbport@"), 6, reader_);
    return query.empty() ? uri : uri + "?" + query;
  }
  ProcessResult Run(const char* program, const std::string& uri,
                    const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"METABASE_DB=" + uri};
    if (uri.find(reader_ + "@") != std::string::npos) {
      env.push_back("PGPASSWORD=reader-secret");
    }
    return RunProcess(program == std::string("mbport") ? MBPORT_BIN : MBCTL_BIN,
                      argv, env);
  }

  PgTestDatabase db_;
  std::string reader_;
  TempDir dir_;
};

TEST_F(PgVisibilityTest, AReaderThatCannotSeeTheStoreRefusesItSayingWhy) {
  // A store in web, which the reader may connect beside but not use.
  ASSERT_EQ(Run("mbctl", Uri(false, "schema=web"), {"add", "/Web"}).exit_code,
            0);
  const std::string not_found = "(The specified path is not found.)";
  const std::string denied =
      "(Access is denied. Either the open handle does not have read or write "
      "permission as needed, or the user does not have sufficient "
      "permissions to perform the operation.)";
  struct Case {
    const char* query;
    const char* search_path;  // the reader's own, when not empty
    std::string status;
    std::string why;
  } cases[] = {
      {"", "", not_found,
       "no metabase store in the schemas of the search_path (\"$user\", "
       "public); the first write creates it"},
      {"schema=web", "", denied,
       "this role may not use the schema web (it lacks USAGE on it), which "
       "holds a store"},
      {"schema=nowhere", "", not_found,
       "the schema nowhere does not exist (the URI's schema=)"},
      {"schema=public", "", not_found,
       "no metabase store in the schema public; the first write creates it"},
      {"", "web", denied,
       "this role may not use the schema web (it lacks USAGE on it), which "
       "holds a store"},
      {"", "nowhere", not_found,
       "the search_path (nowhere) names no schema this role may use; name "
       "the store's with the URI's schema="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.search_path);
    ASSERT_EQ(db_.Run("ALTER ROLE " + reader_ + " IN DATABASE " + db_.name() +
                      (*c.search_path
                           ? std::string(" SET search_path = ") + c.search_path
                           : std::string(" RESET search_path"))),
              "");
    const std::string uri = Uri(true, c.query);
    const std::string reason = "store " + uri + ": " + c.why;
    const ProcessResult rev = Run("mbctl", uri, {"rev"});
    EXPECT_EQ(rev.exit_code, 1);
    EXPECT_EQ(rev.err, "mbctl: rev failed " + c.status + "; " + reason + "\n");
    const ProcessResult tree = Run("mbctl", uri, {"tree", "/"});
    EXPECT_EQ(tree.exit_code, 1);
    EXPECT_EQ(tree.out, "");
    EXPECT_NE(tree.err.find("; " + reason + "\n"), std::string::npos)
        << tree.err;
    const ProcessResult watch = Run("mbctl", uri, {"watch", "/"});
    EXPECT_EQ(watch.exit_code, 1);
    EXPECT_EQ(watch.err,
              "mbctl: watch / failed " + c.status + "; " + reason + "\n");
    // An export fails as an export does, leaving no file.
    const std::string file = dir_.File("export.dat");
    const ProcessResult exported = Run("mbport", uri, {"-e", "/", file});
    EXPECT_EQ(exported.out,
              "enumData(/) failed (EnumData(/,0) failed " + c.status + ")\n");
    EXPECT_EQ(exported.err, "mbport: " + reason + "\n");
    EXPECT_NE(exported.exit_code, 1);
    EXPECT_FALSE(FileExists(file));
  }

  // Given the privileges, the reader reads the store the URI names.
  ASSERT_EQ(db_.Run("ALTER ROLE " + reader_ + " IN DATABASE " + db_.name() +
                    " RESET search_path;"
                    "GRANT USAGE ON SCHEMA web TO " +
                    reader_ + "; GRANT SELECT ON ALL TABLES IN SCHEMA web TO " +
                    reader_),
            "");
  const ProcessResult tree = Run("mbctl", Uri(true, "schema=web"), {"ls", "/"});
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  EXPECT_EQ(tree.out, "Web\n");
}

// The schema's name is outside input: it is the one schema of the path,
// whatever quotes, separators or statements it holds.
TEST_F(PgVisibilityTest, ASchemaNameIsOneIdentifierWhateverItHolds) {
  const std::string name = "w\"; DROP TABLE canary; --, public";
  ASSERT_EQ(db_.Run("CREATE TABLE canary(v int);"
                    "CREATE SCHEMA \"w\"\"; DROP TABLE canary; --, public\""),
            "");
  const std::string encoded =
      "w%22%3B%20DROP%20TABLE%20canary%3B%20--%2C%20public";
  const std::string uri = Uri(false, "schema=" + encoded);
  const ProcessResult add = Run("mbctl", uri, {"add", "/Odd"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  std::string value;
  // (No single quote in it: it can stand in the test's own statement.)
  ASSERT_EQ(db_.Value("SELECT count(*) FROM pg_tables WHERE schemaname = '" +
                          name + "' AND tablename = 'mbport_keys'",
                      &value),
            "");
  EXPECT_EQ(value, "1");
  ASSERT_EQ(db_.Value("SELECT count(*) FROM canary", &value), "");
  EXPECT_EQ(value, "0");
  // Nothing went to public, or to web.
  const ProcessResult elsewhere = Run("mbctl", Uri(false), {"ls", "/"});
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_EQ(Run("mbctl", uri, {"ls", "/"}).out, "Odd\n");
}

}  // namespace
}  // namespace mb
