/*
 * Checks the key file twice over: as text given straight to Parse, with the exact message for each
 * fault, and as files in a temporary folder, through Read, Create and AddNewKey. The tests on disk
 * also look at what a write leaves behind: modes, the names in the folder and the keys a fresh
 * read finds. Where a file is refused, they check that a ring used before comes back empty.
 */
#include "store/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/temp_dir.h"

namespace mb {
namespace {

// A key line of identifier id whose material is 32 bytes of fill.
std::string KeyLine(const std::string& id, char fill = 'a') {
  return "key " + id + " " + std::string(64, fill) + "\n";
}

constexpr char kHead[] = "mbport-keys 1\n";

std::string Parsed(const std::string& text, KeyRing* ring) {
  return KeyFile::Parse(text, ring);
}

// 0 when the path cannot be looked up, which equals no mode expected here; the mask drops the bits
// for the file's type.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(KeyFileTest, AFileReadsAsItsKeysOldestFirst) {
  KeyRing ring;
  // Capital digits are read as small ones: B2 is 0xb2, and 64 F make 32 bytes of 0xff.
  const std::string text = std::string(kHead) + KeyLine("00000000000000a1") +
                           KeyLine("00000000000000B2", 'F');
  ASSERT_EQ(Parsed(text, &ring), "");
  EXPECT_EQ(ring.ids(), (std::vector<SealKeyId>{0xa1, 0xb2}));
  EXPECT_EQ(ring.newest(), 0xb2u);
  EXPECT_EQ(ring.Find(0xa1)[0], 0xaa);
  EXPECT_EQ(ring.Find(0xb2)[31], 0xff);
}

// Every fault says the line and what is wrong, never what the line holds,
// and leaves no key read.
TEST(KeyFileTest, ADamagedFileIsRefusedNamingTheLine) {
  const std::string good = KeyLine("00000000000000a1");
  const std::string not_a_key =
      "it is not \"key\", an identifier of 16 hex digits and a key of 64";
  std::string many = kHead;
  for (int i = 1; i <= 257; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    many += KeyLine(id);
  }
  struct Case {
    std::string text;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"", "line 1 is not \"mbport-keys 1\", the first line of a key file"},
      {"mbport-keys 2\n" + good,
       "line 1 is not \"mbport-keys 1\", the first line of a key file"},
      {"mbport-keys 1",
       "line 1 is not \"mbport-keys 1\", the first line of "
       "a key file"},
      {kHead, "it holds no key"},
      {kHead + good.substr(0, good.size() - 1),
       "line 2: it is not ended by a newline"},
      {kHead + good + "\n", "line 3: " + not_a_key},
      {kHead + good + "key 00000000000000a2 " + std::string(63, 'a') + "\n",
       "line 3: " + not_a_key},
      {kHead + good + "key 00000000000000a2 " + std::string(65, 'a') + "\n",
       "line 3: " + not_a_key},
      {kHead + good + "key 00000000000000a2 " + std::string(63, 'a') + "g\n",
       "line 3: " + not_a_key},
      {kHead + good + KeyLine("0000000000000000"), "line 3: " + not_a_key},
      {kHead + good + KeyLine("00000000000000x2"), "line 3: " + not_a_key},
      {kHead + good + "kex 00000000000000a2 " + std::string(64, 'a') + "\n",
       "line 3: " + not_a_key},
      {kHead + good + "key 00000000000000a2\t" + std::string(64, 'a') + "\n",
       "line 3: " + not_a_key},
      {kHead + good + " " + good, "line 3: " + not_a_key},
      {kHead + good + KeyLine("00000000000000A1", 'b'),
       "line 3: it holds key 00000000000000a1 a second time"},
      {many, "line 258: it holds more than 256 keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    KeyRing ring;
    EXPECT_EQ(Parsed(c.text, &ring), c.why);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(c.why.find("aaaaaaaa"), std::string::npos);
  }
}

class KeyFileOnDiskTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The folders config and config/mbport are left for the first write to make.
  std::string path_ = dir_.File("config/mbport/keys");
};

TEST_F(KeyFileOnDiskTest, NoFileIsNoKeyUntilTheFirstIsMadeForItsOwnerAlone) {
  KeyFile file(path_);
  KeyRing ring;
  bool missing = false;
  ASSERT_EQ(file.Read(&ring, &missing), "");
  EXPECT_TRUE(missing);
  EXPECT_TRUE(ring.empty());

  ASSERT_EQ(file.Create(&ring), "");
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(dir_.File("config/mbport")), 0700u);
  EXPECT_EQ(ModeOf(dir_.File("config")), 0700u);
  EXPECT_EQ(ListDir(dir_.File("config/mbport")), "keys");

  const std::string text = ReadFileOrDie(path_);
  KeyRing again;
  ASSERT_EQ(KeyFile::Parse(text, &again), "");
  EXPECT_EQ(again.ids(), ring.ids());
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(again.Find(ring.newest())),
                  kSealKeySize),
      std::string(reinterpret_cast<const char*>(ring.Find(ring.newest())),
                  kSealKeySize));

  // A second Create finds the first file's key, and keeps it.
  KeyRing second;
  // This Create makes a key of its own, finds the name taken when it links, and reads the file's
  // key in its place.
  ASSERT_EQ(KeyFile(path_).Create(&second), "");
  EXPECT_EQ(second.ids(), ring.ids());
  EXPECT_EQ(ReadFileOrDie(path_), text);
}

TEST_F(KeyFileOnDiskTest, ANewKeyIsTheNewestAndTheOthersStay) {
  KeyFile file(path_);
  KeyRing ring;
  SealKeyId first = kNoSealKey, second = kNoSealKey;
  ASSERT_EQ(file.AddNewKey(&ring, &first), "");  // makes the file
  // This call finds the file, so it takes the other way: lock, read, add a key and replace the
  // file.
  ASSERT_EQ(file.AddNewKey(&ring, &second), "");
  EXPECT_EQ(ring.ids(), (std::vector<SealKeyId>{first, second}));
  KeyRing read;
  bool missing = true;
  ASSERT_EQ(file.Read(&read, &missing), "");
  EXPECT_FALSE(missing);
  EXPECT_EQ(read.ids(), (std::vector<SealKeyId>{first, second}));
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ListDir(dir_.File("config/mbport")), "keys");
}

// Processes that add keys at once each keep theirs.
TEST_F(KeyFileOnDiskTest, WritersAtOnceLoseNoKey) {
  // No file is there at the start, so the writers also race to make the first one. 4 writers of 5
  // keys each leave 20; a writer that replaced the file from an old read would leave fewer.
  constexpr int kWriters = 4, kEach = 5;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KeyFile file(path_);
      for (int i = 0; i < kEach; ++i) {
        KeyRing ring;
        SealKeyId id;
        if (!file.AddNewKey(&ring, &id).empty()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  KeyRing ring;
  bool missing = true;
  ASSERT_EQ(KeyFile(path_).Read(&ring, &missing), "");
  EXPECT_EQ(ring.size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(KeyFileOnDiskTest, AFileOthersMayReadOrThatIsNoFileIsRefused) {
  KeyRing ring;
  ASSERT_EQ(KeyFile(path_).Create(&ring), "");
  // The first four modes give one right too many each: group read, others read, group write,
  // others write. The last gives all four.
  for (unsigned mode : {0640u, 0604u, 0620u, 0602u, 0666u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", mode);
    bool missing = true;
    EXPECT_EQ(KeyFile(path_).Read(&ring, &missing),
              "key file " + path_ + " has mode " + shown +
                  ": its group or others may read or change it; chmod 600 " +
                  path_);
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(missing);
    SealKeyId id;
    // Adding a key is refused too: it would otherwise put a new file of mode 0600 in place and
    // hide that the keys were open to others.
    EXPECT_NE(KeyFile(path_).AddNewKey(&ring, &id), "");
  }
  ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
  bool missing = true;
  EXPECT_EQ(KeyFile(path_).Read(&ring, &missing), "");
  EXPECT_EQ(ring.size(), 1u);

  const std::string folder = dir_.File("config/mbport");
  // A folder opens for reading, so it is the check of the file's type that turns it away.
  EXPECT_EQ(KeyFile(folder).Read(&ring, &missing),
            "key file " + folder + ": it is not a regular file");
  EXPECT_TRUE(ring.empty());

  // Larger than the most keys a file holds: refused before it is parsed.
  const std::string big = dir_.File("big");
  WriteFileOrDie(big,
                 std::string(kHead) + std::string(kMaxSealKeys * 86 + 1, 'k'));
  ASSERT_EQ(chmod(big.c_str(), 0600), 0);
  EXPECT_EQ(KeyFile(big).Read(&ring, &missing),
            "key file " + big + ": it is larger than a file of 256 keys");

  const std::string damaged = dir_.File("damaged");
  WriteFileOrDie(damaged, std::string(kHead) + "key 1\n");
  ASSERT_EQ(chmod(damaged.c_str(), 0600), 0);
  EXPECT_EQ(KeyFile(damaged).Read(&ring, &missing),
            "key file " + damaged +
                ": line 2: it is not \"key\", an identifier of 16 hex digits "
                "and a key of 64");
}

}  // namespace
}  // namespace mb
