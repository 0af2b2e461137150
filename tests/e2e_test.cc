// mbport and mbctl run as programs against a real store file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "store/sqlite/sqlite_session.h"
#include "store/testing/sqlite_integrity.h"
#include "tests/port_bytes.h"
#include "tests/program_test.h"

namespace mb {
namespace {

// Each test gives the two tools a command line and holds their output, exit status and messages to
// exact text, then asks the store through mbctl what really changed. State is shared through the
// fixture: db_ names the store and dir_ holds the scratch files, so a test that reassigns db_
// sends its later commands to another store. mbport's exit status is the length of its last output
// line, newline included. An import or export that succeeds ends with an empty line and so returns
// 1, while mbctl returns 0 for success.
class EndToEndTest : public ProgramTest {
 protected:
  // The export road's tree: /A/B with two items and subkeys 1 and 2.
  void MakeRoadTree() {
    // Adding /A/B/1 also makes /A and /A/B. The two set commands below depend on that, since set
    // refuses a key that does not exist.
    MbctlOk({"add", "/A/B/1"});
    MbctlOk({"add", "/A/B/2"});
    MbctlOk({"set", "/A/B", "1", "string", "first"});
    MbctlOk({"set", "/A/B", "2", "dword", "7"});
  }
};

TEST_F(EndToEndTest, ExportRoad) {
  // The dump's offsets follow from the layout: a tag or a number takes 4 bytes, text 2 bytes a
  // character with its terminator. /A/B takes 4 + 5 * 2 = 14 bytes, so record 1 starts at 14. A
  // record has 32 bytes before its value, and "first" needs 12, so the next one starts at 14 + 44
  // = 58.
  MakeRoadTree();
  const std::string file = dir_.File("x.dat");
  const ProcessResult r = Mbport({"-e", "/A/B", file});
  EXPECT_EQ(r.out, "/A/B/1\n/A/B/2\n\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Mbctl({"dump", file}).out,
            "0 key /A/B\n"
            "14 record #1 string attributes=0 user-type=0 \"first\" tag=0\n"
            "58 record #2 dword attributes=0 user-type=0 7 tag=0\n"
            "94 name 1\n"
            "102 name 2\n"
            "110 key /A/B/1\n"
            "128 key /A/B/2\n"
            "3 keys, 2 records, 146 bytes\n");
}

TEST_F(EndToEndTest, ImportRoadAndRoundTrip) {
  MakeRoadTree();
  // Values and names likely to be lost on the way: a character that needs two UTF-16 units, a
  // space in a name, an empty string in the middle of a multisz, a binary value of no bytes and an
  // item with attributes 4.
  MbctlOk({"add", "/A/B/1/\xF0\x9F\x98\x80 deep/er"});
  MbctlOk({"set", "/A/B/1", "9", "multisz", "x", "", "y"});
  MbctlOk({"set", "/A/B/1", "10", "binary", ""});
  MbctlOk({"set", "/A/B/2", "11", "expandsz", "%TEMP%", "--attributes", "4"});
  const std::string first = dir_.File("first.dat");
  ASSERT_EQ(Mbport({"-e", "/A/B", first}).exit_code, 1);
  const std::string original = Tree("/A/B");

  // Into an empty store, under the same key: the same file comes back.
  db_ = dir_.File("other.db");
  // Only the key itself is made here. Its items and subkeys must all come from the file, or the
  // comparison with the first store's tree fails.
  MbctlOk({"add", "/A/B"});
  const ProcessResult r = Mbport({"-i", "/A/B", first});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "/A/B\n/A/B/1\n/A/B/1/\xF0\x9F\x98\x80 deep\n"
            "/A/B/1/\xF0\x9F\x98\x80 deep/er\n/A/B/2\n\n");
  EXPECT_EQ(Tree("/A/B"), original);
  const std::string second = dir_.File("second.dat");
  ASSERT_EQ(Mbport({"-e", "/A/B", second}).exit_code, 1);
  // Comparing the bytes of a second export catches what the printed tree may not show, such as the
  // order of records or the value of a hidden item.
  EXPECT_EQ(ReadFileOrDie(second), ReadFileOrDie(first));

  // Under another key, made by the import.
  ASSERT_EQ(Mbport({"-i", "/Copy/Here", first}).exit_code, 1);
  std::string copied = Tree("/Copy/Here");
  ASSERT_EQ(copied.rfind("/Copy/Here\n", 0), 0u);
  // Only the first line of the two trees may differ, so it is cut off each: "/Copy/Here" and its
  // newline are 11 characters, "/A/B" and its newline 5.
  EXPECT_EQ(copied.substr(11), original.substr(5));
}

TEST_F(EndToEndTest, CommandLine) {
  // The second argument is the name the program is started under, which the usage text repeats.
  // With "x" the text is 32 + 25 + 23 = 80 characters. Here the status counts the whole text, not
  // just its last line. The default name is 5 characters longer, hence 85 below.
  const ProcessResult usage = Mbport({"-x", "/A", "f"}, "x");
  EXPECT_EQ(usage.out,
            "x -[i|e] metabase_key port_file\n\t-i - import from a file\n\t-e "
            "- export to a file\n");
  EXPECT_EQ(usage.exit_code, 80);
  EXPECT_EQ(Mbport({"-i", "/A"}).exit_code, 85);  // "mbport" is 6
  EXPECT_FALSE(FileExists(db_));                  // never contacted
}

TEST_F(EndToEndTest, FailedExportLeavesTheOldFile) {
  MakeRoadTree();
  const std::string file = dir_.File("keep.dat");
  WriteFileOrDie(file, "old");
  // The file already exists, so the export has something to lose: its old contents must outlast a
  // walk that fails at its first key.
  const ProcessResult r = Mbport({"-e", "/missing", file});
  EXPECT_EQ(r.out,
            "enumData(/missing) failed (EnumData(/missing,0) failed (The "
            "specified path is not found.))\n");
  EXPECT_EQ(r.exit_code, static_cast<int>(r.out.size()));  // all ASCII
  EXPECT_EQ(ReadFileOrDie(file), "old");
  // No new file left beside it.
  EXPECT_EQ(ListDir(dir_.path()).find(".keep.dat"), std::string::npos);

  // Every write to /dev/full fails for want of space. The keys are still walked and printed, and
  // the failure shows only at close, when the buffered data has to go out.
  const ProcessResult full = Mbport({"-e", "/A", "/dev/full"});
  EXPECT_EQ(full.out,
            "/A/B\n/A/B/1\n/A/B/2\nCMatabase2File::close() failed (Cannot "
            "write to a file)\n");
  EXPECT_EQ(full.exit_code, 56);  // the last line and its newline

  const ProcessResult nowhere = Mbport({"-e", "/A", dir_.File("no/x.dat")});
  EXPECT_EQ(nowhere.out, "CMatabase2File::init() failed (Cannot open file " +
                             dir_.File("no/x.dat") + " for writing)\n");
}

// A pipe, FIFO or terminal is written directly, whatever names it; when it
// is standard output itself, the text goes to standard error so that the
// data stays the file's bytes alone.
TEST_F(EndToEndTest, ExportIntoAPipe) {
  MakeRoadTree();
  const std::string expected = dir_.File("expected.dat");
  ASSERT_EQ(Mbport({"-e", "/A", expected}).exit_code, 1);
  struct Case {
    const char* what;
    std::string script;  // $MBPORT is the program, $EXPECTED the file
    std::string out;     // what the pipeline prints
    std::string err;
  };
  const std::string lines = "/A/B\n/A/B/1\n/A/B/2\n";
  // The cmp cases print nothing when the bytes agree. In the process substitution, wait keeps bash
  // from ending before cmp has finished and echo has printed its word. The last two cases send the
  // status to standard error, because standard output is either thrown away or counted by wc.
  // There, 91 is the length of the message with its newline.
  const Case cases[] = {
      {"/dev/stdout", "\"$MBPORT\" -e /A /dev/stdout | cmp - \"$EXPECTED\"", "",
       lines + "\n"},
      {"/proc/self/fd/1",
       "\"$MBPORT\" -e /A /proc/self/fd/1 | cmp - \"$EXPECTED\"", "",
       lines + "\n"},
      {"process substitution",
       "\"$MBPORT\" -e /A >(cmp - \"$EXPECTED\" && echo same); wait",
       lines + "\nsame\n", ""},
      {"the exit status is the count as always",
       "\"$MBPORT\" -e /A /dev/stdout >/dev/null; echo \"status $?\" >&2", "",
       lines + "\nstatus 1\n"},
      {"a failed export into standard output",
       "\"$MBPORT\" -e /missing /dev/stdout | wc -c; echo \"status "
       "${PIPESTATUS[0]}\" >&2",
       // Data still in the writer's buffer is dropped with the export.
       "0\n",
       "enumData(/missing) failed (EnumData(/missing,0) failed (The specified "
       "path is not found.))\nstatus 91\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = Env();
    env.push_back(std::string("MBPORT=") + MBPORT_BIN);
    env.push_back("EXPECTED=" + expected);
    const ProcessResult r =
        RunProcess("/bin/bash", {"bash", "-c", c.script}, env);
    // This is the status of the script's last command, not always mbport's. Where the script ends
    // in a pipe to cmp it is cmp's, so a difference of one byte fails here. The process
    // substitution case relies on "same" in the output instead.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing was left in the folder by any of them (but the store's files).
  EXPECT_EQ(ListDir(dir_.path()),
            "expected.dat store.db store.db-shm store.db-wal");
}

// A crafted file names keys outside its first key path, and records
// before any: none of them is written, and the rest of the import goes on.
TEST_F(EndToEndTest, AnImportNeverWritesOutsideItsKey) {
  using namespace port_bytes;
  MbctlOk({"add", "/Keep/a"});
  MbctlOk({"set", "/Keep/a", "1", "string", "mine"});
  MbctlOk({"add", "/Other"});
  MbctlOk({"set", "/Other", "2", "string", "secret", "--attributes", "4"});
  // Taken before the import and compared after it, so that a change to either key outside /X
  // shows.
  const std::string outside = Tree("/Keep") + Tree("/Other");
  const std::string file = dir_.File("crafted.dat");
  // The first key path, /X, sets what the import may write under. The file then leaves it for
  // /Keep/a, names a subkey there, and comes back to /X/ok with a record. That last record shows
  // that the refusal in the middle does not stop the rest.
  WriteFileOrDie(file, KeyPath(u"/X") + SubkeyName(u"ok") +
                           KeyPath(u"/Keep/a") + SubkeyName(u"new") +
                           KeyPath(u"/X/ok") +
                           RecordItem({.identifier = 3}, "fine"));
  const std::string denied =
      "(Access is denied. Either the open handle does not have read or write "
      "permission as needed, or the user does not have sufficient "
      "permissions to perform the operation.)";
  const ProcessResult r = Mbport({"-i", "/X", file});
  // Key paths are printed as they are read, /Keep/a among them, so its line does not mean that
  // anything was written there. The refusal comes last, after the key that followed it.
  EXPECT_EQ(r.out,
            "/X\n/Keep/a\n/X/ok\nCannot create metabase key "
            "/Keep/a/new " +
                denied + "\n");
  EXPECT_EQ(r.err,
            "mbport: the import writes only under /X: /Keep/a/new is "
            "outside the file's first key path\n");
  // Everything outside /X as it was.
  EXPECT_EQ(Tree("/Keep") + Tree("/Other"), outside);
  // Asked for with --show-secure, and by ls for subkeys, so that neither a changed value nor the
  // key "new" could go unnoticed.
  EXPECT_EQ(Mbctl({"get", "/Keep/a", "--show-secure"}).out,
            "#1 string attributes=0 user-type=0 \"mine\"\n");
  EXPECT_EQ(Mbctl({"ls", "/Keep/a"}).out, "");
  EXPECT_EQ(Mbctl({"get", "/X/ok"}).out,
            "#3 binary attributes=0 user-type=0 66696e65\n");

  // A record before any key path: refused, and the import stops there.
  WriteFileOrDie(file, RecordItem({.identifier = 2, .attributes = 0}, "open") +
                           KeyPath(u"/Y"));
  // The record has the identifier of the secure item in /Other but attributes 0. Were it written,
  // it would replace "secret" with a value shown in the clear. No line for /Y is printed, which
  // shows that reading stopped at the record.
  const ProcessResult early = Mbport({"-i", "/Other", file});
  EXPECT_EQ(early.out,
            "Cannot save metadata record to the metabase " + denied + "\n");
  EXPECT_EQ(Mbctl({"get", "/Other", "--show-secure"}).out,
            "#2 string attributes=4 user-type=0 \"secret\"\n");
  // mbctl restore refuses the same file as a whole, and plan shows why.
  const ProcessResult plan = Mbctl({"plan", "/Other", file});
  EXPECT_EQ(plan.exit_code, 2);
  EXPECT_NE(plan.out.find("! item / #2: Access is denied."), std::string::npos)
      << plan.out;
  EXPECT_EQ(Mbctl({"restore", "/Other", file}).exit_code, 1);
  EXPECT_EQ(Mbctl({"get", "/Other", "--show-secure"}).out,
            "#2 string attributes=4 user-type=0 \"secret\"\n");
}

// The port file is opened by the bytes typed, whatever they are.
TEST_F(EndToEndTest, PortFileNamesNeedNotBeUtf8) {
  MakeRoadTree();
  // The byte 0xFF cannot occur in UTF-8. A tool that converted the name on its way to the system
  // would make a file with U+FFFD (EF BF BD) in its name, which is what the folder is searched for
  // below.
  const std::string name = dir_.File("name-\xff.dat");
  const ProcessResult e = Mbport({"-e", "/A", name});
  EXPECT_EQ(e.exit_code, 1) << e.out;
  EXPECT_TRUE(FileExists(name));
  EXPECT_EQ(ListDir(dir_.path()).find("name-\xEF\xBF\xBD"), std::string::npos);
  const ProcessResult i = Mbport({"-i", "/Copy", name});
  EXPECT_EQ(i.exit_code, 1) << i.out;
  EXPECT_EQ(Mbctl({"ls", "/Copy"}).out, "B\n");
}

// A record of 300 MiB, under a 200 MiB limit of the address space: no
// tool holds it, or fails to, whatever reads it and from where.
TEST_F(EndToEndTest, ARecordLargerThanAStoreKeepsIsNeverHeldInMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer reserves more address space than "
                  "the limit this test sets";
#endif
  using namespace port_bytes;
  // 300 << 20 is 314572800 bytes. With 14 for the key path and 32 before the value, the name after
  // it starts at 46 + 314572800 = 314572846, the offset the dumps must print.
  constexpr std::uint32_t kLength = 300u << 20;
  const std::string head = KeyPath(u"/Big") + U32(1) + U32(1) + U32(0) +
                           U32(0) + U32(3) + U32(kLength) + U32(0) + U32(0);
  const std::string tail = SubkeyName(u"k") + KeyPath(u"/Big/k");
  const std::string file = dir_.File("big.dat");
  WriteFileOrDie(file, head);
  // The value is a hole: 300 MiB of zeros that take no disk.
  const int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Writing past the end makes the hole. The name and key path placed after it prove that a reader
  // got past the value, since dump has to list them.
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), head.size() + kLength),
            static_cast<ssize_t>(tail.size()));
  close(fd);
  MbctlOk({"add", "/X"});

  const std::string refused =
      "Cannot save metadata record to the metabase (The parameter is "
      "incorrect.)";
  struct Case {
    const char* what;
    std::string command;  // run under the limit, $F the file
    int exit_code;
    std::string out;
  };
  // Each reader that can take a pipe is also run on one, where the value cannot be skipped by
  // seeking. The refusal is 73 characters long, so the imports return 74.
  const Case cases[] = {
      {"import", "\"$MBPORT\" -i /X \"$F\"",
       static_cast<int>(refused.size()) + 1, "/X\n" + refused + "\n"},
      {"import from a pipe", "cat \"$F\" | \"$MBPORT\" -i /X /dev/stdin",
       static_cast<int>(refused.size()) + 1, "/X\n" + refused + "\n"},
      {"dump", "\"$MBCTL\" dump \"$F\"", 0,
       "0 key /Big\n14 record #1 binary attributes=0 user-type=0 (314572800 "
       "bytes: more than a store keeps) tag=0\n314572846 name k\n314572854 "
       "key /Big/k\n2 keys, 1 record, 314572872 bytes\n"},
      {"dump from a pipe", "cat \"$F\" | \"$MBCTL\" dump -", 0,
       "0 key /Big\n14 record #1 binary attributes=0 user-type=0 (314572800 "
       "bytes: more than a store keeps) tag=0\n314572846 name k\n314572854 "
       "key /Big/k\n2 keys, 1 record, 314572872 bytes\n"},
      {"plan", "\"$MBCTL\" plan /X \"$F\"", 2,
       "! item /X #1: The parameter is incorrect.\n0 keys created, 0 deleted; "
       "0 items added, 0 changed, 0 deleted, 0 unchanged; 1 error\n"},
      {"restore", "\"$MBCTL\" restore /X \"$F\"", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = Env();
    env.push_back(std::string("MBPORT=") + MBPORT_BIN);
    env.push_back(std::string("MBCTL=") + MBCTL_BIN);
    env.push_back("F=" + file);
    // ulimit -v counts in KiB: 204800 is 200 MiB. It is set in the shell, so the tools that the
    // shell starts inherit it. In a pipe the status is that of the last command, the tool and not
    // cat.
    const ProcessResult r = RunProcess(
        "/bin/bash", {"bash", "-c", "ulimit -v 204800; " + c.command}, env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // No subkey k either: the keys that follow the refused record were not left behind in the store.
  EXPECT_EQ(Mbctl({"ls", "/X"}).out, "");
}

TEST_F(EndToEndTest, SecondImportWaitsForTheRootHandleThenFails) {
  MakeRoadTree();
  const std::string file = dir_.File("x.dat");
  ASSERT_EQ(Mbport({"-e", "/A", file}).exit_code, 1);
  // The first import holds the root handle while it waits on a FIFO.
  const FifoImport first = StartImportFromFifo("/A");
  // The FIFO has to be open for writing before the second import starts. Otherwise the first might
  // not hold the handle yet, and the second could succeed.
  ASSERT_GE(first.writer, 0);

  const auto start = std::chrono::steady_clock::now();
  const ProcessResult second = Mbport({"-i", "/A", file});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.out,
            "CFile2Metabase::init() failed (Cannot open metabase root handle "
            "for writing)\n");
  // The second import must wait for the handle for a while before it gives up. One refused at once
  // would print the same line, so only the time tells the two apart.
  EXPECT_GE(waited, std::chrono::milliseconds(900));

  const std::string bytes = ReadFileOrDie(file);
  ASSERT_EQ(write(first.writer, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  // Closing the last writer gives the first import its end of file. Its status of 1 then shows
  // that the failed second import did not disturb it.
  close(first.writer);
  EXPECT_EQ(WaitProcess(first.pid), 1);
}

TEST_F(EndToEndTest, ImportKilledHalfWayLeavesTheStoreAsItWas) {
  MakeRoadTree();
  // With 300 keys the file is long enough for the import to be stopped part of the way through.
  for (int i = 0; i < 300; ++i) {
    MbctlOk({"add", "/Big/k" + std::to_string(i)});
  }
  const std::string file = dir_.File("big.dat");
  ASSERT_EQ(Mbport({"-e", "/Big", file}).exit_code, 1);
  const std::string before = Tree("/");

  // A fatal assertion in the helper returns only from the helper. Without this wrapper the test
  // would go on and check a store on which no import was killed.
  ASSERT_NO_FATAL_FAILURE(KillImportHalfWay("/Moved", file));

  // Two separate questions: whether the database file is still sound, and whether any of the
  // import was kept. A sound store with some keys under /Moved would pass the first check and fail
  // the second.
  EXPECT_EQ(CheckSqliteIntegrity(db_), "ok");
  EXPECT_EQ(Tree("/"), before);
}

TEST_F(EndToEndTest, MbctlSetsReadsAndShowsEachType) {
  MbctlOk({"add", "/T"});
  struct Case {
    std::vector<std::string> set;  // after "set /T ID"
    std::string shown;
  };
  const Case cases[] = {
      {{"dword", "0x2A", "--user-type", "3"},
       "dword attributes=0 user-type=3 42"},
      {{"string", "caf\xC3\xA9"},
       "string attributes=0 user-type=0 \"caf\xC3\xA9\""},
      {{"expandsz", "%HOME%"}, "expandsz attributes=0 user-type=0 \"%HOME%\""},
      {{"multisz", "a", "b c"},
       "multisz attributes=0 user-type=0 [\"a\", \"b c\"]"},
      {{"binary", "00ff"}, "binary attributes=0 user-type=0 00ff"},
      {{"string", "pw", "--attributes", "4"},
       "string attributes=4 user-type=0 (hidden)"},
  };
  // Grows by one line for each case and is compared once with the whole tree. That works because
  // identifiers are given in rising order, the order in which tree lists the items.
  std::string tree = "/T\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.shown);
    // Identifiers are the case's index plus 1, so the secure string, the sixth case, is item 6.
    // The --show-secure check below names it by that number: a case put in before it would make
    // that check read another item.
    const std::string id = std::to_string(i + 1);
    std::vector<std::string> args = {"set", "/T", id};
    args.insert(args.end(), c.set.begin(), c.set.end());
    MbctlOk(args);
    const ProcessResult got = Mbctl({"get", "/T", id});
    EXPECT_EQ(got.out, "#" + id + " " + c.shown + "\n");
    tree += "  #" + id + " " + c.shown + "\n";
  }
  EXPECT_EQ(Mbctl({"tree", "/T"}).out, tree);
  EXPECT_EQ(Mbctl({"get", "/T", "6", "--show-secure"}).out,
            "#6 string attributes=4 user-type=0 \"pw\"\n");
  EXPECT_EQ(Mbctl({"get", "/T", "99"}).err,
            "mbctl: get /T 99 failed (no such item)\n");
}

TEST_F(EndToEndTest, MbctlRefusesBadInputAndChangesNothing) {
  MakeRoadTree();
  const std::string before = Tree("/");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The status tells who refused: 2 when the arguments themselves are wrong, 1 when the store
  // turned the request down. 4294967296 is 2^32, one more than a dword holds, and a name of 256
  // characters is one too long.
  const Case cases[] = {
      {{"set", "/A", "1", "hex", "00"},
       2,
       "mbctl: unknown TYPE 'hex' (dword, string, expandsz, multisz, "
       "binary)\n"},
      {{"set", "/A", "1", "binary", "0g"},
       2,
       "mbctl: binary VALUE must be pairs of hex digits\n"},
      {{"set", "/A", "1", "dword", "4294967296"},
       2,
       "mbctl: dword VALUE: '4294967296' is not a number from 0 to "
       "4294967295\n"},
      {{"set", "/nope", "1", "dword", "1"},
       1,
       "mbctl: set /nope 1 failed (The specified path is not found.); create "
       "the key first: mbctl add /nope\n"},
      {{"add", "/A/" + std::string(256, 'n')},
       1,
       "mbctl: add /A/" + std::string(256, 'n') +
           " failed (The specified name is invalid.)\n"},
      {{"rm", "/nope"},
       1,
       "mbctl: rm /nope failed (The specified path is not found.)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ProcessResult r = Mbctl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
  }
  // Kept out of the table because the trace there reads two arguments, and this command line has
  // only one.
  EXPECT_EQ(Mbctl({"frobnicate"}).exit_code, 2);
  EXPECT_EQ(Tree("/"), before);
}

TEST_F(EndToEndTest, BadInputGivesOneLineAndItsExitStatus) {
  MakeRoadTree();
  const std::string file = dir_.File("x.dat");
  ASSERT_EQ(Mbport({"-e", "/A", file}).exit_code, 1);
  const std::string before = Tree("/");
  const std::string lng = "/" + std::string(100000, 'x');
  // One character over the longest name a key may have, while lng is far over it and also too long
  // for a file name.
  const std::string n256 = "/A/" + std::string(256, 'n');
  const std::string invalid = "The specified name is invalid.";

  // mbport: the result line is the whole output, and its length (capped at
  // 255) the exit status.
  struct MbportCase {
    std::vector<std::string> args;
    std::string line;
  };
  const MbportCase mbport_cases[] = {
      {{"-e", "", ""},
       "CMatabase2File::init() failed (Cannot open file  for writing)"},
      {{"-i", "/A", ""},
       "CFile2Metabase::init() failed (Cannot open file  for reading)"},
      {{"-e", "/A", "/"},
       "CMatabase2File::init() failed (Cannot open file / for writing)"},
      {{"-i", "/A", "/"},
       "CFile2Metabase::init() failed (Cannot open file / for reading)"},
      {{"-e", lng, file},
       "enumData(" + lng + ") failed (EnumData(" + lng + ",0) failed (" +
           invalid + "))"},
      {{"-e", "/A", lng},
       "CMatabase2File::init() failed (Cannot open file " + lng +
           " for writing)"},
      {{"-i", "/A", lng},
       "CFile2Metabase::init() failed (Cannot open file " + lng +
           " for reading)"},
      {{"-e", "/A\xff", file}, "The metabase key is not valid UTF-8"},
      // A file name need not be UTF-8; shown, what is not prints as U+FFFD.
      {{"-i", "/A", file + "\xC0\xAF"},
       "CFile2Metabase::init() failed (Cannot open file " + file +
           "\xEF\xBF\xBD\xEF\xBF\xBD for reading)"},
  };
  for (const MbportCase& c : mbport_cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 20) + " " +
                 c.args[2].substr(0, 20));
    const ProcessResult r = Mbport(c.args);
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(r.err, "");
    // Counted in UTF-16 code units, as the tool counts its line.
    EXPECT_EQ(r.exit_code, std::min<int>(U16(c.line).size() + 1, 255));
  }
  // A name one unit too long for the import's key: every record fails.
  const ProcessResult too_long = Mbport({"-i", n256, file});
  // Only the end is compared: the key paths read from the file are printed before it. The leading
  // newline makes sure that the message is a line of its own.
  EXPECT_TRUE(too_long.out.ends_with(
      "\nCannot save metadata record to the metabase (" + invalid + ")\n"));
  // Slashes only: the root, with the doubled separators of the walk.
  const ProcessResult slashes = Mbport({"-e", "///", dir_.File("root.dat")});
  // The path is printed as typed, and the walk adds its own separator: "///" and "/" and "A" give
  // "////A".
  EXPECT_EQ(slashes.out, "////A\n////A/B\n////A/B/1\n////A/B/2\n\n");
  EXPECT_EQ(slashes.exit_code, 1);
  const ProcessResult empty = Mbport({"", "", ""});
  EXPECT_TRUE(empty.out.starts_with("mbport -[i|e] metabase_key port_file\n"));
  // 1 would read as success to a script, so the usage text must not end in that status.
  EXPECT_NE(empty.exit_code, 1);

  // mbctl: one line on stderr; 2 for a usage error, 1 for a failure.
  struct MbctlCase {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The empty path is shown as "/" by rm, which refuses the root however it is spelled. The empty
  // file name leaves two spaces in dump's message. The reasons dump gives are the system's own
  // error texts.
  const MbctlCase mbctl_cases[] = {
      {{"add", lng}, 1, "add " + lng + " failed (" + invalid + ")"},
      {{"add", n256}, 1, "add " + n256 + " failed (" + invalid + ")"},
      {{"add", "/A/\xff"}, 1, "PATH is not valid UTF-8"},
      {{"rm", "///"}, 1, "rm /// failed (The parameter is incorrect.)"},
      {{"rm", ""}, 1, "rm / failed (The parameter is incorrect.)"},
      {{"tree", lng}, 1, "tree " + lng + " failed (" + invalid + ")"},
      {{"set", "/A", "", "dword", "1"},
       2,
       "ID: '' is not a number from 0 to 4294967295"},
      {{"unset", "/A", ""}, 2, "ID: '' is not a number from 0 to 4294967295"},
      {{"get", "/A", ""}, 2, "ID: '' is not a number from 0 to 4294967295"},
      {{"set", "/A", "1", "string", "\xff"}, 1, "VALUE is not valid UTF-8"},
      {{"dump", ""}, 1, "cannot open  (No such file or directory)"},
      {{"dump", lng}, 1, "cannot open " + lng + " (File name too long)"},
      {{"dump", "/"}, 1, "cannot open / (Is a directory)"},
      {{"--db", "", "ls", "/"}, 2, "--db must name the store"},
  };
  for (const MbctlCase& c : mbctl_cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 20));
    const ProcessResult r = Mbctl(c.args);
    EXPECT_EQ(r.err, "mbctl: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
  // Covers both tables and the calls between them, so the imports into /A and into the overlong
  // key must have left nothing behind either.
  EXPECT_EQ(Tree("/"), before);
}

}  // namespace
}  // namespace mb
