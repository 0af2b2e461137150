// A SQLite store shared between users: its owner writes it, others who may
// only read it (and perhaps not write its folder) read it, and no reader
// leaves a file beside it that would keep the owner from writing. Needs
// root, to run the programs as two users (root and nobody); skipped
// elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/process.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

constexpr uid_t kNobody = 65534;

class StoreSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
    if (RunProcess("/usr/sbin/runuser",
                   {"runuser", "-u", "nobody", "--", "/bin/true"})
            .exit_code != 0) {
      GTEST_SKIP() << "runuser cannot run a program as nobody here";
    }
    // Folders nobody may enter: the scratch folder's own is root's alone.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }

  // Runs a program as user (root or nobody) with the store at db.
  ProcessResult As(const std::string& user, const std::string& db,
                   const std::string& program,
                   const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "runuser",           "-u",   user, "--", "/usr/bin/env",
        "METABASE_DB=" + db, program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess("/usr/sbin/runuser", argv);
  }

  // A store at folder/s.db made by user, its folder of mode folder_mode
  // and every file of it readable by all.
  std::string MakeStore(const std::string& name, const std::string& user,
                        mode_t folder_mode) {
    const std::string folder = dir_.File(name);
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    const uid_t owner = user == "root" ? 0 : kNobody;
    EXPECT_EQ(chown(folder.c_str(), owner, owner), 0);
    const std::string db = folder + "/s.db";
    EXPECT_EQ(As(user, db, MBCTL_BIN, {"add", "/Web/Site1"}).exit_code, 0);
    EXPECT_EQ(
        As(user, db, MBCTL_BIN, {"set", "/Web", "1", "dword", "7"}).exit_code,
        0);
    for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
      EXPECT_EQ(chmod(file.c_str(), 0644), 0) << file;
    }
    EXPECT_EQ(chmod(folder.c_str(), folder_mode), 0);
    return db;
  }

  // The owners of the store's files: what a reader must not change.
  static std::string Owners(const std::string& db) {
    std::string out;
    for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
      struct stat st;
      out += stat(file.c_str(), &st) == 0 ? std::to_string(st.st_uid) : "-";
      out += ' ';
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(StoreSharingTest, AReaderWhoMayNotWriteReadsAndMakesNoFile) {
  for (const mode_t folder_mode : {mode_t{0755}, mode_t{0777}}) {
    SCOPED_TRACE(folder_mode == 0755 ? "a folder the reader may not write"
                                     : "a folder anyone may write");
    const std::string db =
        MakeStore(folder_mode == 0755 ? "closed" : "open", "root", folder_mode);
    const std::string owners = Owners(db);
    ASSERT_EQ(owners, "0 0 0 ");
    const ProcessResult tree = As("nobody", db, MBCTL_BIN, {"tree", "/"});
    EXPECT_EQ(tree.err, "");
    EXPECT_EQ(tree.out,
              "/\n  Web\n    #1 dword attributes=0 user-type=0 7\n    "
              "Site1\n");
    const ProcessResult rev = As("nobody", db, MBCTL_BIN, {"rev"});
    EXPECT_EQ(rev.out, "2\n");
    const ProcessResult exported =
        As("nobody", db, MBPORT_BIN, {"-e", "/Web", "/dev/null"});
    EXPECT_EQ(exported.err, "");
    EXPECT_EQ(exported.exit_code, 1);
    const ProcessResult add = As("nobody", db, MBCTL_BIN, {"add", "/New"});
    EXPECT_EQ(add.exit_code, 1);
    EXPECT_TRUE(add.err.ends_with("; store " + db +
                                  ": cannot open the store file for "
                                  "writing: Permission denied\n"))
        << add.err;
    EXPECT_EQ(Owners(db), owners);
    EXPECT_EQ(ListDir(dir_.File(folder_mode == 0755 ? "closed" : "open")),
              "s.db s.db-shm s.db-wal");
  }
}

// The owner not root: a read by root, which could make any file anywhere,
// makes none, and the owner writes on.
TEST_F(StoreSharingTest, NoReaderKeepsTheOwnerFromWriting) {
  const std::string db = MakeStore("nobodys", "nobody", 0777);
  const std::string owners = Owners(db);
  ASSERT_EQ(owners, "65534 65534 65534 ");
  EXPECT_EQ(As("root", db, MBCTL_BIN, {"tree", "/"}).exit_code, 0);
  EXPECT_EQ(Owners(db), owners);
  const ProcessResult set =
      As("nobody", db, MBCTL_BIN, {"set", "/Web", "2", "dword", "8"});
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(set.exit_code, 0);
}

// A store whose -wal and -shm files are missing (its last writer an earlier
// build, which took them away): a reader who is not its owner is refused,
// saying why, and reads once the owner has written.
TEST_F(StoreSharingTest, AReaderNeverMakesTheFilesTheOwnerKeeps) {
  const std::string db = MakeStore("gone", "root", 0777);
  for (const std::string& file : {db + "-wal", db + "-shm"}) {
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
  const ProcessResult refused = As("nobody", db, MBCTL_BIN, {"ls", "/"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "mbctl: cannot open the metabase store " + db +
                ": its -wal and -shm files are missing, which only the "
                "store's owner makes (a reader's would keep the owner from "
                "writing); the owner's next write with this build makes "
                "them\n");
  EXPECT_EQ(ListDir(dir_.File("gone")), "s.db");
  ASSERT_EQ(As("root", db, MBCTL_BIN, {"add", "/More"}).exit_code, 0);
  for (const std::string& file : {db + "-wal", db + "-shm"}) {
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  }
  const ProcessResult ls = As("nobody", db, MBCTL_BIN, {"ls", "/"});
  EXPECT_EQ(ls.err, "");
  EXPECT_EQ(ls.out, "Web\nMore\n");
}

}  // namespace
}  // namespace mb
