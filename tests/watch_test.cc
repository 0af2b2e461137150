// mbctl rev and mbctl watch as a fleet uses them, on a SQLite file and on a
// database of the test cluster: every committed change of the watched
// subtree once and in order, whatever else is written meanwhile, across a
// restart with --since, and nothing of a transaction that did not commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/status.h"
#include "platform/format.h"
#include "store/registration.h"
#include "tests/pg_test_db.h"
#include "tests/process.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

struct Revision {
  std::uint64_t number = 0;
  std::string paths;  // as the line has them, after the number
};

// The whole lines of a watcher's output, read back.
std::vector<Revision> Parse(const std::string& text) {
  std::vector<Revision> out;
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  for (std::string line; std::getline(lines, line);) {
    Revision r;
    const std::size_t space = line.find(' ');
    r.number = std::stoull(line.substr(0, space));
    r.paths = space == std::string::npos ? "" : line.substr(space + 1);
    out.push_back(r);
  }
  return out;
}

// The store a watch test runs on; its name is the test's.
enum class WatchedStore { kSqlite, kPostgres };
const char* Name(WatchedStore store) {
  return store == WatchedStore::kPostgres ? "Postgres" : "Sqlite";
}
void PrintTo(WatchedStore store, std::ostream* os) { *os << Name(store); }

class WatchTest : public ::testing::TestWithParam<WatchedStore> {
 protected:
  bool OnPostgres() const { return GetParam() == WatchedStore::kPostgres; }

  void SetUp() override {
    if (OnPostgres()) {
      pg_ = std::make_unique<PgTestDatabase>();
      if (pg_->uri().empty()) GTEST_SKIP() << pg_->why_not();
      location_ = pg_->uri();
    } else {
      location_ = dir_.File("store.db");
    }
  }

  std::vector<std::string> Env(const std::string& history = "") const {
    std::vector<std::string> env = {"METABASE_DB=" + location_};
    if (!history.empty()) env.push_back("METABASE_HISTORY=" + history);
    return env;
  }

  ProcessResult Mbctl(const std::vector<std::string>& args,
                      const std::string& history = "") {
    std::vector<std::string> argv = {"mbctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(MBCTL_BIN, argv, Env(history));
  }
  void MbctlOk(const std::vector<std::string>& args) {
    const ProcessResult r = Mbctl(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::uint64_t Rev() {
    const ProcessResult r = Mbctl({"rev"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? std::stoull(r.out) : 0;
  }

  // A watcher running in the background; the test reads its output as it
  // comes, and the watcher is killed when the test is done with it.
  using Watcher = std::unique_ptr<PipedProcess>;
  Watcher StartWatch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"mbctl", "watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<PipedProcess>(MBCTL_BIN, argv, Env());
  }
  // Waits until the watcher has printed n lines, or has ended.
  std::vector<Revision> Await(const Watcher& w, std::size_t n) {
    return Parse(w->AwaitOutLines(n));
  }
  // Ends the watcher with sig; returns its exit code.
  int Stop(const Watcher& w, int sig = SIGTERM) { return w->Stop(sig); }

  TempDir dir_;
  std::unique_ptr<PgTestDatabase> pg_;
  std::string location_;
};

TEST_P(WatchTest, RevisionsCountTheWritesThatChangedSomething) {
  // A store is there from its first write on.
  const ProcessResult r = Mbctl({"rev"});
  EXPECT_EQ(r.exit_code, 1);
  if (OnPostgres()) {
    EXPECT_EQ(r.err,
              "mbctl: rev failed (The specified path is not found.); store " +
                  location_ +
                  ": no metabase store in the schemas of the search_path "
                  "(\"$user\", public); the first write creates it\n");
  } else {
    EXPECT_EQ(r.err, "mbctl: no metabase store at " + location_ +
                         "; the first write creates it\n");
  }
  MbctlOk({"add", "/A"});
  EXPECT_EQ(Rev(), 1u);
  MbctlOk({"set", "/A", "1", "dword", "7"});
  EXPECT_EQ(Rev(), 2u);
  // A key that is there already: the write changes nothing.
  MbctlOk({"add", "/A"});
  EXPECT_EQ(Rev(), 2u);
  // A failed write changes nothing either.
  EXPECT_EQ(Mbctl({"set", "/Missing", "1", "dword", "7"}).exit_code, 1);
  EXPECT_EQ(Rev(), 2u);
  MbctlOk({"rm", "/A"});
  EXPECT_EQ(Rev(), 3u);
}

TEST_P(WatchTest, EveryChangeOfTheSubtreeOnceAndInOrder) {
  MbctlOk({"add", "/W/x"});
  MbctlOk({"add", "/Other"});
  const std::uint64_t start = Rev();
  const Watcher watched = StartWatch({"/W", "--since", std::to_string(start)});
  const Watcher all = StartWatch({"/", "--since", std::to_string(start)});

  // Three writers at once: two into /W, one beside it.
  constexpr int kWrites = 15;
  auto writer = [&](const std::string& key) {
    for (int i = 0; i < kWrites; ++i) {
      const ProcessResult r =
          Mbctl({"--wait", "20000", "set", key, std::to_string(i), "dword",
                 std::to_string(i)});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  };
  std::thread a(writer, "/W/x"), b(writer, "/W"), c(writer, "/Other");
  a.join();
  b.join();
  c.join();
  MbctlOk({"rm", "/W/x"});

  const std::uint64_t end = Rev();
  ASSERT_EQ(end, start + 3 * kWrites + 1);
  const std::vector<Revision> every = Await(all, 3 * kWrites + 1);
  const std::vector<Revision> seen = Await(watched, 2 * kWrites + 1);
  EXPECT_EQ(Stop(all), 0);
  EXPECT_EQ(Stop(watched), 0);
  EXPECT_EQ(watched->err(), "");

  // The watcher of the root saw each revision once, in order.
  ASSERT_EQ(every.size(), 3u * kWrites + 1);
  for (std::size_t i = 0; i < every.size(); ++i) {
    EXPECT_EQ(every[i].number, start + 1 + i);
  }
  // The watcher of /W saw exactly those of /W and below.
  std::vector<Revision> expected;
  for (const Revision& r : every) {
    if (r.paths.rfind("/W", 0) == 0) expected.push_back(r);
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].number, expected[i].number);
    EXPECT_EQ(seen[i].paths, expected[i].paths);
  }
  EXPECT_EQ(seen.back().paths, "/W/x");  // the rm
}

TEST_P(WatchTest, ARestartedWatcherGoesOnFromTheLastRevisionItShowed) {
  MbctlOk({"add", "/W"});
  const Watcher first = StartWatch({"/W", "--since", std::to_string(Rev())});
  MbctlOk({"add", "/W/a"});
  MbctlOk({"add", "/W/b"});
  const std::vector<Revision> before = Await(first, 2);
  EXPECT_EQ(Stop(first, SIGINT), 0);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].paths, "/W/a");
  EXPECT_EQ(before[1].paths, "/W/b");

  MbctlOk({"add", "/W/c"});  // while no watcher runs
  MbctlOk({"set", "/W", "5", "string", "five"});
  const Watcher second =
      StartWatch({"/W", "--since", std::to_string(before.back().number)});
  MbctlOk({"add", "/W/d"});
  const std::vector<Revision> after = Await(second, 3);
  EXPECT_EQ(Stop(second), 0);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].number, before.back().number + 1);
  EXPECT_EQ(after[0].paths, "/W/c");
  EXPECT_EQ(after[1].paths, "/W");
  EXPECT_EQ(after[2].paths, "/W/d");
}

TEST_P(WatchTest, WithoutSinceAWatcherStartsFromNow) {
  MbctlOk({"add", "/W/old"});
  const std::uint64_t before = Rev();
  const Watcher w = StartWatch({"/W"});
  // Until the watcher has started, a write may fall before it: write until
  // it shows one (or ends), each write given a moment to be shown first.
  std::vector<Revision> lines;
  for (int i = 0; lines.empty() && w->OutputOpen(); ++i) {
    MbctlOk({"set", "/W/old", "1", "dword", std::to_string(i)});
    w->AwaitAnyOutput(50);
    lines = Parse(w->out());
  }
  EXPECT_EQ(Stop(w), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_GT(lines[0].number, before);
  for (const Revision& r : lines) EXPECT_EQ(r.paths, "/W/old");
}

// A writer whose transaction rolls back, and one killed before its commit,
// leave nothing a watcher sees, and take no revision.
TEST_P(WatchTest, NothingOfATransactionThatDidNotCommit) {
  MbctlOk({"add", "/W"});
  const std::uint64_t start = Rev();
  const Watcher w = StartWatch({"/", "--since", std::to_string(start)});

  for (bool killed : {false, true}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("METABASE_DB", location_.c_str(), 1);
      if (CoInitialize(nullptr) < 0) _exit(2);
      RegisterMetabaseStore(location_);
      void* out = nullptr;
      if (CoCreateInstance(CLSID_MSAdminBase, nullptr, CLSCTX_INPROC_SERVER,
                           IID_IMSAdminBase, &out) < 0) {
        _exit(3);
      }
      auto* base = static_cast<IMSAdminBase*>(out);
      METADATA_HANDLE h = 0;
      if (base->OpenKey(METADATA_MASTER_ROOT_HANDLE, u"",
                        METADATA_PERMISSION_WRITE, 10000, &h) < 0 ||
          base->AddKey(h, killed ? u"/W/killed" : u"/W/rolled-back") < 0) {
        _exit(4);
      }
      if (killed) raise(SIGKILL);
      base->Release();  // without CloseKey: the transaction rolls back
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  EXPECT_EQ(Rev(), start);
  MbctlOk({"add", "/W/committed"});
  const std::vector<Revision> lines = Await(w, 1);
  EXPECT_EQ(Stop(w), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].number, start + 1);
  EXPECT_EQ(lines[0].paths, "/W/committed");
}

TEST_P(WatchTest, AHistoryNoLongerHeldIsSaidAndExitsOne) {
  for (int i = 0; i < 5; ++i) {
    const ProcessResult r =
        Mbctl({"add", "/K" + std::to_string(i)}, /*history=*/"3");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Revisions 3 to 5 are held: after 2 can be shown, after 1 cannot.
  const ProcessResult gone = Mbctl({"watch", "/", "--since", "1"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_NE(gone.err.find("mbctl: watch / failed (Element not found.); the "
                          "store no longer holds the changes of revision 2: "
                          "it holds revisions 3 to 5\n"),
            std::string::npos)
      << gone.err;
  const ProcessResult future = Mbctl({"watch", "/K1", "--since", "6"});
  EXPECT_EQ(future.exit_code, 1);
  EXPECT_NE(future.err.find("revision 6 is newer than the store's newest, 5"),
            std::string::npos)
      << future.err;

  const Watcher w = StartWatch({"/", "--since", "2"});
  const std::vector<Revision> lines = Await(w, 3);
  EXPECT_EQ(Stop(w), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].number, 3u);
  EXPECT_EQ(lines[0].paths, "/K2");
  EXPECT_EQ(lines[2].paths, "/K4");
}

// The store loses its newest revisions, as a failover that lost commits
// does, and gives their numbers again: a watch from a place read before
// says so and exits 1, or with --restart-if-rewritten goes on from now; a
// place given as a number alone cannot be checked, and is gone on from.
TEST_P(WatchTest, APlaceTheHistoryNoLongerHasIsSaidNeverGoneOnFrom) {
  std::vector<std::string> places;  // rev --identity after each write
  for (const char* key : {"/W", "/W/a", "/W/b", "/W/c"}) {
    ASSERT_NO_FATAL_FAILURE(MbctlOk({"add", key}));
    const ProcessResult r = Mbctl({"rev", "--identity"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    places.push_back(r.out.substr(0, r.out.size() - 1));
  }
  ASSERT_EQ(places[3].substr(0, 2), "4@");
  ASSERT_EQ(places[3].size(), 2u + 16u);
  EXPECT_EQ(Mbctl({"rev"}).out, "4\n");
  const std::string lose = OnPostgres()
                               ? "DELETE FROM mbport_history WHERE revision > 2"
                               : "DELETE FROM history WHERE revision > 2";
  if (OnPostgres()) {
    ASSERT_EQ(pg_->Run(lose), "");
  } else {
    ASSERT_EQ(
        RunProcess("/usr/bin/sqlite3", {"sqlite3", location_, lose}).exit_code,
        0);
  }
  const std::string tail =
      ": the history was rewritten since it was read (a failover lost the "
      "commits that had it, or the store was restored), and what changed "
      "since cannot be told\n";
  const std::string id4 = places[3].substr(2);
  ProcessResult r = Mbctl({"watch", "/W", "--since", places[3]});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "mbctl: watch /W failed (Indicates two revision levels are "
            "incompatible.); revision 4 (identity " +
                id4 +
                ") is not in the store's history, which has revisions "
                "up to 2 only" +
                tail);
  // Revisions 3 and 4 given again, to other writes.
  std::vector<std::string> now;
  for (const char* key : {"/W/x", "/W/y"}) {
    ASSERT_NO_FATAL_FAILURE(MbctlOk({"add", key}));
    now.push_back(Mbctl({"rev", "--identity"}).out);
  }
  ASSERT_EQ(now[0].substr(0, 2), "3@");
  ASSERT_EQ(now[1].substr(0, 2), "4@");
  ASSERT_NE(now[1], places[3] + "\n");
  r = Mbctl({"watch", "/W", "--since", places[3]});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "mbctl: watch /W failed (Indicates two revision levels are "
            "incompatible.); revision 4 (identity " +
                id4 + ") is not in the store's history, which has identity " +
                now[1].substr(2, 16) + " for it" + tail);

  // Told to, the watch says so and goes on from now: once the note is
  // there, the watch has its new place, and a write after it is seen.
  const Watcher w =
      StartWatch({"/W", "--since", places[2], "--restart-if-rewritten"});
  const std::string note =
      "mbctl: watch /W: revision 3 (identity " + places[2].substr(2) +
      ") is not in the store's history, which has identity " +
      now[0].substr(2, 16) + " for it" + tail.substr(0, tail.size() - 1) +
      "; going on after revision 4, the store's newest\n";
  // The note, or the line the watch failed with: either ends the wait.
  w->AwaitErrLines(1);
  EXPECT_EQ(w->err(), note);
  ASSERT_NO_FATAL_FAILURE(MbctlOk({"add", "/W/z"}));
  const std::vector<Revision> lines = Await(w, 1);
  EXPECT_EQ(Stop(w), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].number, 5u);
  EXPECT_EQ(lines[0].paths, "/W/z");
}

TEST_P(WatchTest, ALineListsAHundredPathsAndCountsTheRest) {
  // /Src: 150 keys of an item each, written in one transaction here.
  ASSERT_GE(CoInitialize(nullptr), 0);
  RegisterMetabaseStore(location_);
  void* out = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_MSAdminBase, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IMSAdminBase, &out),
            S_OK);
  auto* base = static_cast<IMSAdminBase*>(out);
  METADATA_HANDLE h = 0;
  ASSERT_EQ(base->OpenKey(METADATA_MASTER_ROOT_HANDLE, u"",
                          METADATA_PERMISSION_WRITE, 10000, &h),
            S_OK);
  unsigned char value[4] = {1, 0, 0, 0};
  for (int i = 1; i <= 150; ++i) {
    const std::u16string key = u"/Src/k" + DecimalText(i);
    ASSERT_EQ(base->AddKey(h, key), S_OK);
    METADATA_RECORD r{1, 0, 0, DWORD_METADATA, sizeof value, value, 0};
    ASSERT_EQ(base->SetData(h, key, &r), S_OK);
  }
  ASSERT_EQ(base->CloseKey(h), S_OK);
  base->Release();
  CoUninitialize();
  const ProcessResult exported = RunProcess(
      MBPORT_BIN, {"mbport", "-e", "/Src", dir_.File("src.dat")}, Env());
  ASSERT_EQ(exported.exit_code, 1) << exported.out << exported.err;  // done

  const std::uint64_t start = Rev();
  const ProcessResult import = RunProcess(
      MBPORT_BIN, {"mbport", "-i", "/Dst", dir_.File("src.dat")}, Env());
  ASSERT_EQ(import.exit_code, 1) << import.out << import.err;
  MbctlOk({"add", "/Dst/k1/below"});
  const Watcher w = StartWatch({"/", "--since", std::to_string(start)});
  const std::vector<Revision> lines = Await(w, 2);
  EXPECT_EQ(Stop(w), 0);
  ASSERT_EQ(lines.size(), 2u);
  // The import made /Dst: one path covers it all.
  EXPECT_EQ(lines[0].paths, "/Dst");
  EXPECT_EQ(lines[1].paths, "/Dst/k1/below");

  const Watcher under = StartWatch({"/Dst", "--since", std::to_string(start)});
  const std::vector<Revision> at_dst = Await(under, 2);
  EXPECT_EQ(Stop(under), 0);
  ASSERT_EQ(at_dst.size(), 2u);
  EXPECT_EQ(at_dst[0].paths, "/Dst");

  // Over the tree now there, the import changes each key's items.
  const std::uint64_t again = Rev();
  const ProcessResult over = RunProcess(
      MBPORT_BIN, {"mbport", "-i", "/Dst", dir_.File("src.dat")}, Env());
  ASSERT_EQ(over.exit_code, 1) << over.out << over.err;
  const Watcher w2 = StartWatch({"/Dst", "--since", std::to_string(again)});
  const std::vector<Revision> replaced = Await(w2, 1);
  EXPECT_EQ(Stop(w2), 0);
  ASSERT_EQ(replaced.size(), 1u);
  std::istringstream words(replaced[0].paths);
  std::vector<std::string> paths;
  for (std::string word; words >> word;) paths.push_back(word);
  // 100 paths, then "(and 50 more)": /Dst's own items are not written, but
  // each of its 150 subkeys is.
  ASSERT_EQ(paths.size(), 103u) << replaced[0].paths;
  EXPECT_EQ(paths[0], "/Dst/k1");
  EXPECT_EQ(paths[100], "(and");
  EXPECT_EQ(paths[101], "50");
}

// A server that drops the watcher's connection (a restart, an idle
// time-out) does not end the watch: it connects again and misses nothing.
TEST_P(WatchTest, AWatcherOutlivesADroppedConnection) {
  if (!OnPostgres()) GTEST_SKIP() << "a server's connection";
  MbctlOk({"add", "/W"});
  const Watcher w = StartWatch({"/W", "--since", std::to_string(Rev())});
  MbctlOk({"add", "/W/before"});
  ASSERT_EQ(Await(w, 1).size(), 1u);
  ASSERT_EQ(pg_->EndConnections(), "");
  MbctlOk({"add", "/W/after"});
  const std::vector<Revision> lines = Await(w, 2);
  EXPECT_EQ(Stop(w), 0);
  EXPECT_EQ(w->err(), "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].paths, "/W/before");
  EXPECT_EQ(lines[1].paths, "/W/after");
  EXPECT_EQ(lines[1].number, lines[0].number + 1);
}

TEST_P(WatchTest, JsonLinesForScripts) {
  MbctlOk({"add", "/W"});
  const std::uint64_t start = Rev();
  // Each revision's identity, as rev shows it.
  std::vector<std::string> ids;
  for (const char* key : {"/W/a \"quoted\"", "/W/b"}) {
    MbctlOk({"add", key});
    const std::string place = Mbctl({"rev", "--identity"}).out;
    ASSERT_EQ(place.size(), std::to_string(start + 1).size() + 18) << place;
    ids.push_back(place.substr(place.find('@') + 1, 16));
  }
  const Watcher w =
      StartWatch({"/W", "--json", "--since", std::to_string(start)});
  const std::vector<std::string> expected = {
      "{\"revision\":" + std::to_string(start + 1) + ",\"identity\":\"" +
          ids[0] + "\",\"paths\":[\"/W/a \\\"quoted\\\"\"],\"more\":0}",
      "{\"revision\":" + std::to_string(start + 2) + ",\"identity\":\"" +
          ids[1] + "\",\"paths\":[\"/W/b\"],\"more\":0}"};
  const std::string text = w->AwaitOutLines(2);
  EXPECT_EQ(Stop(w), 0);
  EXPECT_EQ(text, expected[0] + "\n" + expected[1] + "\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, WatchTest,
                         ::testing::Values(WatchedStore::kSqlite,
                                           WatchedStore::kPostgres),
                         [](const auto& info) {
                           return std::string(Name(info.param));
                         });

}  // namespace
}  // namespace mb
