// mbport against a real store under kills, a full disk and concurrent use:
// nothing is lost, nothing half done is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite/sqlite_session.h"
#include "store/testing/sqlite_integrity.h"
#include "tests/port_bytes.h"
#include "tests/program_test.h"

namespace mb {
namespace {

using Clock = std::chrono::steady_clock;

// A port file of /Big with `keys` subkeys of `items` items each.
std::string BigPortFile(int keys, int items) {
  using namespace port_bytes;
  std::string out = KeyPath(u"/Big");
  std::vector<std::u16string> names;
  for (int k = 0; k < keys; ++k) {
    const std::string name = "key" + std::to_string(k);
    names.emplace_back(name.begin(), name.end());
    out += SubkeyName(names.back());
  }
  for (const std::u16string& name : names) {
    out += KeyPath(u"/Big/" + name);
    for (int i = 0; i < items; ++i) {
      out += RecordItem({.identifier = static_cast<std::uint32_t>(i + 1)},
                        std::string(20 + i % 60, static_cast<char>('a' + i)));
    }
  }
  return out;
}

void CopyStore(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to,
                             std::filesystem::copy_options::overwrite_existing);
}

class ReliabilityTest : public ProgramTest {
 protected:
  // The bytes of an export of key from the current store.
  std::string ExportBytes(const std::string& key) {
    const std::string file = dir_.File("snapshot.dat");
    const ProcessResult r = Mbport({"-e", key, file});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    return ReadFileOrDie(file);
  }

  // Makes base.db (a small tree, /Dest empty) and big.dat, and measures a
  // clean import of big.dat under /Dest into a copy of base.db, after.db.
  // Returns the seconds that import took.
  double Prepare() {
    db_ = base_;
    MbctlOk({"add", "/Keep"});
    MbctlOk({"set", "/Keep", "1", "string", "kept"});
    MbctlOk({"add", "/Dest"});
    WriteFileOrDie(big_, BigPortFile(1500, 60));
    CopyStore(base_, after_);
    db_ = after_;
    const auto start = Clock::now();
    const ProcessResult r = Mbport({"-i", "/Dest", big_});
    const std::chrono::duration<double> took = Clock::now() - start;
    EXPECT_EQ(r.exit_code, 1)
        << r.out.substr(r.out.rfind('\n', r.out.size() - 2));
    return took.count();
  }

  const std::string base_ = dir_.File("base.db");
  const std::string after_ = dir_.File("after.db");
  const std::string big_ = dir_.File("big.dat");
};

// The calls to read or write (RunKilledAtCall) at which a run of `calls`
// of them is killed: spread evenly from its start to its last call.
std::vector<std::uint64_t> KillPoints(std::uint64_t calls, int count) {
  std::vector<std::uint64_t> points;
  for (int i = 0; i < count; ++i) {
    points.push_back(1 + (calls - 1) * i / (count - 1));
  }
  return points;
}

TEST_F(ReliabilityTest, ImportKilledAnywhereLeavesTheStoreBeforeOrAfter) {
  const double seconds = Prepare();
  db_ = base_;
  const std::string before = ExportBytes("/");
  db_ = after_;
  const std::string after = ExportBytes("/");
  ASSERT_NE(before, after);

  // How many calls to read or write a whole import makes.
  db_ = dir_.File("killed.db");
  CopyStore(base_, db_);
  std::uint64_t calls = 0;
  ASSERT_EQ(RunKilledAtCall(MBPORT_BIN, {"mbport", "-i", "/Dest", big_}, Env(),
                            0, &calls),
            1);
  ASSERT_EQ(ExportBytes("/"), after);
  std::filesystem::remove(db_);

  int as_before = 0, as_after = 0;
  for (std::uint64_t at : KillPoints(calls, 24)) {
    SCOPED_TRACE("killed at call " + std::to_string(at) + " of " +
                 std::to_string(calls));
    db_ = dir_.File("killed.db");
    CopyStore(base_, db_);
    std::uint64_t made = 0;
    const int code = RunKilledAtCall(
        MBPORT_BIN, {"mbport", "-i", "/Dest", big_}, Env(), at, &made);
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_EQ(CheckSqliteIntegrity(db_), "ok");
    const std::string now = ExportBytes("/");
    EXPECT_TRUE(now == before || now == after);
    as_before += now == before;
    as_after += now == after;
    std::filesystem::remove(db_);
    std::filesystem::remove(db_ + "-wal");
    std::filesystem::remove(db_ + "-shm");
  }
  std::printf(
      "import (%.2f s, %llu calls) killed 24 times: %d as before, %d "
      "as after\n",
      seconds, static_cast<unsigned long long>(calls), as_before, as_after);
}

TEST_F(ReliabilityTest, ExportKilledAnywhereLeavesTheOldFileOrTheNewOne) {
  Prepare();
  db_ = after_;
  const std::string complete = ExportBytes("/");
  const std::string out_dir = dir_.File("out");
  std::filesystem::create_directory(out_dir);
  const std::string target = out_dir + "/x.dat";
  WriteFileOrDie(target, "old");
  // How many calls to read or write a whole export makes.
  std::uint64_t calls = 0;
  ASSERT_EQ(RunKilledAtCall(MBPORT_BIN, {"mbport", "-e", "/", target}, Env(), 0,
                            &calls),
            1);
  ASSERT_EQ(ReadFileOrDie(target), complete);

  int as_old = 0, as_new = 0;
  for (std::uint64_t at : KillPoints(calls, 24)) {
    SCOPED_TRACE("killed at call " + std::to_string(at) + " of " +
                 std::to_string(calls));
    WriteFileOrDie(target, "old");
    std::uint64_t made = 0;
    EXPECT_EQ(RunKilledAtCall(MBPORT_BIN, {"mbport", "-e", "/", target}, Env(),
                              at, &made),
              128 + SIGKILL);
    const std::string now = ReadFileOrDie(target);
    EXPECT_TRUE(now == "old" || now == complete) << now.size();
    as_old += now == "old";
    as_new += now == complete;
    EXPECT_EQ(ListDir(out_dir), "x.dat");
  }
  // A later export finds nothing in its way.
  ASSERT_EQ(Mbport({"-e", "/", target}).exit_code, 1);
  EXPECT_EQ(ReadFileOrDie(target), complete);
  EXPECT_EQ(ListDir(out_dir), "x.dat");
  std::printf("export (%llu calls) killed 24 times: %d old, %d new\n",
              static_cast<unsigned long long>(calls), as_old, as_new);
}

TEST_F(ReliabilityTest, ExportBesideAnImportHoldsAllOrNoneOfIt) {
  Prepare();
  db_ = base_;
  const std::string none = ExportBytes("/Dest");
  db_ = after_;
  const std::string all = ExportBytes("/Dest");

  db_ = dir_.File("busy.db");
  CopyStore(base_, db_);
  const pid_t importer = StartMbport({"-i", "/Dest", big_});
  int saw_none = 0, saw_all = 0, code = 0;
  while (!ProcessEnded(importer, &code)) {
    const std::string now = ExportBytes("/Dest");
    EXPECT_TRUE(now == none || now == all) << now.size();
    saw_none += now == none;
    saw_all += now == all;
  }
  EXPECT_EQ(code, 1);
  EXPECT_EQ(ExportBytes("/Dest"), all);
  std::printf("exports beside an import: %d with none of it, %d with all\n",
              saw_none, saw_all);
}

// A tmpfs of a given size, mounted over a folder while the object lives.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, size_t bytes) : path_(path) {
    std::filesystem::create_directory(path);
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Fills the file system with one file until `spare` bytes are left.
  void FillLeaving(size_t spare) const {
    struct statvfs fs;
    ASSERT_EQ(statvfs(path_.c_str(), &fs), 0);
    const size_t free_bytes = fs.f_bavail * fs.f_frsize;
    ASSERT_GT(free_bytes, spare);
    WriteFileOrDie(path_ + "/filler", std::string(free_bytes - spare, 'f'));
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(ReliabilityTest, FullDiskFailsCleanly) {
  const SmallFileSystem small(dir_.File("small"), 4 << 20);
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a small file system here (" << small.error()
                 << "); full-disk cases not run";
  }
  Prepare();

  // An export that does not fit: the write message, the old file kept, the
  // new one gone.
  const std::string target = dir_.File("small/x.dat");
  WriteFileOrDie(target, "old");
  small.FillLeaving(256 << 10);
  db_ = after_;
  const ProcessResult e = Mbport({"-e", "/", target});
  EXPECT_NE(e.exit_code, 1);
  const std::string last =
      e.out.substr(e.out.rfind('\n', e.out.size() - 2) + 1);
  EXPECT_NE(last.find("(Cannot write to a file)"), std::string::npos) << last;
  EXPECT_EQ(ReadFileOrDie(target), "old");
  EXPECT_EQ(ListDir(dir_.File("small")), "filler x.dat");
  std::filesystem::remove(target);
  std::filesystem::remove(dir_.File("small/filler"));

  // An import whose store cannot grow: a clear message, the store as it was.
  db_ = dir_.File("small/store.db");
  CopyStore(base_, db_);
  const std::string before = ExportBytes("/");
  small.FillLeaving(256 << 10);
  const ProcessResult i = Mbport({"-i", "/Dest", big_});
  // Noticed when the store's cache spills into the file, or at the commit.
  const std::string full =
      "(Not enough storage is available to process this command.)\n";
  const std::string end = i.out.substr(i.out.rfind('\n', i.out.size() - 2) + 1);
  EXPECT_TRUE(end == "Cannot save metadata record to the metabase " + full ||
              end == "CFile2Metabase::close() failed " + full)
      << end;
  // Why, from the store, on standard error.
  EXPECT_TRUE(
      i.err.starts_with("mbport: store " + db_ + ": database or disk is full"))
      << i.err;
  EXPECT_EQ(CheckSqliteIntegrity(db_), "ok");
  std::filesystem::remove(dir_.File("small/filler"));
  EXPECT_EQ(ExportBytes("/"), before);
}

}  // namespace
}  // namespace mb
