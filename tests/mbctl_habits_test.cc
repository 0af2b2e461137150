// The habits users bring to mbctl from other tools: a value alone for a
// script, a flat listing to grep, a diff with diff's exit status, a key
// added to a JSON document as one line, and names that cannot break or
// disguise a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/program_test.h"

namespace mb {
namespace {

class MbctlHabitsTest : public ProgramTest {
 protected:
  // /Web/Site1 with an item of each type, and an empty subkey.
  void MakeSite() {
    MbctlOk({"add", "/Web/Site1/Root/images"});
    MbctlOk({"set", "/Web/Site1", "1002", "dword", "2"});
    MbctlOk({"set", "/Web/Site1", "1015", "string", "Main site"});
    MbctlOk({"set", "/Web/Site1", "1023", "multisz", ":80:", ":8080:"});
    MbctlOk({"set", "/Web/Site1/Root", "3001", "expandsz", "%HOME%/www"});
    MbctlOk({"set", "/Web/Site1/Root", "6001", "binary", "00ff10ab"});
    MbctlOk({"set", "/Web/Site1/Root", "6002", "string", "s3cret",
             "--attributes", "4"});
  }
};

TEST_F(MbctlHabitsTest, GetValuePrintsTheValueAloneForScripts) {
  MakeSite();
  MbctlOk({"set", "/Web/Site1", "7", "multisz"});
  MbctlOk({"set", "/Web/Site1", "8", "binary", ""});
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"/Web/Site1", "1015"}, 0, "Main site\n", ""},
      {{"/Web/Site1", "1023"}, 0, ":80:\n:8080:\n", ""},
      {{"/Web/Site1", "1002"}, 0, "2\n", ""},
      {{"/Web/Site1/Root", "3001"}, 0, "%HOME%/www\n", ""},
      {{"/Web/Site1/Root", "6001"}, 0, std::string("\x00\xff\x10\xab", 4), ""},
      {{"/Web/Site1", "7"}, 0, "", ""},
      {{"/Web/Site1", "8"}, 0, "", ""},
      {{"/Web/Site1/Root", "6002", "--show-secure"}, 0, "s3cret\n", ""},
      {{"/Web/Site1/Root", "6002"},
       1,
       "",
       "mbctl: get /Web/Site1/Root 6002 failed (the value of a secure item is "
       "shown only with --show-secure)\n"},
      {{"/Web/Site1", "99"},
       1,
       "",
       "mbctl: get /Web/Site1 99 failed (no such item)\n"},
      {{"/Web", "1002"}, 1, "", "mbctl: get /Web 1002 failed (no such item)\n"},
      {{"/Web/Nope", "1002"},
       1,
       "",
       "mbctl: get /Web/Nope failed (The specified path is not found.)\n"},
      {{"/Web/Site1"}, 2, "", "mbctl: --value needs the item's ID\n"},
      {{"/Web/Site1", "1002", "--json"},
       2,
       "",
       "mbctl: --value and --json exclude each other\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--value");
    SCOPED_TRACE(args[1] + " " + (args.size() > 3 ? args[2] : ""));
    const ProcessResult r = Mbctl(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST_F(MbctlHabitsTest, FindListsTheSubtreeFlatInExportOrder) {
  MakeSite();
  const ProcessResult r = Mbctl({"find", "/Web"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "/Web\n"
            "/Web/Site1 #1002 dword attributes=0 user-type=0 2\n"
            "/Web/Site1 #1015 string attributes=0 user-type=0 \"Main site\"\n"
            "/Web/Site1 #1023 multisz attributes=0 user-type=0 "
            "[\":80:\", \":8080:\"]\n"
            "/Web/Site1/Root #3001 expandsz attributes=0 user-type=0 "
            "\"%HOME%/www\"\n"
            "/Web/Site1/Root #6001 binary attributes=0 user-type=0 00ff10ab\n"
            "/Web/Site1/Root #6002 string attributes=4 user-type=0 (hidden)\n"
            "/Web/Site1/Root/images\n");
  // The root, however it is spelt, and a path given with empty parts.
  EXPECT_EQ(Mbctl({"find"}).out, "/\n" + r.out);
  EXPECT_EQ(Mbctl({"find", "//"}).out, "/\n" + r.out);
  EXPECT_EQ(Mbctl({"find", "/Web//"}).out, r.out);
  // --json is the export's items, as tree --json gives them.
  EXPECT_EQ(Mbctl({"find", "/Web", "--json", "--show-secure"}).out,
            Mbctl({"tree", "/Web", "--json", "--show-secure"}).out);
  const ProcessResult missing = Mbctl({"find", "/Nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "mbctl: find /Nope failed (The specified path is not found.)\n");
}

TEST_F(MbctlHabitsTest, DiffComparesKeysAndPortFilesAsPlanShowsChanges) {
  MakeSite();
  const std::string site1 = dir_.File("site1.dat");
  ASSERT_EQ(Mbport({"-e", "/Web/Site1", site1}).exit_code, 1);
  ASSERT_EQ(Mbport({"-i", "/Web/Site2", site1}).exit_code, 1);
  MbctlOk({"set", "/Web/Site2", "1015", "string", "Second site"});
  MbctlOk({"unset", "/Web/Site2/Root", "6001"});
  MbctlOk({"add", "/Web/Site2/Logs"});
  MbctlOk({"set", "/Web/Site2/Logs", "1", "dword", "30"});
  MbctlOk({"rm", "/Web/Site2/Root/images"});
  const std::string site2 = dir_.File("site2.dat");
  ASSERT_EQ(Mbport({"-e", "/Web/Site2", site2}).exit_code, 1);
  const std::string differences =
      "~ item /Web/Site1 #1015: value \"Main site\" -> \"Second site\"\n"
      "+ key /Web/Site1/Logs\n"
      "+ item /Web/Site1/Logs #1 dword attributes=0 user-type=0 30\n"
      "- item /Web/Site1/Root #6001 binary attributes=0 user-type=0 "
      "00ff10ab\n"
      "- key /Web/Site1/Root/images\n"
      "1 key created, 1 deleted; 1 item added, 1 changed, 1 deleted, 4 "
      "unchanged\n";
  ExpectScripts(
      {
          {"two keys", "\"$MBCTL\" diff /Web/Site1 /Web/Site2", 1, differences,
           ""},
          {"a key and a port file", "\"$MBCTL\" diff /Web/Site1 " + site2, 1,
           differences, ""},
          {"two port files, one from standard input",
           "\"$MBCTL\" diff " + site1 + " - < " + site2, 1, differences, ""},
          {"the same subtree", "\"$MBCTL\" diff /Web/Site1 " + site1, 0,
           "0 keys created, 0 deleted; 0 items added, 0 changed, 0 deleted, 6 "
           "unchanged\n",
           ""},
          {"secure values on request",
           "\"$MBCTL\" set /Web/Site2/Root 6002 string other --attributes 4 && "
           "\"$MBCTL\" diff --show-secure /Web/Site1/Root /Web/Site2/Root | "
           "grep 6002",
           0, "~ item /Web/Site1/Root #6002: value \"s3cret\" -> \"other\"\n",
           ""},
          {"a key that is not there", "\"$MBCTL\" diff /Web/Site1 /Web/Nope", 2,
           "",
           "mbctl: diff /Web/Site1 /Web/Nope failed (diff /Web/Nope failed "
           "(The "
           "specified path is not found.))\n"},
          {"a damaged port file",
           "head -c 30 " + site1 + " > cut.dat && \"$MBCTL\" diff /Web cut.dat",
           2, "",
           "mbctl: diff /Web cut.dat failed (error at byte 26: record header "
           "cut "
           "short)\n"},
      },
      dir_.path());
}

TEST_F(MbctlHabitsTest, UnsetOfAMissingItemSaysSoAsGetDoes) {
  MakeSite();
  const ProcessResult item = Mbctl({"unset", "/Web/Site1", "99"});
  EXPECT_EQ(item.exit_code, 1);
  EXPECT_EQ(item.err, "mbctl: unset /Web/Site1 99 failed (no such item)\n");
  const ProcessResult key = Mbctl({"unset", "/Web/Nope", "99"});
  EXPECT_EQ(key.exit_code, 1);
  EXPECT_EQ(key.err,
            "mbctl: unset /Web/Nope 99 failed (The specified path is not "
            "found.)\n");
}

TEST_F(MbctlHabitsTest, NamesPrintEscapedInEveryTextOutput) {
  // A newline, an escape sequence, a DEL, a C1 control, a backslash and a
  // space in names.
  const std::string odd = "a\nb\x1b[31mred\x7f\xc2\x85 c\\d";
  const std::string shown = "a\\x0ab\\x1b[31mred\\x7f\\x85 c\\\\d";
  MbctlOk({"add", "/N/" + odd});
  MbctlOk({"set", "/N/" + odd, "1", "dword", "7"});
  const std::string file = dir_.File("n.dat");
  ASSERT_EQ(Mbport({"-e", "/N", file}).exit_code, 1);
  EXPECT_EQ(Mbctl({"ls", "/N"}).out, shown + "\n");
  EXPECT_EQ(Mbctl({"tree", "/N"}).out,
            "/N\n  " + shown + "\n    #1 dword attributes=0 user-type=0 7\n");
  // Lines whose fields are separated by spaces escape a space too.
  const std::string field = "a\\x0ab\\x1b[31mred\\x7f\\x85\\x20c\\\\d";
  EXPECT_EQ(Mbctl({"find", "/N"}).out,
            "/N\n/N/" + field + " #1 dword attributes=0 user-type=0 7\n");
  EXPECT_EQ(Mbctl({"dump", file}).out,
            "0 key /N\n10 name " + shown + "\n50 key /N/" + shown +
                "\n96 record #1 dword attributes=0 user-type=0 7 tag=0\n"
                "2 keys, 1 record, 132 bytes\n");
  EXPECT_EQ(Mbctl({"plan", "/M", file}).out,
            "+ key /M\n+ key /M/" + shown + "\n+ item /M/" + shown +
                " #1 dword attributes=0 user-type=0 7\n"
                "2 keys created, 0 deleted; 1 item added, 0 changed, 0 "
                "deleted, 0 unchanged\n");
  const ProcessResult missing = Mbctl({"get", "/N/" + odd, "2"});
  EXPECT_EQ(missing.err,
            "mbctl: get /N/a\\x0ab\\x1b[31mred\\x7f\\x85 c\\d 2 "
            "failed (no such item)\n");
  // --json is unchanged: JSON escapes of its own.
  EXPECT_EQ(Mbctl({"ls", "/N", "--json"}).out,
            "{\"format\":\"mbport-port-file\",\"version\":1,\"items\":[\n"
            "{\"key\":\"/N\"}\n"
            ",{\"name\":\"a\\nb\\u001b[31mred\x7f\xc2\x85 c\\\\d\"}\n]}\n");
}

TEST_F(MbctlHabitsTest, PackWritesStandardOutputForADash) {
  MakeSite();
  const std::string file = dir_.File("site.dat");
  ASSERT_EQ(Mbport({"-e", "/Web/Site1", file}).exit_code, 1);
  const ProcessResult r = Shell("cd '" + dir_.path() +
                                "' && \"$MBCTL\" dump --json --show-secure "
                                "site.dat | \"$MBCTL\" pack - - | cmp - "
                                "site.dat && ls");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "site.dat\nstore.db\nstore.db-shm\nstore.db-wal\n");
  const ProcessResult refused =
      Shell("echo '{}' | \"$MBCTL\" pack - - | wc -c");
  EXPECT_EQ(refused.out, "0\n");
  EXPECT_EQ(refused.err,
            "mbctl: pack - - failed (line 1, column 2: the document has no "
            "\"format\")\n");
}

// A key added by hand to a dump --json document is one line: pack adds
// the name item that makes the key, under its parent's key path.
TEST_F(MbctlHabitsTest, PackAddsTheNameItemsAKeyItemImplies) {
  MakeSite();
  const std::string json = dir_.File("site.json");
  ASSERT_EQ(Shell("\"$MBPORT\" -e /Web/Site1 /dev/stdout 2>/dev/null | "
                  "\"$MBCTL\" dump --json --show-secure - > '" +
                  json + "'")
                .exit_code,
            0);
  std::string doc = ReadFileOrDie(json);
  const std::string tail = "]}\n";
  ASSERT_TRUE(doc.ends_with(tail));
  doc.resize(doc.size() - tail.size());
  // Under the previous key path, under another key, and two levels new.
  doc +=
      ",{\"key\":\"/Web/Site1/Root/images/new\"}\n"
      ",{\"id\":1,\"type\":\"dword\",\"value\":1}\n"
      ",{\"key\":\"/Web/Site1/Logs\"}\n"
      ",{\"id\":2,\"type\":\"dword\",\"value\":2}\n"
      ",{\"key\":\"/Web/Site1/Logs/Old/2025\"}\n" +
      tail;
  WriteFileOrDie(json, doc);
  const std::string file = dir_.File("new.dat");
  MbctlOk({"pack", json, file});
  EXPECT_EQ(Mbctl({"plan", "/Web/Site1", file}).out,
            "+ key /Web/Site1/Root/images/new\n"
            "+ item /Web/Site1/Root/images/new #1 dword attributes=0 "
            "user-type=0 1\n"
            "+ key /Web/Site1/Logs\n"
            "+ item /Web/Site1/Logs #2 dword attributes=0 user-type=0 2\n"
            "+ key /Web/Site1/Logs/Old\n"
            "+ key /Web/Site1/Logs/Old/2025\n"
            "4 keys created, 0 deleted; 2 items added, 0 changed, 0 deleted, "
            "6 unchanged\n");
  // What pack added, after the export's last key: a name under the
  // previous key path, or the parent's key path again and a name.
  const std::string dumped = Mbctl({"dump", file}).out;
  const std::string last = "key /Web/Site1/Root/images\n";
  ASSERT_NE(dumped.find(last), std::string::npos) << dumped;
  std::string added = dumped.substr(dumped.find(last) + last.size());
  for (std::size_t at = 0; at < added.size(); at = added.find('\n', at) + 1) {
    added.erase(at, added.find(' ', at) + 1 - at);  // the offsets
  }
  EXPECT_EQ(added,
            "name new\nkey /Web/Site1/Root/images/new\n"
            "record #1 dword attributes=0 user-type=0 1 tag=0\n"
            "key /Web/Site1\nname Logs\nkey /Web/Site1/Logs\n"
            "record #2 dword attributes=0 user-type=0 2 tag=0\n"
            "key /Web/Site1/Logs/Old\nname 2025\nkey /Web/Site1/Logs/Old/2025\n"
            "keys, 8 records, 756 bytes\n");
  // Dumped again, the one key path item the file names no key for (the
  // parent given again, which the import makes on the way to its subkey)
  // is marked, so that pack makes the same file from the document ...
  const std::string again =
      Mbctl({"dump", "--json", "--show-secure", file}).out;
  const std::string mark = "{\"key\":\"/Web/Site1/Logs/Old\",\"unnamed\":true}";
  EXPECT_NE(again.find(mark), std::string::npos) << again;
  EXPECT_EQ(again.find("\"unnamed\""), again.rfind("\"unnamed\""));
  WriteFileOrDie(json, again);
  const std::string repacked = dir_.File("repacked.dat");
  MbctlOk({"pack", json, repacked});
  EXPECT_EQ(ReadFileOrDie(repacked), ReadFileOrDie(file));
  // ... and one that names no key for a key path item dumps it marked, and
  // packs back to the same bytes.
  const std::string bare = dir_.File("bare.json");
  WriteFileOrDie(
      bare,
      "{\"format\":\"mbport-port-file\",\"version\":1,\"items\":[\n"
      "{\"key\":\"/A\"}\n,{\"key\":\"/A/B\",\"unnamed\":true}\n]}\n");
  const std::string bare_dat = dir_.File("bare.dat");
  MbctlOk({"pack", bare, bare_dat});
  EXPECT_EQ(Mbctl({"dump", bare_dat}).out,
            "0 key /A\n10 key /A/B\n2 keys, 0 records, 24 bytes\n");
  EXPECT_EQ(Mbctl({"dump", "--json", bare_dat}).out, ReadFileOrDie(bare));
}

}  // namespace
}  // namespace mb
