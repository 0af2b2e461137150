// mbport and mbctl on a store in a PostgreSQL database, as programs: the
// same files as with the SQLite store, one writer at a time, nothing of a
// killed import kept, exports that see all or none of an import.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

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

TEST_F(PgStoreTest, SecondWriterWaitsForTheLockThenFails) {
  db_ = pg_.uri();
  MbctlOk({"add", "/A"});
  const FifoImport first = StartImportFromFifo("/A");
  ASSERT_GE(first.writer, 0);
  usleep(300 * 1000);  // let it take the lock
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult second = Mbport({"-i", "/A", BigFile(1)});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.out,
            "CFile2Metabase::init() failed (Cannot open metabase root handle "
            "for writing)\n");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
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

TEST_F(PgStoreTest, PasswordInTheUriIsNeverShown) {
  std::string uri = pg_.uri();
  uri.insert(uri.find('@'), ":not-the-password");
  db_ = uri;
  const ProcessResult r = Mbctl({"ls", "/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(":****@"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace mb
