// mbctl's command line as a user meets it: options anywhere, help, errors,
// standard input for port files, and a store that is not there.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/program_test.h"

namespace mb {
namespace {

using MbctlTest = ProgramTest;

// The commands whose help is checked below. The list is kept by hand, so a new command goes
// unchecked until it is added here.
const char* const kCommands[] = {
    "add",  "rm",   "ls",   "set",  "get",     "unset", "tree", "find",
    "diff", "dump", "pack", "plan", "restore", "check", "rev",  "watch"};

TEST_F(MbctlTest, StoreOptionsGoBeforeOrAfterTheCommand) {
  const std::string other = dir_.File("other.db");
  // ls gives keys in the order they were made, Before ahead of After, so reordering these three
  // lines changes the expected listing.
  MbctlOk({"--db", other, "add", "/Before"});
  MbctlOk({"add", "/After", "--db", other});
  MbctlOk({"add", "/Quiet", "-q", "--db", other});
  // --quiet does not silence ls, whose listing is its result, and a valid --wait leaves the output
  // as it is.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"--db", other, "ls"},
           {"ls", "--db", other},
           {"ls", "/", "--db", other},
           {"--quiet", "ls", "--db", other},
           {"ls", "--wait", "50", "--db", other}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const ProcessResult r = Mbctl(args);
    EXPECT_EQ(r.out, "Before\nAfter\nQuiet\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_FALSE(FileExists(db_));  // the environment's store was not used
}

TEST_F(MbctlTest, VersionAndErrorsOfTheCommandLine) {
  for (const char* flag : {"-V", "--version"}) {
    const ProcessResult r = Mbctl({flag});
    // MBPORT_VERSION has to be a string literal, as it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(r.out, "mbctl " MBPORT_VERSION "\n");
    EXPECT_EQ(r.exit_code, 0);
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The hint names a command's own help once a command is given, and the general help otherwise.
  // The --wait range includes its end, so 600001 is the first number refused, and 5s fails because
  // of its unit.
  const Case cases[] = {
      {{}, "mbctl: A subcommand is required (see mbctl --help)\n"},
      {{"frobnicate", "/A"},
       "mbctl: unknown command 'frobnicate' (see mbctl --help)\n"},
      {{"add"}, "mbctl: PATH is required (see mbctl add --help)\n"},
      {{"ls", "/A", "/B", "/C"},
       "mbctl: The following arguments were not expected: /B /C (see mbctl "
       "ls --help)\n"},
      {{"tree", "--colour"},
       "mbctl: The following argument was not expected: --colour (see mbctl "
       "tree --help)\n"},
      {{"set", "/A", "1", "dword"},
       "mbctl: type dword takes exactly one VALUE\n"},
      {{"--db"}, "mbctl: --db: 1 required TEXT missing (see mbctl --help)\n"},
      {{"--wait", "5s", "ls"},
       "mbctl: --wait: \"5s\" is not a number of milliseconds from 0 to "
       "600000\n"},
      {{"ls", "--wait", "600001"},
       "mbctl: --wait: \"600001\" is not a number of milliseconds from 0 to "
       "600000\n"},
      {{"ls", "--wait"},
       "mbctl: --wait: 1 required MS missing (see mbctl ls --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const ProcessResult r = Mbctl(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 2);
  }
}

// Every command's help describes each of its arguments and ends with an
// example that starts with the command.
TEST_F(MbctlTest, EachCommandsHelpDescribesItsArgumentsAndGivesAnExample) {
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    const ProcessResult r = Mbctl({command, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    std::istringstream lines(r.out);
    std::string line, last;
    bool in_positionals = false;
    int positionals = 0;
    // One pass serves both checks: a blank line closes the list of arguments, and last keeps the
    // latest line that was not blank, which at the end is the example.
    while (std::getline(lines, line)) {
      if (line.empty()) {
        in_positionals = false;
        continue;
      }
      last = line;
      if (line == "Positionals:") {
        in_positionals = true;
      } else if (in_positionals) {
        // This counts lines, not arguments: a description wrapped onto a second line would count
        // twice, which does not matter as the total is only compared with 0.
        ++positionals;
        // "  NAME TEXT REQUIRED          what it is": a description after
        // the column of names.
        EXPECT_GT(line.size(), 30u) << line;
        EXPECT_NE(line.substr(30).find_first_not_of(' '), std::string::npos)
            << line;
      }
    }
    // Every command takes arguments but check and rev, which read the
    // whole store.
    EXPECT_EQ(positionals > 0,
              std::string(command) != "check" && std::string(command) != "rev");
    // dump is the exception: its example starts with mbport -e, which makes the port file to dump.
    EXPECT_TRUE(last.starts_with(std::string("Example: ") +
                                 (std::string(command) == "dump"
                                      ? "mbport -e"
                                      : std::string("mbctl ") + command)))
        << last;
  }
  const ProcessResult top = Mbctl({"--help"});
  EXPECT_NE(top.out.find("--db TEXT"), std::string::npos);
  EXPECT_NE(top.out.find("postgresql:// URI"), std::string::npos);
}

TEST_F(MbctlTest, LsListsTheRootByDefaultAndAnEmptyMultiszCanBeSet) {
  // Adding /A/B makes /A as well, and ls shows direct subkeys alone, so B appears only under /A.
  MbctlOk({"add", "/A/B"});
  MbctlOk({"add", "/C"});
  EXPECT_EQ(Mbctl({"ls"}).out, "A\nC\n");
  EXPECT_EQ(Mbctl({"ls", "/A"}).out, "B\n");

  // No VALUE after multisz means an empty list, whereas dword takes exactly one VALUE.
  MbctlOk({"set", "/C", "7", "multisz"});
  EXPECT_EQ(Mbctl({"get", "/C", "7"}).out,
            "#7 multisz attributes=0 user-type=0 []\n");
  const std::string file = dir_.File("c.dat");
  // mbport exits with 1 on success. In this file the key path /C takes bytes 0 to 9 and the record
  // the remaining 34 of the 44.
  ASSERT_EQ(Mbport({"-e", "/C", file}).exit_code, 1);
  // One 0 unit: the list's end, with no string before it.
  EXPECT_EQ(Mbctl({"dump", file}).out,
            "0 key /C\n"
            "10 record #7 multisz attributes=0 user-type=0 [] tag=0\n"
            "1 key, 1 record, 44 bytes\n");
}

TEST_F(MbctlTest, AStoreThatIsNotThereIsAnErrorForReadersOnly) {
  const std::string missing = dir_.File("typo.db");
  const std::string hint =
      "no metabase store at " + missing + "; the first write creates it";
  // plan takes a port file, so it gets one that exists and the missing store is what it reports.
  const std::string file = dir_.File("empty.dat");
  WriteFileOrDie(file, "");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case readers[] = {
      {{"ls"}, 1},
      {{"tree"}, 1},
      {{"tree", "/A"}, 1},
      {{"get", "/A"}, 1},
      {{"plan", "/A", file}, 2},  // plan's errors exit 2
  };
  for (const Case& c : readers) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", missing});
    const ProcessResult r = Mbctl(args);
    EXPECT_EQ(r.err, "mbctl: " + hint + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, c.exit_code);
    // The cases share one path, so a reader that made the store here would also change what the
    // next one reports.
    EXPECT_FALSE(FileExists(missing));
  }
  // mbport prints what it always does, and the hint on standard error.
  db_ = missing;
  // The tools now run without --db, and the missing store is the one db_ names.
  const ProcessResult exported = Mbport({"-e", "/A", dir_.File("a.dat")});
  EXPECT_EQ(exported.out,
            "enumData(/A) failed (EnumData(/A,0) failed (The specified path "
            "is not found.))\n");
  EXPECT_EQ(exported.err, "mbport: " + hint + "\n");
  EXPECT_FALSE(FileExists(missing));

  // A write makes the store, and from then on it reads as usual.
  MbctlOk({"add", "/A"});
  EXPECT_TRUE(FileExists(missing));
  const ProcessResult listed = Mbctl({"ls"});
  EXPECT_EQ(listed.out, "A\n");
  EXPECT_EQ(listed.err, "");
}

// A store setting that cannot be read stops every tool before it touches
// the store, saying why, as a refused METABASE_DB does.
TEST_F(MbctlTest, ARefusedStoreSettingStopsBothTools) {
  // Made before the bad setting is in place, so the store exists with a known key: the failures
  // below come from the setting alone, and the last ls can show that nothing changed.
  MbctlOk({"add", "/A"});
  const std::string why =
      "METABASE_WAIT_MS: \"soon\" is not a number of milliseconds from 0 to "
      "600000\n";
  // The bad setting goes into this copy only, so later calls of Mbctl run without it.
  std::vector<std::string> env = Env();
  env.push_back("METABASE_WAIT_MS=soon");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"mbctl", "ls"}, {"mbctl", "add", "/B"}, {"mbctl", "get", "/A"}}) {
    SCOPED_TRACE(args[1]);
    // RunProcess is called directly to pass that environment, so the list must begin with the
    // program's name. The status is 1 here, where a bad --wait on the command line gives 2.
    const ProcessResult r = RunProcess(MBCTL_BIN, args, env);
    EXPECT_EQ(r.err, "mbctl: " + why);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
  }
  const std::string file = dir_.File("a.dat");
  const ProcessResult exported =
      RunProcess(MBPORT_BIN, {"mbport", "-e", "/A", file}, env);
  EXPECT_EQ(exported.out,
            "CMatabase2File::init() failed (Cannot create CLSID_MSAdminBase "
            "instance)\n");
  EXPECT_EQ(exported.err, "mbport: " + why);
  EXPECT_FALSE(FileExists(file));
  // The export wrote no file, so there is none to import, yet the error is about the setting: it
  // is met before the file matters.
  const ProcessResult imported =
      RunProcess(MBPORT_BIN, {"mbport", "-i", "/A", file}, env);
  EXPECT_EQ(imported.out,
            "CFile2Metabase::init() failed (Cannot create CLSID_MSAdminBase "
            "instance)\n");
  EXPECT_EQ(imported.err, "mbport: " + why);
  // /B is absent, so the refused add did not reach the store.
  EXPECT_EQ(Mbctl({"ls"}).out, "A\n");
}

TEST_F(MbctlTest, PortFilesFromStandardInput) {
  MbctlOk({"add", "/A/B"});
  MbctlOk({"set", "/A", "1", "dword", "5"});
  const std::string file = dir_.File("a.dat");
  ASSERT_EQ(Mbport({"-e", "/A", file}).exit_code, 1);
  // The dump of the named file is the reference that the dump from a pipe must match.
  const std::string dumped = Mbctl({"dump", file}).out;

  // Each entry is a label, a script, its exit status, standard output and standard error. If plan
  // or the refused restore had already made /Copy, the last restore would no longer count 2 keys
  // created and 1 item added.
  ExpectScripts({
      {"dump from a pipe",
       "\"$MBPORT\" -e /A /dev/stdout 2>/dev/null | "
       "\"$MBCTL\" dump -",
       0, dumped, ""},
      {"plan from a pipe", "cat '" + file + "' | \"$MBCTL\" plan /Copy -", 1,
       "+ key /Copy\n+ item /Copy #1 dword attributes=0 user-type=0 5\n"
       "+ key /Copy/B\n"
       "2 keys created, 0 deleted; 1 item added, 0 changed, 0 deleted, 0 "
       "unchanged\n",
       ""},
      {"restore cannot read a pipe twice",
       "cat '" + file + "' | \"$MBCTL\" restore /Copy -", 1, "",
       "mbctl: restore /Copy - failed (standard input is not a regular "
       "file)\n"},
      {"restore from a regular file as standard input",
       "\"$MBCTL\" restore /Copy - < '" + file + "'", 0,
       "2 keys created, 0 deleted; 1 item added, 0 changed, 0 deleted, 0 "
       "unchanged\n",
       ""},
  });
  EXPECT_EQ(Mbctl({"ls", "/Copy"}).out, "B\n");
}

// The store keeps values up to 1 MiB, an export only those of at most
// 10,240 bytes: set says so, and stores the value all the same.
TEST_F(MbctlTest, SetWarnsOfAValueTooLargeToExport) {
  MbctlOk({"add", "/V"});
  struct Case {
    std::size_t bytes;
    std::string err;
  };
  // The sizes lie on either side of the limit: 10240 bytes pass without a word and 10241 bring the
  // warning. The larger must come last, as the export at the end has to fail on it.
  const Case cases[] = {
      {10240, ""},
      {10241,
       "mbctl: warning: the value is 10241 bytes, more than the 10240 an "
       "export carries: mbport -e of /V will fail at this item\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Binary values are given in hex, two digits a byte, so 10241 bytes take 20482 characters.
    const ProcessResult r =
        Mbctl({"set", "/V", "1", "binary", std::string(2 * c.bytes, 'a')});
    // The warning leaves the status at 0, and the size that get prints below shows that the value
    // was stored.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, c.err);
    const ProcessResult got = Mbctl({"get", "/V", "1"});
    EXPECT_NE(got.out.find("(" + std::to_string(c.bytes) + " bytes)"),
              std::string::npos);
  }
  // The item still holds 10241 bytes, so the export fails as the warning foretold, with 60 where
  // success would give 1.
  EXPECT_EQ(Mbport({"-e", "/V", dir_.File("v.dat")}).exit_code, 60);
}

}  // namespace
}  // namespace mb
