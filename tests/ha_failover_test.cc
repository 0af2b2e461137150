// A fleet on a three-node cluster that fails over by itself (Patroni with
// etcd, synchronous mode strict; scripts/ha-cluster): a loop of numbered
// imports and a watcher go on through each fault of its leader, and
// afterwards every import reported done is in the store, every writer came
// back, and the watcher printed every revision of the watched key once, in
// order, with none that the store no longer has.
//
// The cluster is the one scripts/test starts for this test alone
// (MBPORT_TEST_HA_DIR, MBPORT_TEST_HA_URI, PGPASSFILE); without it the test
// is skipped, saying so.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/connection.h"
#include "store/registration.h"
#include "store/store_history.h"
#include "tests/process.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kScript =
    std::string(MBPORT_SOURCE_DIR) + "/scripts/ha-cluster";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What one numbered import did.
struct Import {
  int number = 0;
  bool done = false;  // mbport reported it done (exit status 1)
  double seconds = 0;
  std::string err;
};

// A revision as the watcher printed it, or as the store holds it.
struct Seen {
  std::uint64_t revision = 0;
  std::string identity;
  bool operator==(const Seen&) const = default;
};

// The revision and identity of each of the watcher's JSON lines.
std::vector<Seen> ParseJsonLines(const std::string& text) {
  std::vector<Seen> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Seen s;
    const std::size_t r = line.find("\"revision\":");
    const std::size_t i = line.find("\"identity\":\"");
    if (r == std::string::npos || i == std::string::npos) {
      ADD_FAILURE() << "not a watcher's line: " << line;
      continue;
    }
    s.revision = std::stoull(line.substr(r + 11));
    s.identity = line.substr(i + 12, 16);
    out.push_back(s);
  }
  return out;
}

class HaFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = Env("MBPORT_TEST_HA_DIR");
    uri_ = Env("MBPORT_TEST_HA_URI");
    if (dir_.empty() || uri_.empty()) {
      GTEST_SKIP() << "no failing-over cluster here (scripts/test starts one "
                      "with scripts/ha-cluster where Debian's patroni and "
                      "etcd-server can be had)";
    }
  }

  void TearDown() override {
    stop_ = true;
    if (importer_.joinable()) importer_.join();
    if (watcher_ > 0) {
      kill(watcher_, SIGKILL);
      WaitProcess(watcher_);
    }
  }

  // The settings of a fleet's writers on the cluster, as README gives them.
  std::vector<std::string> WriterEnv() const {
    return {"METABASE_DB=" + uri_, "METABASE_RETRY_MS=60000",
            "METABASE_WAIT_MS=10000", "PGPASSFILE=" + Env("PGPASSFILE")};
  }

  ProcessResult Mbctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"mbctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(MBCTL_BIN, argv, WriterEnv());
  }

  // Runs scripts/ha-cluster COMMAND DIR [more]; its standard output.
  std::string Cluster(const std::string& command,
                      const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {"bash", kScript, command, dir_};
    argv.insert(argv.end(), more.begin(), more.end());
    const ProcessResult r = RunProcess("/bin/bash", argv);
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
    return r.out;
  }

  // The loop of numbered imports, each of the same file to /Imports/N,
  // until stop_.
  void ImportLoop(const std::string& file) {
    for (int n = 1; !stop_; ++n) {
      const Clock::time_point start = Clock::now();
      const ProcessResult r = RunProcess(
          MBPORT_BIN, {"mbport", "-i", "/Imports/" + std::to_string(n), file},
          WriterEnv());
      Import done;
      done.number = n;
      done.done = r.exit_code == 1;
      done.seconds =
          std::chrono::duration<double>(Clock::now() - start).count();
      done.err = r.err;
      std::lock_guard<std::mutex> lock(mutex_);
      imports_.push_back(done);
      if (done.done) ++acknowledged_;
      changed_.notify_all();
    }
  }

  // Waits until more imports than now have been reported done.
  void AwaitImportsDone(int more) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int target = acknowledged_ + more;
    changed_.wait(lock, [&] { return acknowledged_ >= target; });
  }

  std::string dir_, uri_;
  TempDir scratch_;
  std::thread importer_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Import> imports_;
  int acknowledged_ = 0;
  pid_t watcher_ = -1;
};

TEST_F(HaFailoverTest, ImportsAndAWatcherGoThroughEveryFaultOfTheLeader) {
  // The file each import brings in: a key with one item.
  const std::string local = "METABASE_DB=" + scratch_.File("local.db");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mbctl", "add", "/Src"},
        std::vector<std::string>{"mbctl", "set", "/Src", "1", "dword", "7"}}) {
    ASSERT_EQ(RunProcess(MBCTL_BIN, args, {local}).exit_code, 0);
  }
  const std::string file = scratch_.File("src.dat");
  ASSERT_EQ(
      RunProcess(MBPORT_BIN, {"mbport", "-e", "/Src", file}, {local}).exit_code,
      1);

  ASSERT_EQ(Mbctl({"add", "/Imports"}).exit_code, 0);
  const ProcessResult start = Mbctl({"rev", "--identity"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  const std::string since = start.out.substr(0, start.out.size() - 1);

  // The watcher: JSON lines, from the place read, through every fault.
  const std::string watch_out = scratch_.File("watch.out");
  const std::string watch_err = scratch_.File("watch.err");
  std::vector<std::string> watch_env = WriterEnv();
  watch_env.push_back("METABASE_WATCH_RETRY_MS=300000");
  watch_env.push_back(std::string("MBCTL=") + MBCTL_BIN);
  watcher_ =
      StartProcess("/bin/bash",
                   {"bash", "-c",
                    "exec \"$MBCTL\" watch /Imports --json --since '" + since +
                        "' >'" + watch_out + "' 2>'" + watch_err + "'"},
                   watch_env);

  importer_ = std::thread([&] { ImportLoop(file); });
  struct Fault {
    const char* command;
    std::vector<std::string> more;
  };
  // A freeze longer than the leader key's time to live (10 s): another
  // node takes over while the leader is stopped, and it then comes back.
  const Fault faults[] = {
      {"kill-leader", {}}, {"stop-leader", {}}, {"freeze-leader", {"15"}}};
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.command);
    AwaitImportsDone(3);
    const std::string leader = Cluster(fault.command, fault.more);
    std::printf("[ fault    ] %s of %s", fault.command, leader.c_str());
    // Writers are back on whichever node leads now.
    AwaitImportsDone(3);
    Cluster("heal");
  }
  stop_ = true;
  importer_.join();

  // The watcher has shown the store's newest revision: its output ends
  // with it (or the watcher has ended, which the checks below say).
  const ProcessResult newest = Mbctl({"rev"});
  ASSERT_EQ(newest.exit_code, 0) << newest.err;
  const std::uint64_t last = std::stoull(newest.out);
  int status = 0;
  bool ended = false;
  for (;;) {
    const std::vector<Seen> seen = ParseJsonLines(ReadAll(watch_out));
    if (!seen.empty() && seen.back().revision >= last) break;
    if ((ended = ProcessEnded(watcher_, &status))) break;
    usleep(50 * 1000);
  }
  ASSERT_FALSE(ended) << "the watcher ended (" << status
                      << "): " << ReadAll(watch_err);
  kill(watcher_, SIGTERM);
  EXPECT_EQ(WaitProcess(watcher_), 0);
  watcher_ = -1;

  // Every import reported done is in the store; each writer came back.
  const ProcessResult ls = Mbctl({"ls", "/Imports"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::set<std::string> there;
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) there.insert(line);
  double longest = 0;
  int done = 0;
  for (const Import& i : imports_) {
    longest = std::max(longest, i.seconds);
    if (!i.done) continue;
    ++done;
    EXPECT_EQ(there.count(std::to_string(i.number)), 1u)
        << "import " << i.number << " was reported done and is not there";
  }
  std::printf("[ imports  ] %zu, %d reported done, the longest %.1f s\n",
              imports_.size(), done, longest);

  // The watcher printed every revision that changed /Imports once, in
  // order, with the identity the store has for it: none that the store no
  // longer has, none missed.
  RegisterMetabaseStore(uri_);
  IMSAdminBase* base = nullptr;
  ASSERT_TRUE(ConnectToMetabase(&base).empty());
  void* asked = nullptr;
  ASSERT_EQ(base->QueryInterface(IID_IMetabaseStoreHistory, &asked), S_OK);
  auto* history = static_cast<IMetabaseStoreHistory*>(asked);
  RevisionPosition after;
  ASSERT_TRUE(ParsePosition(since, &after));
  std::vector<Seen> stored;
  for (;;) {
    std::vector<StoreRevision> read;
    RevisionPosition reached;
    ASSERT_EQ(history->ReadChanges(u"/Imports", after, 10, &read, &reached),
              S_OK);
    for (const StoreRevision& r : read) {
      stored.push_back({r.revision, IdentityText(r.identity)});
    }
    if (reached.revision == after.revision) break;
    after = reached;
  }
  history->Release();
  DisconnectFromMetabase(&base);
  EXPECT_EQ(ParseJsonLines(ReadAll(watch_out)), stored);
  EXPECT_EQ(ReadAll(watch_err).find("rewritten"), std::string::npos)
      << ReadAll(watch_err);
}

}  // namespace
}  // namespace mb
