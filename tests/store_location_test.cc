// mbport and mbctl, as programs, on store locations that name no store file
// plainly: each is refused at once (or, a PostgreSQL URI, taken as one),
// and none of them leaves a file behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/port_bytes.h"
#include "tests/program_test.h"

namespace mb {
namespace {

// Longer than any run here takes; a run that hangs ends with 124.
constexpr const char* kTimeLimit = "10";

constexpr const char* kPassword = "s3cr3t";
const std::string kPasswordWarning =
    "mbctl: warning: a password in --db can be read by every user of this "
    "machine while mbctl starts; keep it in a password file (PGPASSFILE, "
    "~/.pgpass) or in PGPASSWORD\n";

class StoreLocationProgramTest : public ProgramTest {
 protected:
  // Runs program with args in the folder work, METABASE_DB set to location.
  static ProcessResult RunIn(const std::string& work,
                             const std::string& location,
                             const std::string& program,
                             const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "bash",     "-c",   "cd \"$1\" && shift && exec \"$@\"",
        "bash",     work,   "timeout",
        kTimeLimit, program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess("/bin/bash", argv, {"METABASE_DB=" + location});
  }

  std::string named_ = dir_.File("named");  // where named paths lead
};

TEST_F(StoreLocationProgramTest, LocationsAreReadOneWayOrRefused) {
  using namespace port_bytes;
  ASSERT_EQ(mkdir(named_.c_str(), 0700), 0);
  const std::string fifo = named_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = named_ + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string port_file =
      KeyPath(u"/X") + RecordItem({.identifier = 1, .dataType = 2},
                                  std::string("h\0i\0\0\0", 6));

  const std::string sqlite_reads =
      "is read specially by SQLite; name the store file by its path";
  const struct Case {
    std::string location;
    // mbctl's line on standard error; empty when the store works.
    std::string mbctl_error;
  } cases[] = {
      {":memory:", "store location \":memory:\" " + sqlite_reads},
      {"file::memory:", "store location \"file::memory:\" " + sqlite_reads},
      {"file:" + named_ + "/x.db?mode=memory",
       "store location \"file:" + named_ + "/x.db?mode=memory\" " +
           sqlite_reads},
      {"file:" + named_ + "/x.db",
       "store location \"file:" + named_ + "/x.db\" " + sqlite_reads},
      // A PostgreSQL store whatever the scheme's case; nothing listens on
      // port 1.
      {"Postgresql://u:" + std::string(kPassword) + "@127.0.0.1:1/db",
       "cannot open the metabase store postgresql://u:****@127.0.0.1:1/db: "
       "connection to server at \"127.0.0.1\", port 1 failed: Connection "
       "refused Is the server running on that host and accepting TCP/IP "
       "connections?"},
      {" postgresql://u:" + std::string(kPassword) + "@h/db",
       "store location \" postgresql://u:****@h/db\" has blanks around it"},
      {"postgresql://u:" + std::string(kPassword) + "@h/db ",
       "store location \"postgresql://u:****@h/db \" has blanks around it"},
      {"postgresql:/h/db",
       "store location \"postgresql:/h/db\" lacks the \"//\" after "
       "\"postgresql:\""},
      {"mysql://h/db",
       "store location \"mysql://h/db\" is neither a postgresql:// URI nor a "
       "file path"},
      {"host=h password=" + std::string(kPassword),
       "store location \"host=h password=****\" looks like a libpq keyword "
       "string; use a postgresql:// URI"},
      {fifo, "store location \"" + fifo + "\" is not a regular file"},
      {folder, "store location \"" + folder + "\" is not a regular file"},
      {"store.db", ""},
  };
  const std::string not_created = "(Cannot create CLSID_MSAdminBase instance)";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("METABASE_DB=\"" + c.location + "\"");
    // A working folder of its own, holding only the port file.
    const std::string work = dir_.File("work" + std::to_string(++n));
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    WriteFileOrDie(work + "/f.dat", port_file);
    const bool works = c.mbctl_error.empty();
    const ProcessResult in =
        RunIn(work, c.location, MBPORT_BIN, {"-i", "/X", "f.dat"});
    const ProcessResult out =
        RunIn(work, c.location, MBPORT_BIN, {"-e", "/X", "out.dat"});
    const ProcessResult ls = RunIn(work, c.location, MBCTL_BIN, {"ls"});
    // --db is read the same way, and wins over METABASE_DB.
    const ProcessResult ls_db =
        RunIn(work, "elsewhere.db", MBCTL_BIN, {"--db", c.location, "ls"});
    // mbport's exit status counts its result line, newline included; an
    // import first names each key it writes.
    const std::string in_result =
        works ? "" : "CFile2Metabase::init() failed " + not_created;
    EXPECT_EQ(in.out, (works ? "/X\n" : "") + in_result + "\n");
    EXPECT_EQ(in.exit_code, static_cast<int>(in_result.size()) + 1);
    const std::string out_result =
        works ? "" : "CMatabase2File::init() failed " + not_created;
    EXPECT_EQ(out.out, out_result + "\n");
    EXPECT_EQ(out.exit_code, static_cast<int>(out_result.size()) + 1);
    // Why, on standard error: the refusal, or the store's own reason.
    const std::string opening = "cannot open the metabase ";
    const std::string why = c.mbctl_error.starts_with(opening)
                                ? c.mbctl_error.substr(opening.size())
                                : c.mbctl_error;
    for (const ProcessResult* r : {&in, &out}) {
      EXPECT_EQ(r->err, works ? "" : "mbport: " + why + "\n");
    }
    EXPECT_EQ(ls.out, works ? "X\n" : "");
    EXPECT_EQ(ls.err, works ? "" : "mbctl: " + c.mbctl_error + "\n");
    EXPECT_EQ(ls.exit_code, works ? 0 : 1);
    EXPECT_EQ(ls_db.out, ls.out);
    // Save that a password on the command line is warned of.
    const bool password = c.location.find(kPassword) != std::string::npos;
    EXPECT_EQ(ls_db.err, (password ? kPasswordWarning : "") + ls.err);
    EXPECT_EQ(ls_db.exit_code, ls.exit_code);
    for (const ProcessResult* r : {&in, &out, &ls, &ls_db}) {
      EXPECT_EQ(r->out.find(kPassword), std::string::npos) << r->out;
      EXPECT_EQ(r->err.find(kPassword), std::string::npos) << r->err;
    }
    EXPECT_EQ(
        ListDir(work),
        works ? "f.dat out.dat store.db store.db-shm store.db-wal" : "f.dat");
    EXPECT_EQ(ListDir(named_), "fifo folder");
    EXPECT_EQ(ListDir(folder), "");
    if (works) {
      EXPECT_EQ(ReadFileOrDie(work + "/out.dat"),
                ReadFileOrDie(work + "/f.dat"));
    }
  }
}

// A port that takes connections and never answers them: a client waits
// for the server's first word for as long as it waits.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 &&
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }  // 0 when none could be had

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The arguments of a running process as every local user reads them, each
// NUL shown as '|'.
std::string VisibleCommandLine(pid_t pid) {
  std::string line = ReadFileOrDie("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : line) c = c == '\0' ? '|' : c;
  return line;
}

TEST_F(StoreLocationProgramTest, APasswordInDbLeavesTheVisibleCommandLine) {
  const SilentServer server;
  ASSERT_NE(server.port(), 0);
  const std::string store = "postgresql://u:" + std::string(kPassword) +
                            "@127.0.0.1:" + std::to_string(server.port()) +
                            "/db";
  // mbctl waits for the server's answer, the password long since used.
  const pid_t pid = StartProcess(MBCTL_BIN, {"mbctl", "ls", "--db", store});
  // Until mbctl has hidden it, or has ended (which the check below shows):
  // the line is the test's own until the exec.
  std::string seen;
  int code = 0;
  bool ended = false;
  while (!(ended = ProcessEnded(pid, &code))) {
    seen = VisibleCommandLine(pid);
    if (seen.starts_with("mbctl|") &&
        seen.find(kPassword) == std::string::npos) {
      break;
    }
    usleep(1000);
  }
  EXPECT_FALSE(ended) << "mbctl ended with " << code;
  EXPECT_EQ(seen, "mbctl|ls|--db|postgresql://u:****@127.0.0.1:" +
                      std::to_string(server.port()) + "/db|||");
  if (!ended) {
    kill(pid, SIGKILL);
    WaitProcess(pid);
  }
}

}  // namespace
}  // namespace mb
