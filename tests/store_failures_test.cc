// Why a SQLite store fails, as the programs say it: mbport keeps its
// described line on standard output and adds the store's reason as one
// line on standard error; mbctl puts the reason in its one error line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/program_test.h"

namespace mb {
namespace {

class StoreFailuresTest : public ProgramTest {
 protected:
  void SetUp() override {
    // Others (the unprivileged user below) must reach the scratch folder.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }

  // Runs script in bash, with $MBPORT, $MBCTL and $DIR set, as a user whom
  // file permissions bind: as nobody when the tests run as root, who would
  // pass them all.
  ProcessResult Run(const std::string& script) {
    std::vector<std::string> env = Env();
    env.push_back(std::string("MBPORT=") + MBPORT_BIN);
    env.push_back(std::string("MBCTL=") + MBCTL_BIN);
    env.push_back("DIR=" + dir_.path());
    if (geteuid() != 0) {
      return RunProcess("/bin/bash", {"bash", "-c", script}, env);
    }
    return RunProcess("/usr/bin/setpriv",
                      {"setpriv", "--reuid=65534", "--regid=65534",
                       "--clear-groups", "/bin/bash", "-c", script},
                      env);
  }
};

TEST_F(StoreFailuresTest, EachCauseIsNamed) {
  MbctlOk({"add", "/A"});
  ASSERT_EQ(Mbport({"-e", "/A", dir_.File("a.dat")}).exit_code, 1);
  ASSERT_EQ(chmod(dir_.File("a.dat").c_str(), 0644), 0);
  const std::string readonly = dir_.File("readonly");
  ASSERT_EQ(mkdir(readonly.c_str(), 0555), 0);
  const std::string denied =
      "(Access is denied. Either the open handle does not have read or write "
      "permission as needed, or the user does not have sufficient "
      "permissions to perform the operation.)";
  const std::string not_created = "(Cannot create CLSID_MSAdminBase instance)";
  struct Case {
    const char* what;
    std::string store;  // METABASE_DB for the run
    std::string script;
    std::string out;     // exactly
    std::string reason;  // the store's line on standard error, exactly
  };
  const Case cases[] = {
      {"a store file the user cannot read", db_,
       "\"$MBPORT\" -e /A \"$DIR/out.dat\"",
       "CMatabase2File::init() failed " + not_created + "\n",
       "mbport: store " + db_ +
           ": unable to open database file (Permission denied; SQLite code "
           "14)\n"},
      {"the same, through mbctl", db_, "\"$MBCTL\" ls", "",
       "mbctl: cannot open the metabase store " + db_ +
           ": unable to open database file (Permission denied; SQLite code "
           "14)\n"},
      {"a folder the user cannot write", readonly + "/m.db",
       "\"$MBPORT\" -i /A \"$DIR/a.dat\"",
       "CFile2Metabase::init() failed (Cannot open metabase root handle for "
       "writing)\n",
       "mbport: store " + readonly +
           "/m.db: cannot create the store file: Permission denied\n"},
      {"a folder that cannot be made", readonly + "/sub/m.db",
       "\"$MBCTL\" add /A", "",
       "mbctl: opening the metabase for writing failed " + denied + "; store " +
           readonly + "/sub/m.db: cannot create the folder " + readonly +
           "/sub: Permission denied\n"},
      {"too few open files allowed", dir_.File("own/open.db"),
       "ulimit -n 5; exec \"$MBPORT\" -e /A \"$DIR/out.dat\"",
       "CMatabase2File::init() failed " + not_created + "\n",
       "mbport: store " + dir_.File("own/open.db") +
           ": unable to open database file (Too many open files; SQLite code "
           "14)\n"},
  };
  // A store to open, the last case's, in a folder of the user the cases
  // run as, with the -wal and -shm files the store keeps beside it.
  const std::string own = dir_.File("own");
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  db_ = own + "/open.db";
  MbctlOk({"add", "/A"});
  if (geteuid() == 0) {
    for (const std::string& file : {own, db_, db_ + "-wal", db_ + "-shm"}) {
      ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
  }
  db_ = dir_.File("store.db");
  ASSERT_EQ(chmod(db_.c_str(), 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime needs descriptors of its own: with so few,
    // it fails before the program can.
    if (c.script.starts_with("ulimit")) continue;
#endif
    db_ = c.store;
    const ProcessResult r = Run(c.script);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.reason);
  }
  EXPECT_FALSE(FileExists(dir_.File("out.dat")));
  EXPECT_EQ(ListDir(readonly), "");
}

// A store that another process holds in exclusive locking mode: a write
// waits its time-out, not longer, and says the store is busy.
TEST_F(StoreFailuresTest, AStoreHeldByAnotherProcessIsBusyWithinTheTimeOut) {
  MbctlOk({"add", "/A"});
  const std::string fifo = dir_.File("sql.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int said = -1;
  const pid_t holder = StartProcessWithOutput(
      "/bin/bash", {"bash", "-c", "exec sqlite3 \"$0\" < \"$1\"", db_, fifo},
      {}, &said);
  const int sql = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sql, 0);
  // It says so once it holds the lock: the write has taken it.
  const std::string hold =
      "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
      "INSERT INTO keys(parent, name) VALUES(0, x'4200'); SELECT 'held';\n";
  ASSERT_EQ(write(sql, hold.data(), hold.size()),
            static_cast<ssize_t>(hold.size()));
  ASSERT_TRUE(WaitForLine(said, "held"));

  // How long a write waits: what the caller asks for (mbctl --wait, 1000 ms
  // unless told), or the store's METABASE_WAIT_MS when that is longer.
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* setting;  // METABASE_WAIT_MS, or null
    int waited_ms;
  };
  const std::string none = dir_.File("none.dat");
  const Case cases[] = {
      {"mbctl as is", {"mbctl", "add", "/B"}, nullptr, 1000},
      {"mbctl told", {"mbctl", "--wait", "200", "add", "/B"}, nullptr, 200},
      {"mbctl told after the command",
       {"mbctl", "add", "/B", "--wait", "0"},
       nullptr,
       0},
      {"mbctl told less than the store's setting",
       {"mbctl", "--wait", "200", "add", "/B"},
       "700",
       700},
      {"mbctl told more than the store's setting",
       {"mbctl", "--wait", "700", "add", "/B"},
       "200",
       700},
      {"mbport under a store setting",
       {"mbport", "-i", "/A", none},
       "1500",
       1500},
      {"mbport under a zero setting", {"mbport", "-i", "/A", none}, "0", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = Env();
    if (c.setting != nullptr) {
      env.push_back(std::string("METABASE_WAIT_MS=") + c.setting);
    }
    const bool mbctl = c.argv[0] == "mbctl";
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r =
        RunProcess(mbctl ? MBCTL_BIN : MBPORT_BIN, c.argv, env);
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string reason = "store " + db_ +
                               ": busy: another process holds the store "
                               "locked (waited " +
                               std::to_string(c.waited_ms) + " ms)\n";
    if (mbctl) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.err.ends_with("; " + reason)) << r.err;
    } else {
      EXPECT_EQ(r.out,
                "CFile2Metabase::init() failed (Cannot open metabase root "
                "handle for writing)\n");
      EXPECT_EQ(r.err, "mbport: " + reason);
    }
    // At least the wait it was given; how much longer a loaded machine
    // takes is no fault.
    EXPECT_GE(waited, std::chrono::milliseconds(c.waited_ms * 9 / 10));
  }

  close(sql);  // the holder reads the end and lets go
  WaitProcess(holder);
  close(said);
  MbctlOk({"add", "/B"});
}

}  // namespace
}  // namespace mb
