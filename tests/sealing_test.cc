// Secure items sealed at rest, as a user meets them through mbport and
// mbctl: the key file made at the first secure write, what the store file
// keeps, and an export without the key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/pg_test_db.h"
#include "tests/program_test.h"

namespace mb {
namespace {

// The UTF-16LE bytes of ASCII text.
std::string Utf16(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) bytes += {c, '\0'};
  return bytes;
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SealingProgramTest : public ProgramTest {
 protected:
  // A tree with one secure item, and a plain one beside it.
  void Arrange() {
    MbctlOk({"add", "/W/S"});
    MbctlOk({"add", "/P"});
    MbctlOk({"set", "/W/S", "1", "string", secret_, "--attributes", "4"});
    MbctlOk({"set", "/W/S", "2", "string", "plain"});
    MbctlOk({"set", "/P", "3", "string", "plain"});
  }
  // The identifier of the key file's newest key.
  std::string NewestKey() {
    const std::string text = ReadFileOrDie(keys_);
    return text.substr(text.size() - 86 + 4, 16);
  }
  // Whether the store's file or its -wal holds bytes.
  bool StoreHolds(const std::string& bytes) {
    for (const std::string& file : {db_, db_ + "-wal"}) {
      if (FileExists(file) &&
          ReadFileOrDie(file).find(bytes) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  void KilledRekeyLeavesEveryItemReadable(bool pg);

  const std::string secret_ = "correct-horse-battery";
};

TEST_F(SealingProgramTest, TheFirstSecureWriteMakesTheKeyFileAndSealsTheValue) {
  MbctlOk({"add", "/W/S"});
  MbctlOk({"set", "/W/S", "2", "string", "plain-marker"});
  EXPECT_FALSE(FileExists(keys_));  // no secure item yet
  MbctlOk({"set", "/W/S", "1", "string", secret_, "--attributes", "4"});
  EXPECT_EQ(ModeOf(keys_), 0600u);
  EXPECT_FALSE(StoreHolds(Utf16(secret_)));
  EXPECT_FALSE(StoreHolds(Utf16(secret_.substr(0, 8))));
  EXPECT_TRUE(StoreHolds(Utf16("plain-marker")));

  // An export gives the value as it was set; an import of that file into
  // another store, exported again, every byte the same.
  const std::string file = dir_.File("w.dat");
  ASSERT_EQ(Mbport({"-e", "/W", file}).exit_code, 1);
  EXPECT_NE(ReadFileOrDie(file).find(Utf16(secret_)), std::string::npos);
  const std::string tree = Tree("/W");
  db_ = dir_.File("other.db");
  ASSERT_EQ(Mbport({"-i", "/W", file}).exit_code, 1);
  const std::string again = dir_.File("again.dat");
  ASSERT_EQ(Mbport({"-e", "/W", again}).exit_code, 1);
  EXPECT_EQ(ReadFileOrDie(again), ReadFileOrDie(file));
  EXPECT_EQ(Tree("/W"), tree);
  EXPECT_FALSE(StoreHolds(Utf16(secret_)));
}

// Unset, the key file is $XDG_CONFIG_HOME/mbport/keys, else
// ~/.config/mbport/keys.
TEST_F(SealingProgramTest, TheKeyFileLivesInTheUsersConfigFolder) {
  struct Case {
    std::vector<std::string> env;
    std::string file;
  };
  const std::vector<Case> cases = {
      {{"XDG_CONFIG_HOME=" + dir_.File("xdg"), "HOME=" + dir_.File("home")},
       dir_.File("xdg/mbport/keys")},
      {{"XDG_CONFIG_HOME=", "HOME=" + dir_.File("home")},
       dir_.File("home/.config/mbport/keys")},
      {{"XDG_CONFIG_HOME=relative", "HOME=" + dir_.File("home2")},
       dir_.File("home2/.config/mbport/keys")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> env = c.env;
    env.push_back("METABASE_DB=" + dir_.File("store" + std::to_string(++n)));
    env.push_back("METABASE_KEY_FILE=");
    auto run = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv = {"mbctl"};
      argv.insert(argv.end(), args.begin(), args.end());
      return RunProcess(MBCTL_BIN, argv, env);
    };
    ASSERT_EQ(run({"add", "/K"}).exit_code, 0);
    const ProcessResult set =
        run({"set", "/K", "1", "dword", "7", "--attributes", "4"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(ModeOf(c.file), 0600u);
    EXPECT_EQ(ModeOf(c.file.substr(0, c.file.rfind('/'))), 0700u);
    const ProcessResult get =
        run({"get", "/K", "1", "--value", "--show-secure"});
    EXPECT_EQ(get.out, "7\n");
  }
}

// Without the key, an export of a subtree with a secure item fails and
// writes nothing, saying why; what holds none exports as before.
TEST_F(SealingProgramTest, WithoutTheKeyAnExportFailsAndWritesNothing) {
  Arrange();
  const std::string key = NewestKey();
  ASSERT_EQ(unlink(keys_.c_str()), 0);
  // Another store's key file in its place.
  {
    const std::vector<std::string> env = {"METABASE_DB=" + dir_.File("other"),
                                          "METABASE_KEY_FILE=" + keys_};
    ASSERT_EQ(RunProcess(MBCTL_BIN, {"mbctl", "add", "/O"}, env).exit_code, 0);
    ASSERT_EQ(
        RunProcess(
            MBCTL_BIN,
            {"mbctl", "set", "/O", "1", "dword", "1", "--attributes", "4"}, env)
            .exit_code,
        0);
  }
  ASSERT_NE(NewestKey(), key);
  const std::string listing = ListDir(dir_.path());
  const std::string target = dir_.File("w.dat");
  const ProcessResult r = Mbport({"-e", "/W", target});
  EXPECT_EQ(r.exit_code, 238);
  EXPECT_EQ(r.err, "mbport: item #1 of /W/S is sealed with key " + key +
                       ", which " + keys_ + " does not hold\n");
  EXPECT_FALSE(FileExists(target));
  EXPECT_EQ(ListDir(dir_.path()), listing);
  const std::string plain = dir_.File("p.dat");
  EXPECT_EQ(Mbport({"-e", "/P", plain}).exit_code, 1);
  EXPECT_TRUE(FileExists(plain));

  // One item by its identifier is read alone: the plain item beside the
  // sealed one is shown, the sealed one is refused with the reason.
  EXPECT_EQ(Mbctl({"get", "/W/S", "2", "--value"}).out, "plain\n");
  const ProcessResult sealed = Mbctl({"get", "/W/S", "1"});
  EXPECT_EQ(sealed.exit_code, 1);
  EXPECT_EQ(sealed.err,
            "mbctl: get /W/S failed (Access is denied. Either the open handle "
            "does not have read or write permission as needed, or the user "
            "does not have sufficient permissions to perform the "
            "operation.); item #1 of /W/S is sealed with key " +
                key + ", which " + keys_ + " does not hold\n");

  // A write over the secure item needs no old key.
  MbctlOk({"set", "/W/S", "1", "string", "new", "--attributes", "4"});
  const ProcessResult get =
      Mbctl({"get", "/W/S", "1", "--value", "--show-secure"});
  EXPECT_EQ(get.out, "new\n");

  EXPECT_EQ(Mbctl({"get", "/W/S", "2", "--value"}).out, "plain\n");
}

TEST_F(SealingProgramTest, AKeyFileOthersMayReadIsRefused) {
  Arrange();
  ASSERT_EQ(chmod(keys_.c_str(), 0644), 0);
  const std::string why = "key file " + keys_ +
                          " has mode 0644: its group or others may read or "
                          "change it; chmod 600 " +
                          keys_;
  const std::string target = dir_.File("w.dat");
  ProcessResult r = Mbport({"-e", "/W", target});
  EXPECT_EQ(r.exit_code, 238);
  EXPECT_EQ(r.err, "mbport: item #1 of /W/S cannot be opened: " + why + "\n");
  EXPECT_FALSE(FileExists(target));
  EXPECT_EQ(Mbport({"-e", "/P", dir_.File("p.dat")}).exit_code, 1);
  // Nor is a secure item written with it.
  r = Mbctl({"set", "/P", "4", "string", "s", "--attributes", "4"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  EXPECT_EQ(Mbctl({"get", "/P", "4"}).exit_code, 1);
}

// A new key seals from then on; rekey moves a subtree's items to it, and
// the whole store's, after which the old key can go.
TEST_F(SealingProgramTest, RotationKeepsEveryItemReadableAndRetiresTheOldKey) {
  Arrange();
  MbctlOk({"add", "/W/T"});
  MbctlOk({"set", "/W/T", "5", "dword", "5", "--attributes", "4"});
  const std::string old_key = NewestKey();
  const std::string tree = Tree("/");
  const std::string exported = Export("/");
  EXPECT_EQ(Mbctl({"key", "list"}).out, "key " + old_key +
                                            ": 2 items, the newest: it seals\n"
                                            "/W/S #1 " +
                                            old_key + "\n/W/T #5 " + old_key +
                                            "\n");

  ProcessResult r = Mbctl({"key", "new"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string new_key = NewestKey();
  ASSERT_NE(new_key, old_key);
  EXPECT_EQ(r.out, "key " + new_key + " added to " + keys_ +
                       ": it seals from now on (mbctl rekey seals the "
                       "others' items with it)\n");
  EXPECT_EQ(ModeOf(keys_), 0600u);
  // A new value is sealed with the new key; the old ones stay.
  MbctlOk({"set", "/P", "6", "string", "fresh", "--attributes", "4"});
  EXPECT_EQ(Mbctl({"key", "list"}).out,
            "key " + old_key + ": 2 items\nkey " + new_key +
                ": 1 item, the newest: it seals\n/W/S #1 " + old_key +
                "\n/W/T #5 " + old_key + "\n/P #6 " + new_key + "\n");

  EXPECT_EQ(Mbctl({"rekey", "/W/T"}).out,
            "1 secure item under /W/T sealed with key " + new_key + "\n");
  EXPECT_EQ(Mbctl({"rekey"}).out,
            "1 secure item under / sealed with key " + new_key + "\n");
  EXPECT_EQ(Mbctl({"rekey"}).out,
            "every secure item under / is sealed with the newest key\n");
  EXPECT_EQ(Mbctl({"key", "list"}).out,
            "key " + old_key + ": 0 items\nkey " + new_key +
                ": 3 items, the newest: it seals\n/W/S #1 " + new_key +
                "\n/W/T #5 " + new_key + "\n/P #6 " + new_key + "\n");

  // The old key retired: its line taken out of the file.
  const std::string text = ReadFileOrDie(keys_);
  const std::size_t line = text.find("key " + old_key);
  ASSERT_NE(line, std::string::npos);
  WriteFileOrDie(keys_, text.substr(0, line) + text.substr(line + 86));
  ASSERT_EQ(chmod(keys_.c_str(), 0600), 0);
  EXPECT_EQ(Mbctl({"key", "list"}).out.substr(0, 21), "key " + new_key + ":");
  MbctlOk({"unset", "/P", "6"});
  EXPECT_EQ(Tree("/"), tree);
  EXPECT_EQ(Export("/"), exported);
  EXPECT_EQ(Mbctl({"check"}).out,
            "store " + db_ + " is sound: 4 keys, 4 items\n");
}

// A rekey killed at any moment leaves every item readable: all of them
// still under the old key, or all under the new one. On pg, each run is
// on a database of its own, made as the SQLite file is: by an import of
// the same file with only the old key, the new one added after.
void SealingProgramTest::KilledRekeyLeavesEveryItemReadable(bool pg) {
  if (pg) {
    const PgTestDatabase probe;
    if (probe.uri().empty()) GTEST_SKIP() << probe.why_not();
  }
  const ProcessResult made = Shell(
      "for k in $(seq 1 40); do $MBCTL add /W/k$k && "
      "$MBCTL set /W/k$k 1 string secret$k --attributes 4 && "
      "$MBCTL set /W/k$k 2 string plain$k || exit 1; done");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string old_key = NewestKey();
  const std::string one_key = ReadFileOrDie(keys_);
  const std::string exported = Export("/");
  const std::string file = dir_.File("w.dat");
  ASSERT_EQ(Mbport({"-e", "/W", file}).exit_code, 1);
  MbctlOk({"key", "new"});
  const std::string new_key = NewestKey();
  const std::string two_keys = ReadFileOrDie(keys_);
  const std::string before = "key " + old_key + ": 40 items\nkey " + new_key +
                             ": 0 items, the newest: it seals\n";
  const std::string after = "key " + old_key + ": 0 items\nkey " + new_key +
                            ": 40 items, the newest: it seals\n";
  auto keys_line = [&] {
    const std::string out = Mbctl({"key", "list"}).out;
    return out.substr(0, before.size());
  };
  auto put_keys = [&](const std::string& text) {
    WriteFileOrDie(keys_, text);
    ASSERT_EQ(chmod(keys_.c_str(), 0600), 0);
  };
  std::unique_ptr<PgTestDatabase> database;
  auto fresh_store = [&] {
    if (pg) {
      database = std::make_unique<PgTestDatabase>();
      db_ = database->uri();
    } else {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::remove((db_ + suffix).c_str());
      }
    }
    ASSERT_NO_FATAL_FAILURE(put_keys(one_key));
    ASSERT_EQ(Mbport({"-i", "/W", file}).exit_code, 1);
    ASSERT_NO_FATAL_FAILURE(put_keys(two_keys));
    ASSERT_EQ(keys_line(), before);
  };
  int killed_before_commit = 0;
  ASSERT_NO_FATAL_FAILURE(KillAtPoints(
      {"rekey"}, 9, fresh_store, [&] { ASSERT_EQ(keys_line(), after); },
      [&](bool* left_before) {
        const std::string keys = keys_line();
        if (keys != after) {
          ASSERT_EQ(keys, before);
          *left_before = true;
        }
        ASSERT_EQ(Export("/"), exported);
        ASSERT_EQ(Mbctl({"check"}).exit_code, 0);
      },
      &killed_before_commit));
  EXPECT_GT(killed_before_commit, 0);
}

TEST_F(SealingProgramTest, AKilledRekeyLeavesEveryItemReadable) {
  KilledRekeyLeavesEveryItemReadable(/*pg=*/false);
}

TEST_F(SealingProgramTest, AKilledRekeyOnPostgreSQLLeavesEveryItemReadable) {
  KilledRekeyLeavesEveryItemReadable(/*pg=*/true);
}

}  // namespace
}  // namespace mb
