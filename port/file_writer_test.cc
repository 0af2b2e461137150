#include "port/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/temp_dir.h"

namespace mb {
namespace {

TEST(PortFileWriterTest, NewFileIsNamedOnlyByCommit) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing" : "new");
    TempDir dir;
    const std::string target = dir.File("out.dat");
    if (existing) {
      WriteFileOrDie(target, "old");
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    }
    PortFileWriter writer;
    ASSERT_TRUE(writer.Open(target));
    // More than one buffer's worth, so some of it is on disk already.
    const std::string bytes(200 * 1024, 'n');
    ASSERT_TRUE(writer.Write(bytes.data(), bytes.size()));
    // Nothing a reader of the folder, or a later export, could trip over.
    EXPECT_EQ(ListDir(dir.path()), existing ? "out.dat" : "");
    if (existing) {
      EXPECT_EQ(ReadFileOrDie(target), "old");
    }

    ASSERT_EQ(writer.Commit(), PortFileWriter::CommitResult::kOk);
    EXPECT_EQ(ListDir(dir.path()), "out.dat");
    EXPECT_EQ(ReadFileOrDie(target), bytes);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, existing ? 0644u : 0600u);
  }
}

TEST(PortFileWriterTest, AReplacedFileKeepsOnlyItsReadAndWriteBits) {
  struct Case {
    mode_t old_mode;
    mode_t new_mode;
  };
  const Case cases[] = {{04755, 0644}, {02750, 0640}, {01777, 0666},
                        {0600, 0600},  {0444, 0444},  {0100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_mode);
    TempDir dir;
    const std::string target = dir.File("out.dat");
    WriteFileOrDie(target, "old");
    ASSERT_EQ(chmod(target.c_str(), c.old_mode), 0);
    PortFileWriter writer;
    ASSERT_TRUE(writer.Open(target));
    ASSERT_TRUE(writer.Write("new", 3));
    ASSERT_EQ(writer.Commit(), PortFileWriter::CommitResult::kOk);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.new_mode);
  }
}

TEST(PortFileWriterTest, AbandonedWriteLeavesTheFolderAsItWas) {
  TempDir dir;
  const std::string target = dir.File("out.dat");
  WriteFileOrDie(target, "old");
  {
    PortFileWriter writer;
    ASSERT_TRUE(writer.Open(target));
    ASSERT_TRUE(writer.Write("new", 3));
  }  // destroyed without Commit
  EXPECT_EQ(ListDir(dir.path()), "out.dat");
  EXPECT_EQ(ReadFileOrDie(target), "old");
}

TEST(PortFileWriterTest, LongestNameIsWrittenAndLongerOnesRefusedAtOnce) {
  TempDir dir;
  const std::string longest = dir.File(std::string(255, 'n'));
  for (const char* contents : {"", "old"}) {  // made, then replaced
    SCOPED_TRACE(contents);
    PortFileWriter writer;
    ASSERT_TRUE(writer.Open(longest));
    ASSERT_TRUE(writer.Write("new", 3));
    ASSERT_EQ(writer.Commit(), PortFileWriter::CommitResult::kOk);
    EXPECT_EQ(ReadFileOrDie(longest), "new");
    EXPECT_EQ(ListDir(dir.path()), std::string(255, 'n'));
    WriteFileOrDie(longest, contents);
  }
  for (const std::string& bad :
       {std::string(), dir.File(std::string(256, 'n')),
        "/" + std::string(100000, 'x'), dir.File("missing/out.dat")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    PortFileWriter writer;
    EXPECT_FALSE(writer.Open(bad));
  }
}

TEST(PortFileWriterTest, FailuresAreReported) {
  TempDir dir;

  // The target's folder is gone by the time the file is to get its name.
  const std::string sub = dir.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  PortFileWriter orphan;
  ASSERT_TRUE(orphan.Open(sub + "/out.dat"));
  ASSERT_TRUE(orphan.Write("x", 1));
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  EXPECT_NE(orphan.Commit(), PortFileWriter::CommitResult::kOk);
  EXPECT_EQ(ListDir(dir.path()), "");
}

// Pieces that fill the buffer to one byte short, exactly, and past it, that
// are larger than it, and that are empty: the file holds them in order.
TEST(PortFileWriterTest, PiecesOfEverySizeArriveInOrder) {
  constexpr std::size_t kBuffer = 64 * 1024;
  const std::size_t sizes[] = {
      1, kBuffer - 2, 1, 0,      32, kBuffer,     kBuffer - 32,
      1, kBuffer + 1, 3, 200000, 0,  kBuffer - 3, kBuffer - 1,
      2};
  TempDir dir;
  const std::string target = dir.File("out.dat");
  PortFileWriter writer;
  ASSERT_TRUE(writer.Open(target));
  std::string expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string piece(sizes[i], '\0');
    for (std::size_t j = 0; j < piece.size(); ++j) {
      piece[j] = static_cast<char>((expected.size() + j) * 7 + i);
    }
    ASSERT_TRUE(writer.Write(piece.data(), piece.size())) << i;
    expected += piece;
  }
  ASSERT_EQ(writer.Commit(), PortFileWriter::CommitResult::kOk);
  EXPECT_TRUE(ReadFileOrDie(target) == expected);
}

TEST(PortFileWriterTest, AFailedFlushRefusesEveryLaterWrite) {
  PortFileWriter writer;
  ASSERT_TRUE(writer.Open("/dev/full"));
  ASSERT_TRUE(writer.Write("x", 1));
  const std::string more(64 * 1024, 'y');
  EXPECT_FALSE(writer.Write(more.data(), more.size()));
  EXPECT_FALSE(writer.Write("z", 1));
  EXPECT_FALSE(writer.Write("", 0));
  EXPECT_EQ(writer.Commit(), PortFileWriter::CommitResult::kWriteFailed);

  PortFileWriter unopened;
  EXPECT_FALSE(unopened.Write("z", 1));
  EXPECT_FALSE(unopened.Write("", 0));
}

// A pipe is written directly, whichever name leads to it: a link whose text
// is no path at all ("pipe:[N]") included.
TEST(PortFileWriterTest, PipeIsWrittenDirectlyByAnyName) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.File("link");
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fds[1])).c_str(),
                    link.c_str()),
            0);
  for (const std::string& name :
       {"/proc/self/fd/" + std::to_string(fds[1]),
        "/dev/fd/" + std::to_string(fds[1]), link, fifo}) {
    SCOPED_TRACE(name);
    // The FIFO's reading end: opened first so that the writer's open does
    // not wait.
    const int reader =
        name == fifo ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : fds[0];
    ASSERT_GE(reader, 0);
    PortFileWriter writer;
    ASSERT_TRUE(writer.Open(name));
    ASSERT_TRUE(writer.Write("port", 4));
    ASSERT_EQ(writer.Commit(), PortFileWriter::CommitResult::kOk);
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 4);
    EXPECT_EQ(std::string(got), "port");
    if (reader != fds[0]) close(reader);
  }
  EXPECT_EQ(ListDir(dir.path()), "fifo link");
  close(fds[0]);
  close(fds[1]);
}

// A writer killed at a bad moment leaves its hidden file; the next writer
// into the folder removes it, once nothing holds it any more.
class LeftoverTest : public ::testing::Test {
 protected:
  void TearDown() override { PortFileWriter::faults() = {}; }

  // Runs a writer of target in a child, which ends (as if killed) where
  // faults make it, or after writing when nothing does.
  void KilledWriter(const std::string& target,
                    const PortFileWriter::Faults& faults) {
    const pid_t pid = fork();
    if (pid == 0) {
      PortFileWriter::faults() = faults;
      PortFileWriter writer;
      if (!writer.Open(target) || !writer.Write("half", 4)) _exit(2);
      if (faults.die_before_replace) (void)writer.Commit();
      _exit(1);  // killed before Commit, or at the injected fault
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 1);
  }

  static void Export(const std::string& target, const std::string& bytes) {
    PortFileWriter writer;
    ASSERT_TRUE(writer.Open(target));
    ASSERT_TRUE(writer.Write(bytes.data(), bytes.size()));
    ASSERT_EQ(writer.Commit(), PortFileWriter::CommitResult::kOk);
  }

  // Whether the scratch folder's file system keeps extended attributes,
  // where the writer marks its files.
  bool MarksKept() {
    const std::string probe = dir_.File("probe");
    WriteFileOrDie(probe, "");
    const bool kept = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return kept;
  }

  TempDir dir_;
  std::string target_ = dir_.File("out.dat");
};

TEST_F(LeftoverTest, KilledBetweenNamingAndReplacing) {
  for (const bool marks : {true, false}) {
    SCOPED_TRACE(marks ? "marks kept" : "no marks");
    PortFileWriter::faults().no_marks = !marks;
    WriteFileOrDie(target_, "old");
    KilledWriter(target_, {.no_marks = !marks, .die_before_replace = true});
    const std::string left = ListDir(dir_.path());
    EXPECT_TRUE(left.starts_with(".out.dat.mbport-new-")) << left;
    EXPECT_EQ(ReadFileOrDie(target_), "old");
    // Locked before it had its name: gone as soon as its writer is.
    Export(target_, "new");
    EXPECT_EQ(ListDir(dir_.path()), "out.dat");
    EXPECT_EQ(ReadFileOrDie(target_), "new");
  }
}

TEST_F(LeftoverTest, KilledHalfWayWhereThereAreNoUnnamedFiles) {
  if (!MarksKept()) GTEST_SKIP() << "no extended attributes in " << dir_.path();
  WriteFileOrDie(target_, "old");
  KilledWriter(target_, {.no_unnamed_files = true});
  const std::string left = ListDir(dir_.path());
  EXPECT_TRUE(left.starts_with(".out.dat.mbport-tmp-")) << left;
  // Marked after it was locked: a marked file without a lock is a
  // leftover, however young.
  Export(target_, "new");
  EXPECT_EQ(ListDir(dir_.path()), "out.dat");
  EXPECT_EQ(ReadFileOrDie(target_), "new");
}

TEST_F(LeftoverTest, WithoutMarksAFileMadeUnderItsNameIsKeptWhileYoung) {
  WriteFileOrDie(target_, "old");
  PortFileWriter::faults().no_marks = true;
  KilledWriter(target_, {.no_unnamed_files = true, .no_marks = true});
  const std::string left = ListDir(dir_.path());
  EXPECT_TRUE(left.starts_with(".out.dat.mbport-tmp-")) << left;
  // Made under its name and locked an instant later: kept while young.
  Export(target_, "new");
  EXPECT_EQ(ListDir(dir_.path()), left);
  PortFileWriter::faults().leftover_age_seconds = 0;
  Export(target_, "newer");
  EXPECT_EQ(ListDir(dir_.path()), "out.dat");
  EXPECT_EQ(ReadFileOrDie(target_), "newer");
}

// Another export of the same target cleans up just as this one puts its
// new file in the target's place: the new file is no leftover to it.
TEST_F(LeftoverTest, AWriterReplacingItsTargetIsLeftAlone) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    WriteFileOrDie(target_, "old");
    PortFileWriter::faults() = {.no_unnamed_files = !unnamed,
                                .leftover_age_seconds = 0,
                                .before_rename = [this] {
                                  PortFileWriter other;
                                  ASSERT_TRUE(other.Open(target_));
                                  other.Abandon();
                                }};
    PortFileWriter writer;
    ASSERT_TRUE(writer.Open(target_));
    ASSERT_TRUE(writer.Write("new", 3));
    EXPECT_EQ(writer.Commit(), PortFileWriter::CommitResult::kOk);
    EXPECT_EQ(ReadFileOrDie(target_), "new");
    EXPECT_EQ(ListDir(dir_.path()), "out.dat");
  }
}

// Only the writer's own leftovers, for its own target, ever go: not a
// user's file named like one (of any age, marked or not, whatever the
// file system keeps), not another target's leftover.
TEST_F(LeftoverTest, AWriterAtWorkAndOtherFilesAreLeftAlone) {
  if (!MarksKept()) GTEST_SKIP() << "no extended attributes in " << dir_.path();
  struct Theirs {
    const char* name;
    const char* mark;  // the attribute a user's tool set, or null
  };
  const Theirs theirs_files[] = {
      {".report.new-backup", nullptr},
      {".out.dat.new-abcdef", nullptr},
      {".out.dat.tmp-abcdef", nullptr},
      {".out.dat.mbport-new-ab", nullptr},
      {".out.dat.mbport-new-abcdef", nullptr},
      {".out.dat.mbport-tmp-abcdef", nullptr},
      {".out.dat.mbport-tmp-zzzzzz", "other.dat"},
      {"out.dat.mbport-tmp-abcdef", "out.dat"},
      {".notes", nullptr},
  };
  for (const Theirs& t : theirs_files) {
    WriteFileOrDie(dir_.File(t.name), "theirs");
    if (t.mark != nullptr) {
      ASSERT_EQ(setxattr(dir_.File(t.name).c_str(), "user.mbport.new-file-for",
                         t.mark, std::strlen(t.mark), 0),
                0);
    }
  }
  // Another target's leftover, marked as its writer marks it.
  KilledWriter(dir_.File("b.dat"),
               {.no_unnamed_files = true, .leftover_age_seconds = 0});
  const std::string theirs = ListDir(dir_.path());
  for (const bool marks : {true, false}) {
    SCOPED_TRACE(marks ? "marks kept" : "no marks");
    PortFileWriter::faults() = {.no_unnamed_files = true,
                                .no_marks = !marks,
                                .leftover_age_seconds = marks ? 10 : 3600};
    PortFileWriter working;  // another export, still writing
    ASSERT_TRUE(working.Open(dir_.File("a.dat")));
    ASSERT_TRUE(working.Write("a", 1));
    Export(target_, "b");
    EXPECT_EQ(working.Commit(), PortFileWriter::CommitResult::kOk);
    EXPECT_EQ(ReadFileOrDie(dir_.File("a.dat")), "a");
    // Nothing of anyone else's went; where no mark is kept, the name alone
    // tells, and a file of exactly a writer's name for the target, if not
    // held, is taken for a leftover (one made under its name only once
    // older than a writer needs to lock it).
    std::string now = ListDir(dir_.path());
    for (const std::string name : {"a.dat ", "out.dat "}) {
      now.erase(now.find(name), name.size());
    }
    std::string expected = theirs;
    if (!marks) {
      const std::string taken = ".out.dat.mbport-new-abcdef ";
      expected.erase(expected.find(taken), taken.size());
    }
    EXPECT_EQ(now, expected);
  }
}

}  // namespace
}  // namespace mb
