// mbport on a PostgreSQL primary with a hot standby, as programs: a standby
// exports what its primary does, writers given both servers follow a
// promotion with no change of configuration, and with synchronous
// replication no import reported done is lost when the primary goes.
// Each test starts its own pair with scripts/pg-cluster.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/port_bytes.h"
#include "tests/process.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kScript =
    std::string(MBPORT_SOURCE_DIR) + "/scripts/pg-cluster";

// No single program run may take longer: past it, timeout(1) ends it.
constexpr const char* kRunLimitSeconds = "20";

// A primary and its hot standby, in a folder of their own (the server's
// user must be able to reach it), stopped and removed with the object.
class PgPair {
 public:
  explicit PgPair(bool sync) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/mbport-pair-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      why_not_ = "cannot make a folder for the pair";
      return;
    }
    dir_ = pattern;
    std::vector<std::string> argv = {"bash", kScript, "start-pair", dir_};
    if (sync) argv.push_back("sync");
    const ProcessResult r = RunProcess("/bin/bash", argv);
    if (r.exit_code != 0) {
      why_not_ = "scripts/pg-cluster start-pair: " + r.err;
      while (why_not_.ends_with('\n')) why_not_.pop_back();
      // Status 1: no server can be started here; any other is a failure.
      no_server_here_ = r.exit_code == 1;
      return;
    }
    std::map<std::string, std::string> env;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) {
        env[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
    primary_ = env["MBPORT_TEST_PG_PRIMARY_URI"];
    standby_ = env["MBPORT_TEST_PG_STANDBY_URI"];
    multi_ = env["MBPORT_TEST_PG_MULTI_URI"];
    passfile_ = env["PGPASSFILE"];
    if (primary_.empty() || standby_.empty() || multi_.empty() ||
        passfile_.empty()) {
      why_not_ = "scripts/pg-cluster start-pair printed: " + r.out;
    }
  }

  ~PgPair() {
    if (dir_.empty()) return;
    (void)RunProcess("/bin/bash", {"bash", kScript, "stop", dir_});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  PgPair(const PgPair&) = delete;
  PgPair& operator=(const PgPair&) = delete;

  // Empty once the pair runs.
  const std::string& why_not() const { return why_not_; }
  bool no_server_here() const { return no_server_here_; }

  const std::string& dir() const { return dir_; }
  const std::string& primary() const { return primary_; }
  const std::string& standby() const { return standby_; }
  const std::string& multi() const { return multi_; }
  const std::string& passfile() const { return passfile_; }

 private:
  std::string dir_;
  std::string why_not_;
  bool no_server_here_ = false;
  std::string primary_, standby_, multi_, passfile_;
};

// What one statement gives: the first row's first value, or the error.
struct SqlResult {
  std::string error;
  std::string value;
};

class PgFailoverTest : public ::testing::Test {
 protected:
  explicit PgFailoverTest(bool sync = false) : sync_(sync) {}

  void SetUp() override {
    pair_ = std::make_unique<PgPair>(sync_);
    if (pair_->why_not().empty()) return;
    if (pair_->no_server_here()) GTEST_SKIP() << pair_->why_not();
    FAIL() << pair_->why_not();
  }

  // Runs a program bounded in time, its store the one at uri.
  ProcessResult Run(const char* program, const std::string& uri,
                    const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"timeout", kRunLimitSeconds, program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess("/usr/bin/timeout", argv, ProgramEnv(uri));
  }
  ProcessResult Mbport(const std::string& uri,
                       const std::vector<std::string>& args) {
    return Run(MBPORT_BIN, uri, args);
  }
  ProcessResult Mbctl(const std::string& uri,
                      const std::vector<std::string>& args) {
    return Run(MBCTL_BIN, uri, args);
  }

  // mbport's success: exit status 1, the length of its empty result line.
  static bool Succeeded(const ProcessResult& r) {
    return r.exit_code == 1 && (r.out == "\n" || r.out.ends_with("\n\n"));
  }

  // Exports key from the store at uri; the file's bytes, or "" with a
  // failure recorded.
  [[nodiscard]] std::string Export(const std::string& uri,
                                   const std::string& key) {
    const std::string file = dir_.File("export.dat");
    const ProcessResult r = Mbport(uri, {"-e", key, file});
    EXPECT_TRUE(Succeeded(r)) << uri << ": " << r.out << r.err;
    return Succeeded(r) ? ReadFileOrDie(file) : "";
  }

  [[nodiscard]] SqlResult Sql(const std::string& uri, const std::string& sql) {
    const char* keywords[] = {"dbname", "passfile", "connect_timeout", nullptr};
    const char* values[] = {uri.c_str(), pair_->passfile().c_str(), "5",
                            nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    SqlResult out;
    if (PQstatus(conn) != CONNECTION_OK) {
      out.error = PQerrorMessage(conn);
    } else {
      PGresult* r = PQexec(conn, sql.c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
        out.value = PQgetvalue(r, 0, 0);
      } else if (PQresultStatus(r) != PGRES_TUPLES_OK &&
                 PQresultStatus(r) != PGRES_COMMAND_OK) {
        out.error = PQerrorMessage(conn);
      }
      PQclear(r);
    }
    PQfinish(conn);
    return out;
  }

  // Waits until the standby has replayed all that the primary has written
  // so far, however long a loaded machine takes.
  void WaitForReplay() {
    const SqlResult lsn = Sql(pair_->primary(), "SELECT pg_current_wal_lsn()");
    ASSERT_EQ(lsn.error, "");
    const std::string caught_up =
        "SELECT pg_last_wal_replay_lsn() >= '" + lsn.value + "'::pg_lsn";
    for (;;) {
      const SqlResult replayed = Sql(pair_->standby(), caught_up);
      ASSERT_EQ(replayed.error, "");
      if (replayed.value == "t") return;
      usleep(20 * 1000);
    }
  }

  // A port file of key: item 1 a dword of n, and `width` subkeys of five
  // 40-byte items each that differ with n too, in the order an export
  // writes them, so that an export of key after its import gives these
  // bytes back.
  static std::string PortFile(const std::u16string& key, std::uint32_t n,
                              int width) {
    using namespace port_bytes;
    std::string out = KeyPath(key);
    out += RecordItem({.identifier = 1, .dataType = 1}, U32(n));
    std::vector<std::u16string> names;
    for (int k = 0; k < width; ++k) {
      const std::string name = "k" + std::to_string(k);
      names.emplace_back(name.begin(), name.end());
      out += SubkeyName(names.back());
    }
    std::string value = std::to_string(n);
    value.resize(40, '.');
    for (const std::u16string& name : names) {
      out += KeyPath(key + u"/" + name);
      for (std::uint32_t i = 1; i <= 5; ++i) {
        out += RecordItem({.identifier = i}, value);
      }
    }
    return out;
  }

  static std::u16string U16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
  }

  std::vector<std::string> ProgramEnv(const std::string& uri) const {
    return {"METABASE_DB=" + uri, "PGPASSFILE=" + pair_->passfile()};
  }

  // An import of /Cut through the multi-host URI, fed half of its file
  // through a FIFO: until the rest comes, it holds the store's write lock
  // and an open transaction. Ended, if still running, with the object.
  class CutImport {
   public:
    CutImport() = default;
    CutImport(const CutImport&) = delete;
    CutImport& operator=(const CutImport&) = delete;
    ~CutImport() {
      if (writer_ >= 0) close(writer_);
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        WaitProcess(pid_);
      }
    }

    void Start(PgFailoverTest& test) {
      const std::string fifo = test.dir_.File("cut.fifo");
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      pid_ = StartProcess(
          "/usr/bin/timeout",
          {"timeout", kRunLimitSeconds, MBPORT_BIN, "-i", "/Cut", fifo},
          test.ProgramEnv(test.pair_->multi()));
      // The FIFO's writing end opens once mbport has opened its file, which
      // it does holding the lock and its transaction. Tried without waiting,
      // so that an mbport that ends before it opens its file cannot hold
      // the test up.
      while ((writer_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) <
             0) {
        ASSERT_EQ(errno, ENXIO);
        siginfo_t info = {};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid_), &info,
                         WEXITED | WNOHANG | WNOWAIT),
                  0);
        ASSERT_EQ(info.si_pid, 0) << "mbport ended before it opened its file";
        usleep(1000);
      }
      ASSERT_EQ(fcntl(writer_, F_SETFL, 0), 0);
      const std::string bytes = PortFile(u"/Cut", 0, 400);
      const size_t half = bytes.size() / 2;
      ASSERT_EQ(write(writer_, bytes.data(), half), static_cast<ssize_t>(half));
      rest_ = bytes.substr(half);
    }

    // Feeds the rest of the file; the import's exit status.
    int Finish() {
      // mbport may have ended already: a write then fails, it does not
      // end the test.
      void (*old)(int) = signal(SIGPIPE, SIG_IGN);
      (void)!write(writer_, rest_.data(), rest_.size());
      signal(SIGPIPE, old);
      close(writer_);
      writer_ = -1;
      const int status = WaitProcess(pid_);
      pid_ = -1;
      return status;
    }

   private:
    pid_t pid_ = -1;
    int writer_ = -1;
    std::string rest_;
  };

  // One import of the loop below.
  struct Import {
    std::uint32_t n;
    std::string key;
    std::string file;  // its bytes
    bool succeeded;
  };

  // Imports n = 1, 2, ... through the multi-host URI, each under key_of(n):
  // `before` imports, which must all succeed; then, while the primary is
  // stopped and the standby promoted, imports that may fail; then `after`
  // imports started once the standby accepts writes, which must all
  // succeed. An import of /Cut holds its transaction open on the primary
  // when the primary stops: it must fail. Bounded: the failover must end
  // within 30 s.
  void ImportThroughFailover(int before, int after, int width,
                             std::string (*key_of)(std::uint32_t),
                             std::vector<Import>* imports) {
    const std::string file = dir_.File("import.dat");
    std::uint32_t n = 0;
    auto import = [&] {
      ++n;
      Import i{n, key_of(n), PortFile(U16(key_of(n)), n, width), false};
      WriteFileOrDie(file, i.file);
      const ProcessResult r = Mbport(pair_->multi(), {"-i", i.key, file});
      i.succeeded = Succeeded(r);
      imports->push_back(i);
      // A failure is told as mbport tells one, in its time.
      if (!i.succeeded) {
        EXPECT_NE(r.exit_code, 0) << r.out;
        EXPECT_NE(r.exit_code, 124)
            << "mbport ran for " << kRunLimitSeconds << " s";
      }
      return r;
    };
    for (int k = 0; k < before; ++k) {
      const ProcessResult r = import();
      ASSERT_TRUE(Succeeded(r)) << r.out << r.err;
    }
    CutImport cut;
    ASSERT_NO_FATAL_FAILURE(cut.Start(*this));
    const std::string why = dir_.File("failover.err");
    const pid_t failover = StartProcess(
        "/bin/bash", {"bash", "-c",
                      "bash \"$0\" stop-primary \"$1\" 2>\"$2\" && "
                      "bash \"$0\" promote \"$1\" 2>\"$2\"",
                      kScript, pair_->dir(), why});
    int status = 0;
    while (!ProcessEnded(failover, &status)) (void)import();
    ASSERT_EQ(status, 0) << ReadFileOrDie(why);
    const int cut_status = cut.Finish();
    EXPECT_NE(cut_status, 1) << "an import cut by the failover succeeded";
    EXPECT_NE(cut_status, 124) << "mbport ran for " << kRunLimitSeconds << " s";
    for (int k = 0; k < after; ++k) {
      const ProcessResult r = import();
      ASSERT_TRUE(Succeeded(r)) << "after the promotion: " << r.out << r.err;
    }
    // The old primary is gone: what succeeded went to the promoted standby.
    EXPECT_NE(Sql(pair_->primary(), "SELECT 1").error, "");
    EXPECT_EQ(Sql(pair_->standby(), "SELECT pg_is_in_recovery()").value, "f");
  }

  bool sync_;
  TempDir dir_;
  std::unique_ptr<PgPair> pair_;
};

class PgFailoverSyncTest : public PgFailoverTest {
 protected:
  PgFailoverSyncTest() : PgFailoverTest(/*sync=*/true) {}
};

TEST_F(PgFailoverTest, AStandbyExportsWhatItsPrimaryDoes) {
  const std::string file = dir_.File("site.dat");
  const std::string bytes = PortFile(u"/Site", 7, 50);
  WriteFileOrDie(file, bytes);
  const ProcessResult in = Mbport(pair_->primary(), {"-i", "/Site", file});
  ASSERT_TRUE(Succeeded(in)) << in.out << in.err;
  ASSERT_NO_FATAL_FAILURE(WaitForReplay());
  const std::string from_primary = Export(pair_->primary(), "/Site");
  EXPECT_EQ(from_primary, bytes);
  EXPECT_EQ(Export(pair_->standby(), "/Site"), from_primary);

  // A change streams to the standby as well.
  const ProcessResult set =
      Mbctl(pair_->primary(), {"set", "/Site/k3", "9", "dword", "42"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  ASSERT_NO_FATAL_FAILURE(WaitForReplay());
  const ProcessResult got = Mbctl(pair_->standby(), {"get", "/Site/k3", "9"});
  EXPECT_EQ(got.out, "#9 dword attributes=0 user-type=0 42\n") << got.err;
  EXPECT_EQ(Export(pair_->standby(), "/Site"),
            Export(pair_->primary(), "/Site"));

  // A write given the standby alone is refused, saying where writes go.
  const ProcessResult refused = Mbport(pair_->standby(), {"-i", "/Site", file});
  EXPECT_EQ(refused.out,
            "CFile2Metabase::init() failed (Cannot open metabase root handle "
            "for writing)\n");
  EXPECT_NE(refused.err.find("the server is read-only (a standby, or "
                             "read-only by default): writes go to its "
                             "primary"),
            std::string::npos)
      << refused.err;
}

// A standby cannot be told of commits; its watchers ask instead, and go
// on when it is promoted.
TEST_F(PgFailoverTest, AWatcherOfTheStandbySeesWhatThePrimaryCommits) {
  ASSERT_EQ(Mbctl(pair_->primary(), {"add", "/W"}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(WaitForReplay());
  const ProcessResult rev = Mbctl(pair_->standby(), {"rev"});
  ASSERT_EQ(rev.exit_code, 0) << rev.err;
  const std::string out = dir_.File("watch.out");
  std::vector<std::string> env = ProgramEnv(pair_->standby());
  env.push_back(std::string("MBCTL=") + MBCTL_BIN);
  const pid_t watcher = StartProcess(
      "/bin/bash",
      {"bash", "-c",
       "exec \"$MBCTL\" watch /W --since \"$0\" >\"$1\" 2>\"$1.err\"",
       rev.out.substr(0, rev.out.size() - 1), out},
      env);
  auto lines = [&](std::size_t n) {
    // Until the watcher has written them, or has ended.
    std::string text;
    for (;;) {
      text = ReadFileOrDie(out);
      siginfo_t info = {};
      if (std::count(text.begin(), text.end(), '\n') >= static_cast<long>(n) ||
          waitid(P_PID, static_cast<id_t>(watcher), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        return text;
      }
      usleep(20 * 1000);
    }
  };
  ASSERT_EQ(Mbctl(pair_->primary(), {"add", "/W/a"}).exit_code, 0);
  const std::string first = lines(1);
  const ProcessResult failover =
      RunProcess("/bin/bash", {"bash", "-c",
                               "bash \"$0\" stop-primary \"$1\" && "
                               "bash \"$0\" promote \"$1\"",
                               kScript, pair_->dir()});
  ASSERT_EQ(failover.exit_code, 0) << failover.err;
  const ProcessResult b = Mbctl(pair_->standby(), {"add", "/W/b"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  const std::string both = lines(2);
  kill(watcher, SIGTERM);
  EXPECT_EQ(WaitProcess(watcher), 0) << ReadFileOrDie(out + ".err");
  const std::uint64_t since = std::stoull(rev.out);
  EXPECT_EQ(first, std::to_string(since + 1) + " /W/a\n");
  EXPECT_EQ(both, first + std::to_string(since + 2) + " /W/b\n");
}

// A watcher in the background, its standard output and error in files;
// killed, if still running, with the object.
class BackgroundWatch {
 public:
  BackgroundWatch(const std::string& out, std::vector<std::string> env,
                  const std::string& since)
      : out_(out) {
    env.push_back(std::string("MBCTL=") + MBCTL_BIN);
    pid_ = StartProcess(
        "/bin/bash",
        {"bash", "-c",
         "exec \"$MBCTL\" watch /W --since \"$0\" >\"$1\" 2>\"$1.err\"", since,
         out},
        env);
  }
  ~BackgroundWatch() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      WaitProcess(pid_);
    }
  }
  BackgroundWatch(const BackgroundWatch&) = delete;
  BackgroundWatch& operator=(const BackgroundWatch&) = delete;

  // Waits until file (its output, or its errors) holds text, or the
  // watcher has ended; the file's text.
  std::string AwaitIn(const std::string& file, const std::string& text) {
    for (;;) {
      const std::string now = ReadFileOrDie(file);
      siginfo_t info = {};
      if (now.find(text) != std::string::npos ||
          waitid(P_PID, static_cast<id_t>(pid_), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        return now;
      }
      usleep(20 * 1000);
    }
  }
  std::string AwaitLine(const std::string& line) {
    return AwaitIn(out_, line + "\n");
  }
  std::string AwaitError(const std::string& text) {
    return AwaitIn(out_ + ".err", text);
  }
  std::string errors() const { return ReadFileOrDie(out_ + ".err"); }
  // Ends it with sig (none: waits for it to end); its exit code.
  int End(int sig) {
    if (sig != 0) kill(pid_, sig);
    const int status = WaitProcess(pid_);
    pid_ = -1;
    return status;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// "127.0.0.1:PORT" of a URI of the pair.
std::string HostPort(const std::string& uri) {
  const std::size_t at = uri.find('@') + 1;
  return uri.substr(at, uri.find('/', at) - at);
}

// A watcher given both servers loses its connection when the primary
// stops, tries again until the promoted standby takes it, and goes on
// after the last revision it printed: nothing missed, nothing twice.
TEST_F(PgFailoverTest, AWatcherOfBothServersGoesOnAfterAFailover) {
  ASSERT_EQ(Mbctl(pair_->multi(), {"add", "/W"}).exit_code, 0);
  const ProcessResult rev = Mbctl(pair_->multi(), {"rev"});
  ASSERT_EQ(rev.exit_code, 0) << rev.err;
  const std::uint64_t since = std::stoull(rev.out);
  BackgroundWatch w(dir_.File("watch.out"), ProgramEnv(pair_->multi()),
                    std::to_string(since));
  ASSERT_EQ(Mbctl(pair_->multi(), {"add", "/W/a"}).exit_code, 0);
  const std::string a = std::to_string(since + 1) + " /W/a";
  ASSERT_EQ(w.AwaitLine(a), a + "\n") << w.errors();
  ASSERT_NO_FATAL_FAILURE(WaitForReplay());
  const ProcessResult stop =
      RunProcess("/bin/bash", {"bash", kScript, "stop-primary", pair_->dir()});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  const std::string lost =
      "mbctl: watch /W: lost the store (store postgresql://mbport@" +
      HostPort(pair_->primary()) + "," + HostPort(pair_->standby()) +
      "/postgres?target_session_attrs=read-write: ";
  EXPECT_NE(w.AwaitError(lost).find(lost), std::string::npos) << w.errors();
  const ProcessResult promote =
      RunProcess("/bin/bash", {"bash", kScript, "promote", pair_->dir()});
  ASSERT_EQ(promote.exit_code, 0) << promote.err;
  ASSERT_EQ(Mbctl(pair_->multi(), {"add", "/W/b"}).exit_code, 0);
  const std::string b = std::to_string(since + 2) + " /W/b";
  EXPECT_EQ(w.AwaitLine(b), a + "\n" + b + "\n") << w.errors();
  EXPECT_EQ(w.End(SIGTERM), 0);
  EXPECT_NE(w.errors().find("mbctl: watch /W: the store is back; going on "
                            "after revision " +
                            std::to_string(since + 1) + "\n"),
            std::string::npos)
      << w.errors();
}

// A watcher whose server does not come back gives up once its retry has
// run out, in one line; one still trying ends at once on SIGTERM, with 0.
TEST_F(PgFailoverTest, AWatcherGivesUpWhenItsRetryRunsOutOrStopsWhenTold) {
  ASSERT_EQ(Mbctl(pair_->primary(), {"add", "/W"}).exit_code, 0);
  std::vector<std::string> brief = ProgramEnv(pair_->primary());
  brief.push_back("METABASE_WATCH_RETRY_MS=300");
  BackgroundWatch giving_up(dir_.File("brief.out"), brief, "1");
  BackgroundWatch trying(dir_.File("long.out"), ProgramEnv(pair_->primary()),
                         "1");
  ASSERT_EQ(Mbctl(pair_->primary(), {"add", "/W/a"}).exit_code, 0);
  ASSERT_EQ(giving_up.AwaitLine("2 /W/a"), "2 /W/a\n");
  ASSERT_EQ(trying.AwaitLine("2 /W/a"), "2 /W/a\n");
  const ProcessResult stop =
      RunProcess("/bin/bash", {"bash", kScript, "stop-primary", pair_->dir()});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;

  EXPECT_EQ(giving_up.End(0), 1);
  const std::string shown = "store " + pair_->primary() + ": ";
  const std::string refused =
      "connection to server at \"127.0.0.1\", port " +
      HostPort(pair_->primary()).substr(10) +
      " failed: Connection refused Is the server running on that host and "
      "accepting TCP/IP connections?";
  const std::string errors = giving_up.errors();
  const std::size_t last = errors.rfind('\n', errors.size() - 2);
  EXPECT_EQ(errors.substr(last + 1),
            "mbctl: watch /W after trying again for 300 ms failed (Unknown "
            "error); " +
                shown + refused + "\n")
      << errors;

  EXPECT_NE(trying.AwaitError("mbctl: watch /W: lost the store")
                .find("trying again for up to 300000 ms"),
            std::string::npos)
      << trying.errors();
  EXPECT_EQ(trying.End(SIGTERM), 0);
}

TEST_F(PgFailoverTest, WritersGivenBothServersFollowAPromotion) {
  std::vector<Import> imports;
  ASSERT_NO_FATAL_FAILURE(ImportThroughFailover(
      3, 3, 100, [](std::uint32_t) { return std::string("/Loop"); }, &imports));
  // Each import replaced the one before: the store holds the last, which
  // succeeded after the promotion.
  EXPECT_EQ(Export(pair_->multi(), "/Loop"), imports.back().file);
  EXPECT_EQ(Export(pair_->standby(), "/Loop"), imports.back().file);
  // Nothing of the import the failover cut is there.
  EXPECT_EQ(Mbctl(pair_->standby(), {"ls", "/"}).out, "Loop\n");
}

// A process stopped with SIGSTOP, continued with the object at the latest.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Paused() { Resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

TEST_F(PgFailoverSyncTest, NoImportReportedDoneIsLostInAFailover) {
  const SqlResult state = Sql(pair_->primary(),
                              "SELECT string_agg(sync_state, ',') FROM "
                              "pg_stat_replication");
  ASSERT_EQ(state.value, "sync") << state.error;

  // The primary waits for its standby: while the standby receives nothing,
  // an import does not end, and its write lock keeps other writers out
  // (of a store that has its tables: a first writer's are not seen yet).
  const ProcessResult made = Mbctl(pair_->multi(), {"add", "/S"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const SqlResult receiver =
      Sql(pair_->standby(), "SELECT pid FROM pg_stat_wal_receiver");
  ASSERT_NE(receiver.value, "") << receiver.error;
  const std::string held_file = dir_.File("held.dat");
  const std::string held = PortFile(u"/S/held", 0, 20);
  WriteFileOrDie(held_file, held);
  const std::string held_out = dir_.File("held.out");
  {
    Paused receiving(std::stoi(receiver.value));
    const pid_t importer = StartProcess(
        "/bin/bash",
        {"bash", "-c", "exec timeout \"$0\" \"$1\" -i /S/held \"$2\" >\"$3\"",
         kRunLimitSeconds, MBPORT_BIN, held_file, held_out},
        ProgramEnv(pair_->multi()));
    // Until its commit waits for the standby (or it ends, which it must
    // not).
    int status = 0;
    bool ended = false;
    for (;;) {
      const SqlResult waiting =
          Sql(pair_->primary(),
              "SELECT count(*) FROM pg_stat_activity WHERE wait_event = "
              "'SyncRep'");
      ASSERT_EQ(waiting.error, "");
      if (waiting.value != "0") break;
      siginfo_t info = {};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(importer), &info,
                       WEXITED | WNOHANG | WNOWAIT),
                0);
      if ((ended = info.si_pid != 0)) {
        ended = ProcessEnded(importer, &status);
        break;
      }
      usleep(1000);
    }
    EXPECT_FALSE(ended) << "an import ended while the standby received "
                           "nothing: "
                        << ReadFileOrDie(held_out);
    const ProcessResult other = Mbctl(pair_->multi(), {"add", "/S/other"});
    EXPECT_NE(other.err.find("has held the store's write lock"),
              std::string::npos)
        << other.err;
    receiving.Resume();
    if (!ended) status = WaitProcess(importer);
    EXPECT_EQ(status, 1) << ReadFileOrDie(held_out);
  }

  // A commit whose wait for the standby is cut short is committed on the
  // primary alone: the import says it may not last, and is no success.
  {
    Paused receiving(std::stoi(receiver.value));
    const std::string cut_file = dir_.File("cut.dat");
    WriteFileOrDie(cut_file, PortFile(u"/S/cut", 0, 20));
    const std::string cut_out = dir_.File("cut.out");
    const std::string cut_err = dir_.File("cut.err");
    const pid_t importer = StartProcess(
        "/bin/bash",
        {"bash", "-c",
         "exec timeout \"$0\" \"$1\" -i /S/cut \"$2\" >\"$3\" 2>\"$4\"",
         kRunLimitSeconds, MBPORT_BIN, cut_file, cut_out, cut_err},
        ProgramEnv(pair_->multi()));
    // Every wait for the standby is cut until the import ends: on a busy
    // machine another client's commit may be the one waiting when the
    // first is cut, and the import's comes after it.
    int status = 0;
    bool ended = false, cut = false;
    SqlResult cancelled;
    while (!ended) {
      usleep(1000);
      cancelled = Sql(pair_->primary(),
                      "SELECT bool_or(pg_cancel_backend(pid)) FROM "
                      "pg_stat_activity WHERE wait_event = 'SyncRep'");
      cut = cut || cancelled.value == "t";
      ended = ProcessEnded(importer, &status);
    }
    EXPECT_TRUE(cut) << cancelled.error;
    if (!ended) status = WaitProcess(importer);
    EXPECT_NE(status, 1);
    EXPECT_NE(status, 124);  // not the run's time limit
    EXPECT_NE(ReadFileOrDie(cut_err).find(
                  ": the server committed with a warning, so the commit may "
                  "not last: canceling wait for synchronous replication"),
              std::string::npos)
        << ReadFileOrDie(cut_err);
    EXPECT_TRUE(ReadFileOrDie(cut_out).ends_with(
        "\nCFile2Metabase::close() failed (Unknown error)\n"))
        << ReadFileOrDie(cut_out);
  }
  ASSERT_EQ(Mbctl(pair_->multi(), {"rm", "/S/cut"}).exit_code, 0);

  std::vector<Import> imports;
  ASSERT_NO_FATAL_FAILURE(ImportThroughFailover(
      10, 3, 20, [](std::uint32_t n) { return "/S/i" + std::to_string(n); },
      &imports));
  // Every import that said it was done, before, during and after the
  // failover, is in the promoted standby, whole.
  EXPECT_EQ(Export(pair_->standby(), "/S/held"), held);
  for (const Import& i : imports) {
    if (!i.succeeded) continue;
    SCOPED_TRACE(i.key);
    EXPECT_EQ(Export(pair_->standby(), i.key), i.file);
  }
  EXPECT_EQ(Mbctl(pair_->standby(), {"ls", "/"}).out, "S\n");
}

}  // namespace
}  // namespace mb
