// A fixture for tests that run mbport and mbctl as programs, as a user
// would, against a store file in a scratch folder.
#ifndef MBPORT_TESTS_PROGRAM_TEST_H_
#define MBPORT_TESTS_PROGRAM_TEST_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/process.h"
#include "tests/temp_dir.h"

namespace mb {

class ProgramTest : public ::testing::Test {
 protected:
  // The environment that points both programs at db_, and at a key file
  // of the test's own for secure items.
  std::vector<std::string> Env() const {
    return {"METABASE_DB=" + db_, "METABASE_KEY_FILE=" + keys_};
  }

  ProcessResult Mbport(const std::vector<std::string>& args,
                       const std::string& argv0 = "mbport") {
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(MBPORT_BIN, argv, Env());
  }

  // Starts mbport without waiting; its output goes to /dev/null.
  pid_t StartMbport(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"mbport"};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProcess(MBPORT_BIN, argv, Env());
  }

  // An mbport -i of key reading a FIFO, started and given the FIFO's
  // writing end: until that end is closed it holds the write lock. The
  // import opens its file only once it holds the lock, and the FIFO's
  // writing end opens only once its reading end is open: when this
  // returns, the lock is held.
  struct FifoImport {
    pid_t pid;
    int writer;  // -1 when the FIFO could not be opened
  };
  FifoImport StartImportFromFifo(const std::string& key) {
    const std::string fifo = dir_.File("fifo");
    if (mkfifo(fifo.c_str(), 0600) != 0) return {-1, -1};
    const pid_t pid = StartMbport({"-i", key, fifo});
    return {pid, open(fifo.c_str(), O_WRONLY | O_CLOEXEC)};
  }

  // Starts an import of file under key through a FIFO, feeds it the first
  // half of the file and kills it with SIGKILL while it holds the write
  // lock, half way through its transaction: once it has read all it was
  // given.
  void KillImportHalfWay(const std::string& key, const std::string& file) {
    const FifoImport importer = StartImportFromFifo(key);
    ASSERT_GE(importer.writer, 0);
    const std::string bytes = ReadFileOrDie(file);
    const size_t half = bytes.size() / 2;
    ASSERT_EQ(write(importer.writer, bytes.data(), half),
              static_cast<ssize_t>(half));
    ASSERT_NO_FATAL_FAILURE(WaitUntilRead(importer.writer, importer.pid));
    kill(importer.pid, SIGKILL);
    EXPECT_EQ(WaitProcess(importer.pid), 128 + SIGKILL);
    close(importer.writer);
  }

  // Waits until reader, the process reading the pipe or FIFO whose writing
  // end is fd, has taken every byte written to it; fails if it ends first.
  static void WaitUntilRead(int fd, pid_t reader) {
    for (;;) {
      int unread = 0;
      ASSERT_EQ(ioctl(fd, FIONREAD, &unread), 0);
      if (unread == 0) return;
      siginfo_t info = {};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(reader), &info,
                       WEXITED | WNOHANG | WNOWAIT),
                0);
      ASSERT_EQ(info.si_pid, 0) << "the reader ended with bytes unread";
      const timespec a_moment = {0, 1000 * 1000};
      nanosleep(&a_moment, nullptr);
    }
  }

  // Runs script in bash with $MBCTL and $MBPORT naming the programs.
  ProcessResult Shell(const std::string& script) {
    std::vector<std::string> env = Env();
    env.push_back(std::string("MBCTL=") + MBCTL_BIN);
    env.push_back(std::string("MBPORT=") + MBPORT_BIN);
    return RunProcess("/bin/bash", {"bash", "-c", script}, env);
  }

  // A script for Shell and all it must give.
  struct ScriptCase {
    const char* what;
    std::string script;
    int exit_code;
    std::string out;
    std::string err;
  };

  // Runs each case's script, in folder when one is given, and compares its
  // output, errors and status.
  void ExpectScripts(const std::vector<ScriptCase>& cases,
                     const std::string& folder = "") {
    for (const ScriptCase& c : cases) {
      SCOPED_TRACE(c.what);
      const ProcessResult r = Shell(
          folder.empty() ? c.script : "cd '" + folder + "' && " + c.script);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.exit_code, c.exit_code);
    }
  }

  ProcessResult Mbctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"mbctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(MBCTL_BIN, argv, Env());
  }

  void MbctlOk(const std::vector<std::string>& args) {
    const ProcessResult r = Mbctl(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The whole subtree under path, secure values included.
  std::string Tree(const std::string& path) {
    const ProcessResult r = Mbctl({"tree", path, "--show-secure"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // The export of path, or "" with a test failure.
  std::string Export(const std::string& path) {
    const std::string out = dir_.File("out.dat");
    std::remove(out.c_str());
    const ProcessResult r = Mbport({"-e", path, out});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    return FileExists(out) ? ReadFileOrDie(out) : "";
  }

  // Makes db_ the file bytes were, with no journal beside it.
  void PutBack(const std::string& bytes) {
    for (const char* leftover : {"-wal", "-shm"}) {
      std::remove((db_ + leftover).c_str());
    }
    WriteFileOrDie(db_, bytes);
  }

  // Calls restore(), runs mbctl with args to its end, which must succeed,
  // counting the calls it makes (RunKilledAtCall), and calls done() on
  // what it left; then, at `points` calls spread over those, calls
  // restore() and runs it again killed at that call, and judge(&before)
  // on what it left, which sets before when that is the state from before
  // the run. *left_before counts the killed runs that left it so (a test
  // expects some: a kill before the commit).
  void KillAtPoints(const std::vector<std::string>& args, int points,
                    const std::function<void()>& restore,
                    const std::function<void()>& done,
                    const std::function<void(bool* before)>& judge,
                    int* left_before) {
    *left_before = 0;
    std::vector<std::string> argv = {"mbctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_NO_FATAL_FAILURE(restore());
    // How many calls to read or write a whole run makes, process start
    // included.
    std::uint64_t calls = 0;
    ASSERT_EQ(RunKilledAtCall(MBCTL_BIN, argv, Env(), 0, &calls), 0);
    ASSERT_NO_FATAL_FAILURE(done());
    ASSERT_GT(calls, static_cast<std::uint64_t>(points));
    for (int point = 1; point <= points; ++point) {
      const std::uint64_t at = calls * point / (points + 1);
      SCOPED_TRACE("killed at call " + std::to_string(at) + " of " +
                   std::to_string(calls));
      ASSERT_NO_FATAL_FAILURE(restore());
      std::uint64_t made = 0;
      const bool killed =
          RunKilledAtCall(MBCTL_BIN, argv, Env(), at, &made) == 128 + SIGKILL;
      bool before = false;
      ASSERT_NO_FATAL_FAILURE(judge(&before));
      if (killed && before) ++*left_before;
    }
  }

  TempDir dir_;
  std::string db_ = dir_.File("store.db");
  // Apart from dir_, whose listing some tests compare.
  TempDir keys_dir_;
  std::string keys_ = keys_dir_.File("keys");
};

}  // namespace mb

#endif  // MBPORT_TESTS_PROGRAM_TEST_H_
