// mbport and mbctl on a PostgreSQL store whose server stops answering one
// connection (a relay in the test that falls silent, as a server whose
// process is stopped does: its kernel still takes what it is sent): the
// write fails once METABASE_REPLY_MS has passed, a commit so cut is not
// tried again, and a watcher takes it for a lost connection and goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/testing/silent_relay.h"
#include "tests/pg_test_db.h"
#include "tests/port_bytes.h"
#include "tests/process.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

class PgSilentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (db_.uri().empty()) GTEST_SKIP() << db_.why_not();
    relay_ = std::make_unique<SilentRelay>("127.0.0.1", db_.port());
    ASSERT_NE(relay_->port(), 0) << relay_->error();
    relayed_ = db_.UriAtPort(relay_->port());
  }

  // The store through the relay, the server's password given as the
  // password file gives it for the server's own port; a short wait for a
  // reply, and a long retry that must not be used.
  std::vector<std::string> Env(const std::string& uri) const {
    return {"METABASE_DB=" + uri, "PGPASSWORD=" + db_.Password(),
            "METABASE_REPLY_MS=1000", "METABASE_RETRY_MS=600000"};
  }

  ProcessResult Run(const char* program, const std::string& uri,
                    const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(program, argv, Env(uri));
  }

  PgTestDatabase db_;
  std::unique_ptr<SilentRelay> relay_;
  std::string relayed_;
  TempDir dir_;
};

// The commit's message, not a temporary table's ON COMMIT.
const std::string kCommit = std::string("COMMIT") + '\0';

TEST_F(PgSilentServerTest,
       AnImportWhoseCommitIsNotAnsweredFailsAndIsNotRetried) {
  using namespace port_bytes;
  const std::string file = dir_.File("w.dat");
  WriteFileOrDie(file, KeyPath(u"/W") + SubkeyName(u"a") + KeyPath(u"/W/a") +
                           RecordItem({.identifier = 1}, "value"));
  ASSERT_EQ(Run(MBCTL_BIN, db_.uri(), {"add", "/Other"}).exit_code, 0);
  relay_->SilenceWhenSent(kCommit);
  const ProcessResult r = Run(MBPORT_BIN, relayed_, {"-i", "/W", file});
  relay_->AwaitSilence();
  EXPECT_EQ(r.out,
            "/W\n/W/a\nCFile2Metabase::close() failed (Unknown error)\n");
  EXPECT_EQ(r.err, "mbport: store " + relayed_ +
                       ": the server did not answer the commit within 1000 "
                       "ms (METABASE_REPLY_MS), so the connection was closed "
                       "and whether the transaction committed is unknown\n");
  // Neither tried again nor cancelled: no other connection was made.
  EXPECT_EQ(relay_->accepted(), 1);
  // The commit never reached the server.
  const ProcessResult ls = Run(MBCTL_BIN, db_.uri(), {"ls", "/"});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_EQ(ls.out, "Other\n");
}

// Its revisions read through a connection that falls silent, a watcher
// says it lost the store, connects again and goes on: nothing missed.
TEST_F(PgSilentServerTest, AWatcherWhoseServerFallsSilentGoesOn) {
  ASSERT_EQ(Run(MBCTL_BIN, db_.uri(), {"add", "/W"}).exit_code, 0);
  const std::string out = dir_.File("watch.out");
  relay_->SilenceWhenSent("list_revisions");
  std::vector<std::string> env = Env(relayed_);
  env.push_back(std::string("MBCTL=") + MBCTL_BIN);
  const pid_t watcher = StartProcess(
      "/bin/bash",
      {"bash", "-c", "exec \"$MBCTL\" watch /W --since 1 >\"$0\" 2>\"$0.err\"",
       out},
      env);
  // Whether the watcher lists it at its start or once told of the commit,
  // the listing falls silent.
  ASSERT_EQ(Run(MBCTL_BIN, db_.uri(), {"add", "/W/a"}).exit_code, 0);
  relay_->AwaitSilence();
  // Until it has printed the revision, or ended.
  std::string printed;
  int status = -1;
  while ((printed = ReadFileOrDie(out)).find('\n') == std::string::npos &&
         !ProcessEnded(watcher, &status)) {
    usleep(20 * 1000);
  }
  if (status == -1) {
    kill(watcher, SIGTERM);
    status = WaitProcess(watcher);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, "2 /W/a\n");
  EXPECT_EQ(ReadFileOrDie(out + ".err"),
            "mbctl: watch /W: lost the store (store " + relayed_ +
                ": the server did not answer within 1000 ms "
                "(METABASE_REPLY_MS), so the connection was closed); trying "
                "again for up to 300000 ms\n"
                "mbctl: watch /W: the store is back; going on after revision "
                "1\n");
}

}  // namespace
}  // namespace mb
