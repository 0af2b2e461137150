// mbctl's JSON, as a user meets it: dump --json and pack back to the same
// bytes (on the fuzz corpus too), the mistakes pack names, and --json for
// tree, ls, get and plan.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/program_test.h"

namespace mb {
namespace {

// Drives the real programs: MakeSite fills the test's own store through mbctl, Export turns a key
// of it into a port file, and the tests compare exit status, text and bytes exactly. The expected
// strings follow from MakeSite's items, so a change to one of them also moves counts, item
// indexes, lines and columns further down.
class JsonTest : public ProgramTest {
 protected:
  // /Web/Site1 with an item of each type, a secure one, and a subkey.
  void MakeSite() {
    MbctlOk({"add", "/Web/Site1/Root"});
    MbctlOk({"set", "/Web/Site1", "1002", "dword", "2"});
    MbctlOk({"set", "/Web/Site1", "1015", "string", "Main \"site\""});
    MbctlOk({"set", "/Web/Site1", "1016", "multisz", "a", "b"});
    MbctlOk({"set", "/Web/Site1", "1017", "binary", "0aff"});
    // Attribute 4 makes the item secure: its value is left out unless --show-secure is given.
    MbctlOk({"set", "/Web/Site1", "1018", "string", "pw", "--attributes", "4"});
  }

  // Writes to the same export.dat at each call and returns its path, so a test can hold only one
  // export at a time. The status is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string Export(const std::string& key) {
    const std::string file = dir_.File("export.dat");
    const ProcessResult r = Mbport({"-e", key, file});
    EXPECT_EQ(r.exit_code, 1) << r.err;  // mbport's success status
    return file;
  }
};

constexpr const char* kHead =
    "{\"format\":\"mbport-port-file\",\"version\":1,\"items\":[\n";

// The text is compared literally before the round trips, since a dump and a pack that were wrong
// in matching ways would still give the same bytes back.
TEST_F(JsonTest, DumpThenPackGivesTheSameFile) {
  MakeSite();
  const std::string file = Export("/Web");
  const ProcessResult dumped = Mbctl({"dump", "--json", "--show-secure", file});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  EXPECT_EQ(dumped.err, "");
  // A name item announces a subkey, and the key path item after it says where the records that
  // follow belong: Site1 is named under /Web, then /Web/Site1 carries the five records.
  EXPECT_EQ(dumped.out,
            std::string(kHead) +
                "{\"key\":\"/Web\"}\n"
                ",{\"name\":\"Site1\"}\n"
                ",{\"key\":\"/Web/Site1\"}\n"
                ",{\"id\":1002,\"type\":\"dword\",\"attributes\":0,"
                "\"user-type\":0,\"tag\":0,\"value\":2}\n"
                ",{\"id\":1015,\"type\":\"string\",\"attributes\":0,"
                "\"user-type\":0,\"tag\":0,\"value\":\"Main \\\"site\\\"\"}\n"
                ",{\"id\":1016,\"type\":\"multisz\",\"attributes\":0,"
                "\"user-type\":0,\"tag\":0,\"value\":[\"a\",\"b\"]}\n"
                ",{\"id\":1017,\"type\":\"binary\",\"attributes\":0,"
                "\"user-type\":0,\"tag\":0,\"value\":\"0aff\"}\n"
                ",{\"id\":1018,\"type\":\"string\",\"attributes\":4,"
                "\"user-type\":0,\"tag\":0,\"value\":\"pw\"}\n"
                ",{\"name\":\"Root\"}\n"
                ",{\"key\":\"/Web/Site1/Root\"}\n"
                "]}\n");
  // Through a pipe both ways, and through files.
  const ProcessResult piped =
      Shell("\"$MBCTL\" dump --json --show-secure - <'" + file +
            "' | \"$MBCTL\" pack - /dev/stdout | cmp - '" + file + "'");
  // cmp ends the pipe, so 0 means that its two inputs matched byte for byte.
  EXPECT_EQ(piped.exit_code, 0) << piped.out << piped.err;
  WriteFileOrDie(dir_.File("site.json"), dumped.out);
  MbctlOk({"pack", dir_.File("site.json"), dir_.File("site.dat")});
  EXPECT_EQ(ReadFileOrDie(dir_.File("site.dat")), ReadFileOrDie(file));
}

TEST_F(JsonTest, HiddenValuesAreNotPackedBack) {
  MakeSite();
  const std::string file = Export("/Web/Site1");
  const ProcessResult dumped = Mbctl({"dump", "--json", file});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  EXPECT_NE(dumped.out.find(",{\"id\":1018,\"type\":\"string\",\"attributes\":"
                            "4,\"user-type\":0,\"tag\":0,\"hidden\":true}\n"),
            std::string::npos)
      << dumped.out;
  EXPECT_EQ(dumped.out.find("pw"), std::string::npos);
  WriteFileOrDie(dir_.File("site.json"), dumped.out);
  // A refused pack has to leave an existing target alone, so the target starts with contents that
  // an early truncation would destroy.
  WriteFileOrDie(dir_.File("site.dat"), "old");
  const ProcessResult packed =
      Mbctl({"pack", dir_.File("site.json"), dir_.File("site.dat")});
  EXPECT_EQ(packed.exit_code, 1);
  EXPECT_EQ(packed.err, "mbctl: pack " + dir_.File("site.json") + " " +
                            dir_.File("site.dat") +
                            " failed (line 7, column 66, /items/5/hidden: the "
                            "value of secure item #1018 is hidden: dump the "
                            "port file with --show-secure to pack it)\n");
  EXPECT_EQ(ReadFileOrDie(dir_.File("site.dat")), "old");
}

// Standard input redirected from a file is read again where the quick
// reading of the lines gives a document up; a pipe is read once, in full.
// Either way the file and the mistakes come out as from a named file, and
// a target written directly gets the file once.
TEST_F(JsonTest, StandardInputPacksAsAFileDoes) {
  MakeSite();
  const std::string file = Export("/Web/Site1");
  const std::string hidden = dir_.File("hidden.json");
  const std::string shown = dir_.File("shown.json");
  const std::string target = dir_.File("o.dat");
  WriteFileOrDie(hidden, Mbctl({"dump", "--json", file}).out);
  WriteFileOrDie(shown, Mbctl({"dump", "--json", "--show-secure", file}).out);
  // Both ways of input must give the same line, column and item path. These refusals run ahead of
  // the successful packs below, because they check that the target does not exist.
  for (const std::string& input :
       {"<'" + hidden + "'", "cat '" + hidden + "' |"}) {
    SCOPED_TRACE(input);
    const ProcessResult r =
        Shell(input + " \"$MBCTL\" pack - '" + target + "'");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mbctl: pack - " + target +
                         " failed (line 7, column 66, /items/5/hidden: the "
                         "value of secure item #1018 is hidden: dump the port "
                         "file with --show-secure to pack it)\n");
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  // In the last script the shell opens the target and pack writes to it as /dev/stdout, so bytes
  // written twice would stay in the file and spoil the comparison.
  for (const std::string& script :
       {"<'" + shown + "' \"$MBCTL\" pack - '" + target + "'",
        "cat '" + shown + "' | \"$MBCTL\" pack - '" + target + "'",
        "<'" + shown + "' \"$MBCTL\" pack - /dev/stdout >'" + target + "'"}) {
    SCOPED_TRACE(script);
    // Without this, the file left by the previous script would satisfy the comparison even if this
    // one wrote nothing. Removing a file that is not there, as on the first round, is no error.
    std::filesystem::remove(target);
    const ProcessResult r = Shell(script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFileOrDie(target), ReadFileOrDie(file));
  }
}

TEST_F(JsonTest, AMistakeIsOneLineAndWritesNothing) {
  MbctlOk({"add", "/A"});
  MbctlOk({"set", "/A", "1", "dword", "5"});
  const std::string file = Export("/A");
  const ProcessResult dumped = Mbctl({"dump", "--json", file});
  ASSERT_EQ(dumped.exit_code, 0);
  // An edit that gives a DWORD a text.
  std::string edited = dumped.out;
  const std::size_t at = edited.find("\"value\":5");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 9, "\"value\":\"5\"");
  const std::string json = dir_.File("a.json");
  WriteFileOrDie(json, edited);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string target = dir_.File("a.dat");
  const Case cases[] = {
      {{"pack", json, target},
       "mbctl: pack " + json + " " + target +
           " failed (line 3, column 62, /items/1/value: a dword value must "
           "be a number from 0 to 4294967295)\n"},
      {{"pack", dir_.File("none.json"), target},
       "mbctl: pack " + dir_.File("none.json") + " " + target +
           " failed (cannot open " + dir_.File("none.json") +
           " (No such file or directory))\n"},
      {{"pack", file, target},
       "mbctl: pack " + file + " " + target +
           " failed (line 1, column 1: a 0 byte, which a JSON document cannot "
           "hold)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const ProcessResult r = Mbctl(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The full listing shows more than a missing a.dat: a temporary file left behind would appear
    // too. The -shm and -wal files are SQLite's, beside the store.
    EXPECT_EQ(ListDir(dir_.path()),
              "a.json export.dat store.db store.db-shm store.db-wal");
  }
  // Input and target are both bad here, and the error must name the input.
  const ProcessResult folder =
      Mbctl({"pack", json + "x", dir_.File("no/such/folder.dat")});
  EXPECT_EQ(folder.err, "mbctl: pack " + json + "x " +
                            dir_.File("no/such/folder.dat") +
                            " failed (cannot open " + json +
                            "x (No such file or directory))\n");
  // With the unedited document back in place, the target's missing folder is the one thing left to
  // fail.
  WriteFileOrDie(json, dumped.out);
  const ProcessResult unwritable =
      Mbctl({"pack", json, dir_.File("no/such/folder.dat")});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_EQ(unwritable.err,
            "mbctl: pack " + json + " " + dir_.File("no/such/folder.dat") +
                " failed (cannot write " + dir_.File("no/such/folder.dat") +
                " (No such file or directory))\n");
}

TEST_F(JsonTest, ADamagedFileIsDumpedToItsDamage) {
  MbctlOk({"add", "/A/B"});
  const std::string file = Export("/A");
  std::string bytes = ReadFileOrDie(file);
  // The whole file is 32 bytes: key path /A at 0, name B at 10 and key path /A/B at 18. Cutting 3
  // leaves 29, so the last item starts but does not end, and the error gives its start, 18, not
  // the place where the data stops.
  bytes.resize(bytes.size() - 3);
  WriteFileOrDie(file, bytes);
  const ProcessResult r = Mbctl({"dump", "--json", file});
  EXPECT_EQ(r.exit_code, 1);
  // The error takes the place of the item that could not be read, and the closing line still
  // follows, so the output remains well-formed JSON.
  EXPECT_EQ(r.out, std::string(kHead) +
                       "{\"key\":\"/A\"}\n"
                       ",{\"name\":\"B\"}\n"
                       ",{\"error\":\"error at byte 18: key path cut short\"}\n"
                       "]}\n");
  EXPECT_EQ(r.err, "mbctl: dump " + file +
                       " failed (error at byte 18: key path cut short)\n");
}

// The fuzz targets' seed corpus, and what scripts/fuzz has found since when
// it has run in this tree: every file dump --json finds whole packs back
// to its bytes; every other is refused.
TEST_F(JsonTest, EveryFileOfTheFuzzCorpusRoundTrips) {
  const std::string seeds = dir_.File("seeds");
  std::filesystem::create_directory(seeds);
  ASSERT_EQ(RunProcess(MAKE_SEEDS_BIN, {"make_seeds", seeds}).exit_code, 0);
  std::vector<std::string> files;
  for (const std::string& folder :
       {seeds, std::string(MBPORT_SOURCE_DIR) + "/build-fuzz/corpus"}) {
    // The second folder is there only where the fuzzers have run; elsewhere the seeds alone are
    // checked.
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
  }
  ASSERT_GE(files.size(), 4u);
  int whole = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // The shell keeps the document in j even when dump fails, because pack has to refuse the
    // damaged ones by the error item in them.
    const ProcessResult r = Shell("\"$MBCTL\" dump --json --show-secure '" +
                                  file + "' >'" + dir_.File("j") + "'");
    // The output for the previous file must go, or a refused pack would seem to have written it.
    std::filesystem::remove(dir_.File("p"));
    const ProcessResult packed =
        Mbctl({"pack", dir_.File("j"), dir_.File("p")});
    if (r.exit_code == 0) {
      ++whole;
      ASSERT_EQ(packed.exit_code, 0) << packed.err;
      EXPECT_EQ(ReadFileOrDie(dir_.File("p")), ReadFileOrDie(file));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(packed.err.find("this was dumped from is damaged (error at "
                                "byte "),
                std::string::npos)
          << packed.err;
      EXPECT_FALSE(FileExists(dir_.File("p")));
    }
  }
  // The loop accepts a failed dump, so without this count a dump that failed on every file would
  // pass.
  EXPECT_GE(whole, 2);
}

TEST_F(JsonTest, TreeLsAndGetWriteTheItemForm) {
  MakeSite();
  const ProcessResult tree = Mbctl({"tree", "--json", "/Web"});
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  // The items an export of the key would hold, in its order.
  EXPECT_EQ(tree.out, Mbctl({"dump", "--json", Export("/Web")}).out);
  // ls gives the key and the names of its direct subkeys, without the five records. For the root,
  // the key path is the empty string.
  EXPECT_EQ(Mbctl({"ls", "--json", "/Web/Site1"}).out,
            std::string(kHead) +
                "{\"key\":\"/Web/Site1\"}\n"
                ",{\"name\":\"Root\"}\n"
                "]}\n");
  EXPECT_EQ(Mbctl({"ls", "--json"}).out, std::string(kHead) +
                                             "{\"key\":\"\"}\n"
                                             ",{\"name\":\"Web\"}\n"
                                             "]}\n");
  EXPECT_EQ(Mbctl({"get", "--json", "/Web/Site1", "1018", "--show-secure"}).out,
            std::string(kHead) +
                "{\"key\":\"/Web/Site1\"}\n"
                ",{\"id\":1018,\"type\":\"string\",\"attributes\":4,"
                "\"user-type\":0,\"tag\":0,\"value\":\"pw\"}\n"
                "]}\n");
  // A failed lookup leaves standard output empty, without even the head, so a script does not
  // receive half a document.
  const ProcessResult missing = Mbctl({"get", "--json", "/Web/Site1", "9"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "mbctl: get /Web/Site1 9 failed (no such item)\n");
  const ProcessResult gone = Mbctl({"tree", "--json", "/Nowhere"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.out, "");
}

// The file is the wanted state, and the store is moved away from it in four ways: a changed value,
// a missing item, a missing key and an extra key. Plan lists the steps that lead from the store
// back to the file.
TEST_F(JsonTest, PlanListsOperationsAndCounts) {
  MakeSite();
  const std::string file = Export("/Web");
  MbctlOk({"set", "/Web/Site1", "1002", "dword", "3"});
  MbctlOk({"unset", "/Web/Site1", "1017"});
  MbctlOk({"rm", "/Web/Site1/Root"});
  MbctlOk({"add", "/Web/Site1/Extra"});
  const ProcessResult plan =
      Mbctl({"plan", "--json", "--replace", "/Web", file});
  // 1 means that the plan has operations in it; the empty standard error shows that nothing
  // failed.
  EXPECT_EQ(plan.exit_code, 1) << plan.err;
  EXPECT_EQ(plan.err, "");
  // "old" is the store's value, 3, and "new" the file's, 2. The counts cover the file's five
  // items: 1017 is added, 1002 changed, and 1015, 1016 and 1018 are unchanged.
  EXPECT_EQ(
      plan.out,
      "{\"format\":\"mbctl-plan\",\"version\":1,\"operations\":[\n"
      "{\"op\":\"change-item\",\"key\":\"/Web/Site1\",\"fields\":[\"value\"],"
      "\"old\":{\"id\":1002,\"type\":\"dword\",\"attributes\":0,\"user-type\":"
      "0,\"tag\":0,\"value\":3},\"new\":{\"id\":1002,\"type\":\"dword\","
      "\"attributes\":0,\"user-type\":0,\"tag\":0,\"value\":2}}\n"
      ",{\"op\":\"add-item\",\"key\":\"/Web/Site1\",\"item\":{\"id\":1017,"
      "\"type\":\"binary\",\"attributes\":0,\"user-type\":0,\"tag\":0,"
      "\"value\":\"0aff\"}}\n"
      ",{\"op\":\"create-key\",\"key\":\"/Web/Site1/Root\"}\n"
      ",{\"op\":\"delete-key\",\"key\":\"/Web/Site1/Extra\"}\n"
      "],\"summary\":{\"keys-created\":1,\"keys-deleted\":1,\"items-added\":1,"
      "\"items-changed\":1,\"items-deleted\":0,\"items-unchanged\":3,"
      "\"errors\":0}}\n");
  // Nothing to do: no operations, exit 0.
  const ProcessResult same = Mbctl({"plan", "--json", "/Web", file});
  // There is still work to do without --replace, so the 0 further down is owed to the restore and
  // not to the dropped option.
  EXPECT_EQ(same.exit_code, 1);
  MbctlOk({"restore", "/Web", file});
  const ProcessResult none = Mbctl({"plan", "--json", "/Web", file});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out,
            "{\"format\":\"mbctl-plan\",\"version\":1,\"operations\":[\n"
            "],\"summary\":{\"keys-created\":0,\"keys-deleted\":0,"
            "\"items-added\":0,\"items-changed\":0,\"items-deleted\":0,"
            "\"items-unchanged\":5,\"errors\":0}}\n");
}

}  // namespace
}  // namespace mb
