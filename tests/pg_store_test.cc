// mbport and mbctl on a store in a PostgreSQL database, as programs: the
// same files as with the SQLite store, one writer at a time, nothing of a
// killed import kept, exports that see all or none of an import.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/pg_test_db.h"
#include "tests/port_bytes.h"
#include "tests/program_test.h"

namespace mb {
namespace {

class PgStoreTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (pg_.uri().empty()) GTEST_SKIP() << pg_.why_not();
  }

  // A file of /Big with n subkeys of 5 items each.
  std::string BigFile(int n) {
    using namespace port_bytes;
    std::string out = KeyPath(u"/Big");
    for (int k = 0; k < n; ++k) out += SubkeyName(u"k" + Digits(k));
    for (int k = 0; k < n; ++k) {
      out += KeyPath(u"/Big/k" + Digits(k));
      for (std::uint32_t i = 1; i <= 5; ++i) {
        out += RecordItem({.identifier = i}, std::string(40, 'a' + k % 26));
      }
    }
    const std::string file = dir_.File("big.dat");
    WriteFileOrDie(file, out);
    return file;
  }

  static std::u16string Digits(int n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
  }

  PgTestDatabase pg_;
};

TEST_F(PgStoreTest, RoundTripFromSqliteThroughPostgresGivesTheSameFile) {
  MbctlOk({"add", "/R/\xF0\x9F\x98\x80 key/deeper"});
  MbctlOk({"set", "/R", "1", "string", "caf\xC3\xA9"});
  MbctlOk({"set", "/R", "2", "binary", ""});
  MbctlOk({"set", "/R/\xF0\x9F\x98\x80 key", "3", "multisz", "a", "b"});
  MbctlOk({"set", "/R/\xF0\x9F\x98\x80 key", "4", "string", "pw",
           "--attributes", "4"});
  const std::string first = dir_.File("first.dat");
  ASSERT_EQ(Mbport({"-e", "/R", first}).exit_code, 1);
  const std::string tree = Tree("/R");

  db_ = pg_.uri();
  const ProcessResult in = Mbport({"-i", "/R", first});
  EXPECT_EQ(in.exit_code, 1) << in.out;
  EXPECT_EQ(Tree("/R"), tree);
  const std::string second = dir_.File("second.dat");
  ASSERT_EQ(Mbport({"-e", "/R", second}).exit_code, 1);
  EXPECT_EQ(ReadFileOrDie(second), ReadFileOrDie(first));
  // plan sees the same store as the import made.
  EXPECT_EQ(Mbctl({"plan", "/R", second}).exit_code, 0);
}

// An export fetches the listings of the keys it walks next ahead, across
// parents, in batches bounded by rows and bytes: whatever the shape, it
// writes what the SQLite store's export writes. The shapes: many small
// sibling groups four levels deep; a key of more children than one
// listing takes, each with a child; and siblings of about 100 KB of items
// each, with subtrees of their own, more than one batch's bytes.
TEST_F(PgStoreTest, ExportOfEveryShapeGivesTheSqliteStoresFile) {
  using namespace port_bytes;
  std::string file;
  // Depth first, as a port file lists keys: a key, its subkeys' names,
  // then each subkey. fanout[i] children at depth i; items(path) its items.
  auto add = [&](auto& self, const std::u16string& path,
                 const std::vector<int>& fanout, std::size_t depth, int items,
                 std::size_t value) -> void {
    file += KeyPath(path);
    for (int i = 1; i <= items; ++i) {
      file += RecordItem({.identifier = static_cast<std::uint32_t>(i)},
                         std::string(value, static_cast<char>('a' + i % 26)));
    }
    if (depth == fanout.size()) return;
    for (int k = 0; k < fanout[depth]; ++k)
      file += SubkeyName(u"k" + Digits(k));
    for (int k = 0; k < fanout[depth]; ++k) {
      self(self, path + u"/k" + Digits(k), fanout, depth + 1, items, value);
    }
  };
  file += KeyPath(u"/W");
  for (const char16_t* name : {u"groups", u"wide", u"fat"}) {
    file += SubkeyName(name);
  }
  add(add, u"/W/groups", {6, 5, 4, 3}, 0, 2, 30);
  add(add, u"/W/wide", {300, 1}, 0, 1, 10);
  add(add, u"/W/fat", {30, 2, 2}, 0, 100, 1000);
  const std::string in = dir_.File("in.dat");
  WriteFileOrDie(in, file);

  const std::string sqlite = db_;
  ASSERT_EQ(Mbport({"-i", "/W", in}).exit_code, 1);
  const std::string from_sqlite = dir_.File("sqlite.dat");
  ASSERT_EQ(Mbport({"-e", "/W", from_sqlite}).exit_code, 1);
  const std::string tree = Tree("/W");

  db_ = pg_.uri();
  ASSERT_EQ(Mbport({"-i", "/W", in}).exit_code, 1);
  const std::string from_pg = dir_.File("pg.dat");
  ASSERT_EQ(Mbport({"-e", "/W", from_pg}).exit_code, 1);
  EXPECT_TRUE(ReadFileOrDie(from_pg) == ReadFileOrDie(from_sqlite));
  EXPECT_EQ(Tree("/W"), tree);
  // A walk that starts below the top.
  const std::string part = dir_.File("part.dat");
  ASSERT_EQ(Mbport({"-e", "/W/fat/k7", part}).exit_code, 1);
  db_ = sqlite;
  const std::string part_sqlite = dir_.File("part-sqlite.dat");
  ASSERT_EQ(Mbport({"-e", "/W/fat/k7", part_sqlite}).exit_code, 1);
  EXPECT_TRUE(ReadFileOrDie(part) == ReadFileOrDie(part_sqlite));
}

TEST_F(PgStoreTest, SecondWriterWaitsForTheLockThenFails) {
  db_ = pg_.uri();
  MbctlOk({"add", "/A"});
  const FifoImport first = StartImportFromFifo("/A");
  ASSERT_GE(first.writer, 0);
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult second = Mbport({"-i", "/A", BigFile(1)});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.out,
            "CFile2Metabase::init() failed (Cannot open metabase root handle "
            "for writing)\n");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  close(first.writer);
  EXPECT_EQ(WaitProcess(first.pid), 1);
}

TEST_F(PgStoreTest, KilledImportLeavesTheStoreAsItWasAndFreesTheLock) {
  db_ = pg_.uri();
  MbctlOk({"add", "/Keep"});
  MbctlOk({"set", "/Keep", "1", "dword", "1"});
  const std::string before = Tree("/");
  const std::string file = BigFile(200);
  ASSERT_NO_FATAL_FAILURE(KillImportHalfWay("/Moved", file));
  EXPECT_EQ(Tree("/"), before);
  // The server noticed the dead client: the next writer is not kept out.
  const ProcessResult next = Mbport({"-i", "/Moved", file});
  EXPECT_EQ(next.exit_code, 1) << next.out.substr(next.out.size() - 100);
}

TEST_F(PgStoreTest, ExportBesideAnImportHoldsAllOrNoneOfIt) {
  const std::string file = BigFile(300);
  const std::string out = dir_.File("out.dat");
  // What an export holds with none and with all of the import, from the
  // SQLite store: the engines give the same files.
  MbctlOk({"add", "/Dest"});
  ASSERT_EQ(Mbport({"-e", "/Dest", out}).exit_code, 1);
  const std::string none = ReadFileOrDie(out);
  ASSERT_EQ(Mbport({"-i", "/Dest", file}).exit_code, 1);
  ASSERT_EQ(Mbport({"-e", "/Dest", out}).exit_code, 1);
  const std::string all = ReadFileOrDie(out);

  db_ = pg_.uri();
  MbctlOk({"add", "/Dest"});
  const pid_t importer = StartMbport({"-i", "/Dest", file});
  int code = 0;
  while (!ProcessEnded(importer, &code)) {
    ASSERT_EQ(Mbport({"-e", "/Dest", out}).exit_code, 1);
    const std::string now = ReadFileOrDie(out);
    EXPECT_TRUE(now == none || now == all) << now.size();
  }
  EXPECT_EQ(code, 1);
  ASSERT_EQ(Mbport({"-e", "/Dest", out}).exit_code, 1);
  EXPECT_EQ(ReadFileOrDie(out), all);
}

// Each run of a tool connects to the server once: the store's check and its
// work share the connection.
TEST_F(PgStoreTest, EachRunConnectsOnce) {
  db_ = pg_.uri();
  MbctlOk({"add", "/A/B"});
  MbctlOk({"set", "/A/B", "1", "string", "v"});
  const std::string file = dir_.File("a.dat");
  const std::string count =
      "SELECT sessions FROM pg_stat_database WHERE datname = '" + pg_.name() +
      "'";
  // The tools' backends that are still there: a backend counts its session
  // as it ends, before it leaves the server's list of backends.
  const std::string tools_connected =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + pg_.name() +
      "' AND (application_name LIKE 'mbctl %' OR application_name LIKE "
      "'mbport %')";
  // The sessions the server has counted for the database, once every
  // backend of the tools that ran has gone.
  auto sessions = [&] {
    std::string connected;
    for (;;) {
      EXPECT_EQ(pg_.AdminValue(tools_connected, &connected), "");
      if (connected == "0" || connected.empty()) break;
      const timespec a_moment = {0, 1000 * 1000};
      nanosleep(&a_moment, nullptr);
    }
    std::string now;
    EXPECT_EQ(pg_.AdminValue(count, &now), "");
    return std::atol(now.c_str());
  };
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"an export", {"mbport", "-e", "/A", file}},
      {"an import", {"mbport", "-i", "/A", file}},
      {"a read", {"mbctl", "get", "/A/B", "1"}},
      {"a change", {"mbctl", "set", "/A", "2", "string", "w"}},
      {"a listing", {"mbctl", "tree", "/A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long before = sessions();
    const ProcessResult r = RunProcess(
        c.argv[0] == "mbctl" ? MBCTL_BIN : MBPORT_BIN, c.argv, Env());
    EXPECT_EQ(r.exit_code, c.argv[0] == "mbctl" ? 0 : 1) << r.err;
    EXPECT_EQ(sessions() - before, 1);
  }
}

TEST_F(PgStoreTest, PasswordInTheUriIsNeverShown) {
  std::string uri = pg_.uri();
  uri.insert(uri.find('@'), ":not-the-password");
  db_ = uri;
  const ProcessResult r = Mbctl({"ls", "/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(":****@"), std::string::npos) << r.err;
}

// A port that nothing listens on: bound, noted, and let go.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  close(fd);
  return ntohs(address.sin_port);
}

// What the server says of each way a store on it can fail, as the tools
// show it: the described line, and the server's reason on standard error
// (mbport) or in the error line (mbctl); never a password.
TEST_F(PgStoreTest, EachServerSideCauseIsNamed) {
  const std::string uri = pg_.uri();  // postgresql://mbport@HOST:PORT/NAME
  const std::string host = uri.substr(0, uri.rfind('/'));
  const std::string host_port = host.substr(host.find('@') + 1);
  const std::string role = "mbport_reader_" + std::to_string(getpid());
  ASSERT_EQ(pg_.Admin("CREATE ROLE " + role + " LOGIN PASSWORD 'r3ad3r'"), "");
  db_ = uri;
  MbctlOk({"add", "/A"});
  const std::string file = BigFile(3);
  const std::string port = std::to_string(ClosedPort());
  struct Case {
    const char* what;
    std::string store;
    std::vector<std::string> mbctl;
    std::string reason;  // in mbctl's error line
  };
  const Case cases[] = {
      {"a wrong password",
       "postgresql://mbport:wr0ng@" + host_port + "/" + pg_.name(),
       {"ls"},
       "password authentication failed for user \"mbport\""},
      {"a stopped server",
       "postgresql://mbport@127.0.0.1:" + port + "/" + pg_.name(),
       {"ls"},
       "Connection refused"},
      {"a missing database",
       host + "/mbport_no_such_database",
       {"ls"},
       "database \"mbport_no_such_database\" does not exist"},
      {"a missing privilege",
       "postgresql://" + role + ":r3ad3r@" + host_port + "/" + pg_.name(),
       {"add", "/B"},
       "permission denied for table mbport_schema (SQLSTATE "
       "42501)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_ = c.store;
    const ProcessResult r = Mbctl(c.mbctl);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("mbctl: cannot open the metabase store "))
        << r.err;
    const ProcessResult i = Mbport({"-i", "/A", file});
    EXPECT_EQ(i.out,
              "CFile2Metabase::init() failed (Cannot create CLSID_MSAdminBase "
              "instance)\n");
    EXPECT_NE(i.err.find(c.reason), std::string::npos) << i.err;
    EXPECT_TRUE(i.err.starts_with("mbport: store ")) << i.err;
    for (const std::string& text : {r.err, i.err}) {
      EXPECT_EQ(text.find("wr0ng"), std::string::npos) << text;
      EXPECT_EQ(text.find("r3ad3r"), std::string::npos) << text;
    }
  }

  // A read-only server: found when the write handle opens, before anything
  // of the file is read.
  db_ = uri;
  ASSERT_EQ(pg_.Admin("ALTER DATABASE " + pg_.name() +
                      " SET default_transaction_read_only = on"),
            "");
  const ProcessResult ro = Mbport({"-i", "/A", file});
  EXPECT_EQ(ro.out,
            "CFile2Metabase::init() failed (Cannot open metabase root handle "
            "for writing)\n");
  EXPECT_EQ(ro.err, "mbport: store " + uri +
                        ": the server is read-only (a standby, or read-only "
                        "by default): writes go to its primary\n");
  ASSERT_EQ(pg_.Admin("ALTER DATABASE " + pg_.name() +
                      " RESET default_transaction_read_only"),
            "");

  // A connection lost half way: the import holds the lock, waiting on its
  // file, when the server ends its backend.
  const std::string fifo = dir_.File("lost.fifo");
  const std::string err = dir_.File("lost.err");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t importer =
      StartProcess("/bin/bash",
                   {"bash", "-c", "exec \"$0\" -i /A \"$1\" 2>\"$2\"",
                    MBPORT_BIN, fifo, err},
                   Env());
  // Open once the import opened its file, which it does holding the lock
  // and its transaction.
  const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(pg_.EndConnections(), "");
  const std::string bytes = ReadFileOrDie(file);
  ASSERT_EQ(write(writer, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(writer);
  EXPECT_NE(WaitProcess(importer), 1);
  const std::string lost = ReadFileOrDie(err);
  EXPECT_TRUE(lost.find("terminating connection") != std::string::npos ||
              lost.find("server closed the connection") != std::string::npos)
      << lost;
  (void)pg_.Admin("DROP ROLE " + role);
}

// The write lock is a row lock on the store's own schema row: a role that
// may only read the store cannot take it, the lock of an older build (an
// advisory lock anyone may take) holds no writer up, and two stores in one
// database do not wait for each other.
TEST_F(PgStoreTest, TheWriteLockBelongsToTheStore) {
  const std::string uri = pg_.uri();
  const std::string host_port =
      uri.substr(uri.find('@') + 1, uri.rfind('/') - uri.find('@') - 1);
  ASSERT_EQ(pg_.Run("CREATE SCHEMA a; CREATE SCHEMA b"), "");
  const std::string store_a = uri + "?options=-c%20search_path%3Da";
  const std::string store_b = uri + "?options=-c%20search_path%3Db";
  db_ = store_a;
  MbctlOk({"add", "/A"});
  db_ = store_b;
  MbctlOk({"add", "/B"});
  const std::string role = "mbport_looker_" + std::to_string(getpid());
  ASSERT_EQ(pg_.Admin("CREATE ROLE " + role + " LOGIN PASSWORD 'l00ker'"), "");
  ASSERT_EQ(pg_.Run("GRANT USAGE ON SCHEMA a TO " + role +
                    "; GRANT SELECT ON ALL TABLES IN SCHEMA a TO " + role),
            "");

  // The reader tries what it can to hold writers up, and keeps trying.
  PGconn* looker =
      PQconnectdb(("postgresql://" + role + ":l00ker@" + host_port + "/" +
                   pg_.name() + "?options=-c%20search_path%3Da")
                      .c_str());
  ASSERT_EQ(PQstatus(looker), CONNECTION_OK) << PQerrorMessage(looker);
  PQclear(PQexec(looker, "SELECT pg_advisory_lock(1296192340)"));
  PQclear(PQexec(looker, "BEGIN"));
  PGresult* lock =
      PQexec(looker, "SELECT version FROM mbport_schema FOR UPDATE");
  EXPECT_EQ(PQresultStatus(lock), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(lock, PG_DIAG_SQLSTATE), "42501");
  PQclear(lock);
  // Not waiting at all, the writer has the lock: nobody else held it.
  db_ = store_a;
  MbctlOk({"--wait", "0", "add", "/A/written"});
  PQfinish(looker);

  // A writer of store a holds its lock; store b's writers go on.
  const FifoImport holder = StartImportFromFifo("/A");
  ASSERT_GE(holder.writer, 0);
  db_ = store_b;
  MbctlOk({"--wait", "0", "add", "/B/written"});
  // Store a's writers wait, and are told who holds the lock.
  db_ = store_a;
  const ProcessResult busy = Mbctl({"add", "/A/later"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_NE(busy.err.find(": busy: mbport pid "), std::string::npos)
      << busy.err;
  EXPECT_NE(busy.err.find("has held the store's write lock for "),
            std::string::npos)
      << busy.err;
  EXPECT_TRUE(busy.err.ends_with("(waited 1000 ms)\n")) << busy.err;
  close(holder.writer);
  EXPECT_EQ(WaitProcess(holder.pid), 1);
  (void)pg_.Run("DROP OWNED BY " + role);
  (void)pg_.Admin("DROP ROLE " + role);
}

// Two first writers: the one that finds the other still making the tables
// waits its time-out for them, and is told the store is busy.
TEST_F(PgStoreTest, AWriterBehindTheFirstWriterIsBusy) {
  PGconn* first = PQconnectdb(pg_.uri().c_str());
  ASSERT_EQ(PQstatus(first), CONNECTION_OK) << PQerrorMessage(first);
  PQclear(PQexec(first, "BEGIN"));
  PGresult* made =
      PQexec(first, "CREATE TABLE mbport_schema(version integer NOT NULL)");
  EXPECT_EQ(PQresultStatus(made), PGRES_COMMAND_OK);
  PQclear(made);
  db_ = pg_.uri();
  const ProcessResult busy = Mbctl({"--wait", "300", "add", "/A"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_TRUE(busy.err.ends_with(
      ": busy: another writer holds the store's write lock (waited 300 ms)\n"))
      << busy.err;
  PQfinish(first);  // its transaction rolls back
  MbctlOk({"add", "/A"});
}

}  // namespace
}  // namespace mb
