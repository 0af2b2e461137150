/*
 * Checks that a regular file can be read again from where reading began, and that a pipe refuses
 * to rewind without losing its unread bytes.
 */
#include "port/file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/temp_dir.h"

namespace mb {
namespace {

std::string ReadAll(PortFileReader& reader) {
  std::string out;
  // Smaller than the test data, so ten bytes come as 3, 3, 3 and 1, and then a count of 0 ends the
  // loop.
  char buffer[3];
  while (std::size_t n = reader.Read(buffer, sizeof buffer))
    out.append(buffer, n);
  return out;
}

TEST(PortFileReaderTest, RewindReadsAFileAgainFromWhereReadingStarted) {
  TempDir dir;
  WriteFileOrDie(dir.File("f"), "0123456789");
  PortFileReader opened;
  ASSERT_TRUE(opened.Open(dir.File("f")));
  EXPECT_TRUE(opened.seekable());
  EXPECT_EQ(ReadAll(opened), "0123456789");
  ASSERT_TRUE(opened.Rewind());
  EXPECT_EQ(opened.offset(), 0u);
  EXPECT_EQ(ReadAll(opened), "0123456789");

  // A descriptor attached part way in goes back to that place, not to the
  // file's start.
  const int fd = open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
  PortFileReader attached;
  attached.Attach(fd);
  char two[2];
  // Takes "45", so a Rewind that did nothing would leave only "6789".
  ASSERT_EQ(attached.Read(two, 2), 2u);
  ASSERT_TRUE(attached.Rewind());
  EXPECT_EQ(ReadAll(attached), "456789");
  close(fd);
}

TEST(PortFileReaderTest, APipeCannotBeRewound) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abcd", 4), 4);
  // Without this the pipe would never reach its end, and ReadAll would block after "cd".
  close(fds[1]);
  PortFileReader reader;
  reader.Attach(fds[0]);
  EXPECT_FALSE(reader.seekable());
  char two[2];
  ASSERT_EQ(reader.Read(two, 2), 2u);
  EXPECT_FALSE(reader.Rewind());
  // Reading goes on where it stood.
  EXPECT_EQ(ReadAll(reader), "cd");
  close(fds[0]);
}

}  // namespace
}  // namespace mb
