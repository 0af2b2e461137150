// mbctl plan and restore as programs on a real store: the plan's list is
// exactly the difference that the import or the restore then makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/port_bytes.h"
#include "tests/program_test.h"

namespace mb {
namespace {

using port_bytes::KeyPath;
using port_bytes::RecordItem;
using port_bytes::SubkeyName;

// A string record, as mbctl set stores one.
std::string StringRecord(std::uint32_t id, const std::u16string& text,
                         std::uint32_t attributes = 0) {
  // Each UTF-16 unit goes low byte first, and the ending NUL is part of the data: "one" gives 4
  // units, 8 bytes.
  std::string bytes;
  for (char16_t u : text + u'\0') {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return RecordItem({.identifier = id, .attributes = attributes, .dataType = 2},
                    bytes);
}

// The file an export of /Src gives: /Src with #1 "one" and subkey a,
// /Src/a with #2 "two".
std::string SourceFile() {
  return KeyPath(u"/Src") + StringRecord(1, u"one") + SubkeyName(u"a") +
         KeyPath(u"/Src/a") + StringRecord(2, u"two");
}

// mbctl tree output as keys and items by full path.
struct TreeState {
  std::set<std::string> keys;
  // The inner key is the id with its #, the value the item's whole line. The root's path is "".
  std::map<std::string, std::map<std::string, std::string>> items;  // by id
};

// Follows the indent, two spaces a level, with stack[d] the path of the last key at depth d. After
// "/" and "  Dest" the stack is "", "/Dest", so an item at depth 2 belongs to stack[1]. A blank
// line has no depth and must not occur.
TreeState ParseTree(const std::string& text) {
  TreeState state;
  std::vector<std::string> stack;  // path of each depth
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t depth = line.find_first_not_of(' ') / 2;
    const std::string body = line.substr(depth * 2);
    if (body[0] == '#') {
      const std::string& path = stack[depth - 1];
      state.items[path][body.substr(0, body.find(' '))] = body;
      continue;
    }
    // Drops the previous key of this depth and what lay below it, so that stack[depth - 1] is the
    // parent: Other at depth 1 after /Dest/a leaves only the root.
    stack.resize(depth);
    stack.push_back(depth == 0 ? (body == "/" ? "" : body)
                               : stack[depth - 1] + "/" + body);
    state.keys.insert(stack.back());
  }
  return state;
}

// The plan lines that the change from a to b must give, sorted; a change
// line is kept up to its colon.
std::multiset<std::string> Difference(const TreeState& a, const TreeState& b) {
  // A multiset, so that a line the plan prints twice does not match the one given here.
  std::multiset<std::string> out;
  for (const std::string& k : b.keys) {
    if (!a.keys.count(k)) out.insert("+ key " + k);
  }
  for (const std::string& k : a.keys) {
    if (!b.keys.count(k)) out.insert("- key " + k);
  }
  for (const auto& [path, items] : b.items) {
    for (const auto& [id, line] : items) {
      auto old = a.items.find(path);
      if (old == a.items.end() || !old->second.count(id)) {
        out.insert("+ item " + path + " " + line);
      } else if (old->second.at(id) != line) {
        out.insert("~ item " + path + " " + id);
      }
    }
  }
  // The loop above sees only what b holds, so items that are gone, with their key or alone, need
  // this pass over a.
  for (const auto& [path, items] : a.items) {
    for (const auto& [id, line] : items) {
      auto now = b.items.find(path);
      if (now == b.items.end() || !now->second.count(id)) {
        out.insert("- item " + path + " " + line);
      }
    }
  }
  return out;
}

// The plan's change lines, sorted, without its summary.
std::multiset<std::string> PlanLines(const std::string& out) {
  std::multiset<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Cuts "~ item /Dest #1: ..." to "~ item /Dest #1", the form Difference gives. The first colon
    // counts, so the paths used here must hold none.
    if (line[0] == '~') line = line.substr(0, line.find(':'));
    if (line[0] == '+' || line[0] == '-' || line[0] == '~') lines.insert(line);
  }
  return lines;
}

class PlanRestoreTest : public ProgramTest {
 protected:
  // Writes a port file into the scratch folder; returns its path.
  std::string Store(const std::string& bytes,
                    const std::string& name = "in.dat") {
    // A second call with the same name replaces the file, so files needed at once must have
    // different names.
    const std::string file = dir_.File(name);
    WriteFileOrDie(file, bytes);
    return file;
  }
};

// Runs the plan, then the real import or restore, and compares the plan's lines with the
// difference between the trees before and after. The trees start at the root, so an unlisted
// change outside /Dest fails too.
TEST_F(PlanRestoreTest, PlanIsExactlyWhatTheImportOrRestoreChanges) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> arrange;  // mbctl commands
    bool replace;
    // 0 for a plan without changes, 1 for one that lists some; a plan that fails gives 2, as the
    // next test checks.
    int plan_exit;
  };
  const Case cases[] = {
      {"new subtree", {{"add", "/Other"}}, false, 1},
      {"changed value",
       {{"add", "/Dest/a"},
        {"set", "/Dest", "1", "string", "uno"},
        {"set", "/Dest/a", "2", "string", "two"}},
       false,
       1},
      {"changed attributes only",
       {{"add", "/Dest/a"},
        {"set", "/Dest", "1", "string", "one", "--attributes", "1"},
        {"set", "/Dest/a", "2", "string", "two"}},
       false,
       1},
      {"extra key and item in the store, kept by an import",
       {{"add", "/Dest/a/extra"},
        {"set", "/Dest", "1", "string", "one"},
        {"set", "/Dest", "9", "dword", "9"},
        {"set", "/Dest/a", "2", "string", "two"}},
       false,
       0},
      {"extra key and item in the store, deleted by a restore",
       {{"add", "/Dest/a/extra"},
        {"set", "/Dest", "1", "string", "one"},
        {"set", "/Dest", "9", "dword", "9"},
        {"set", "/Dest/a", "2", "string", "two"}},
       true,
       1},
      {"same content",
       {{"add", "/Dest/a"},
        {"set", "/Dest", "1", "string", "one"},
        {"set", "/Dest/a", "2", "string", "two"}},
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // c must be a reference: its distance from the array's start is the case's index, which gives
    // each case its own store.
    db_ = dir_.File(std::string("store-") + std::to_string(&c - cases) + ".db");
    MbctlOk({"add", "/Untouched"});
    for (const auto& command : c.arrange) MbctlOk(command);
    const std::string file = Store(SourceFile());
    const std::string before = Tree("/");

    std::vector<std::string> plan_args = {"plan", "/Dest", file};
    if (c.replace) plan_args.push_back("--replace");
    const ProcessResult plan = Mbctl(plan_args);
    EXPECT_EQ(plan.exit_code, c.plan_exit) << plan.out << plan.err;
    EXPECT_EQ(Tree("/"), before);  // a plan changes nothing

    if (c.replace) {
      const ProcessResult r = Mbctl({"restore", "/Dest", file});
      // The search starts before the final newline and finds the one ahead of the summary. When
      // the summary is the only line, npos + 1 is 0 and the whole output is compared.
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Both end with the same summary.
      EXPECT_EQ(r.out,
                plan.out.substr(plan.out.rfind('\n', plan.out.size() - 2) + 1));
    } else {
      // mbport ends with 1 when it succeeds, where mbctl restore ends with 0.
      EXPECT_EQ(Mbport({"-i", "/Dest", file}).exit_code, 1);
    }
    const std::string after = Tree("/");
    EXPECT_EQ(PlanLines(plan.out),
              Difference(ParseTree(before), ParseTree(after)))
        << plan.out;
  }
}

// Both cases run on one store, which works only as long as each leaves it unchanged.
TEST_F(PlanRestoreTest, FailedRestoreLeavesTheStoreExactlyAsItWas) {
  MbctlOk({"add", "/Dest/old"});
  MbctlOk({"set", "/Dest", "1", "string", "kept"});
  MbctlOk({"set", "/Dest/old", "5", "string", "secret", "--attributes", "4"});
  const std::string export_file = dir_.File("before.dat");
  ASSERT_EQ(Mbport({"-e", "/", export_file}).exit_code, 1);
  const std::string before_tree = Tree("/");
  // Kept in memory, because the loop exports to the same file again.
  const std::string before_bytes = ReadFileOrDie(export_file);

  std::string damaged = SourceFile();
  // The text "two" takes 8 bytes with its NUL and 5 remain, so the records before it are whole and
  // the error comes only at the last one.
  damaged.resize(damaged.size() - 3);  // the last record cut short
  struct Case {
    const char* what;
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"damaged at its end", Store(damaged, "damaged.dat"),
       "error at byte 80: record data (8 bytes) runs past the end of the "
       "file"},
      {"a name the store refuses",
       Store(KeyPath(u"/Src") + SubkeyName(std::u16string(256, u'n')),
             "long-name.dat"),
       "key /Dest/" + std::string(256, 'n') +
           ": The specified name is "
           "invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = Mbctl({"restore", "/Dest", c.file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mbctl: restore /Dest " + c.file + " failed (" +
                         c.message + ")\n");
    EXPECT_EQ(Tree("/"), before_tree);
    ASSERT_EQ(Mbport({"-e", "/", export_file}).exit_code, 1);
    EXPECT_EQ(ReadFileOrDie(export_file), before_bytes);
    EXPECT_EQ(Mbctl({"plan", "/Dest", c.file, "--replace"}).exit_code, 2);
  }
}

// The importer, fed from a FIFO that the test keeps open, holds the write lock while the restore
// tries. It imports to /Other, which shows that the lock covers the store and not just one key.
TEST_F(PlanRestoreTest, RestoreWaitsForTheWriteLockThenChangesNothing) {
  MbctlOk({"add", "/Dest"});
  const std::string file = Store(SourceFile());
  const std::string before = Tree("/");
  const FifoImport importer = StartImportFromFifo("/Other");
  ASSERT_GE(importer.writer, 0);
  const ProcessResult r = Mbctl({"restore", "/Dest", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err,
      "mbctl: opening the metabase for writing failed (The path "
      "specified cannot be used at this time because a handle to the "
      "key, or one of its ancestors or descendents, is already "
      "open.); store " +
          db_ +
          ": busy: another writer holds the store's write lock (waited 1000 "
          "ms)\n");
  // This must come before the wait: the importer reads until the FIFO ends, which it does not
  // while the writer is open.
  close(importer.writer);
  EXPECT_EQ(WaitProcess(importer.pid), 1);  // an empty file: nothing to do
  EXPECT_EQ(Tree("/"), before);
}

}  // namespace
}  // namespace mb
