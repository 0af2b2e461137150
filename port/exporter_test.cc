/*
 * Runs exportToFile against a test metabase and compares the file's bytes, the printed lines, the
 * result text and what is left in the folder. The first tests fix the format and order of the
 * items; the next ones break the set-up, the device or the target. The last part describes a tree
 * once, derives from it the calls an export must make, and then fails those calls one at a time,
 * expecting the exact message and an untouched target.
 */
#include "port/exporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/testing/test_metabase.h"
#include "tests/port_bytes.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

// The 1 and 2 reappear as the two numbers after the id in the expected record bytes below, so a
// change here has to be made there too.
Item Value(std::uint32_t id, std::string value,
           std::uint32_t type = BINARY_METADATA) {
  return Item{id, 1, 2, type, 0, std::move(value)};
}

using port_bytes::StringItem;
using port_bytes::U32;

class ExporterTest : public ::testing::Test {
 protected:
  // Widens the file name byte by byte, which is right for ASCII names only.
  std::u16string Export(const std::u16string& key, const std::string& file) {
    return exportToFile(key, std::u16string(file.begin(), file.end()), out_);
  }

  TestMetabase fake_;
  CapturingConsole out_;
  TempDir dir_;
};

TEST_F(ExporterTest, SeventySixByteExample) {
  fake_.SetDataDirect(u"/A/B", Value(7, "\x01\x02\x03\x04"));
  fake_.AddKeyDirect(u"/A/B/1");
  const std::string file = dir_.File("x.dat");
  EXPECT_EQ(Export(u"/A/B", file), u"");
  const std::string expected = StringItem(0, u"/A/B") + U32(1) + U32(7) +
                               U32(1) + U32(2) + U32(BINARY_METADATA) + U32(4) +
                               U32(0) + U32(0) + "\x01\x02\x03\x04" +
                               StringItem(2, u"1") + StringItem(0, u"/A/B/1");
  // The record is eight 4-byte numbers and 4 bytes of data, 36 in all; the three string items make
  // up the other 40.
  ASSERT_EQ(expected.size(), 76u);
  EXPECT_EQ(ReadFileOrDie(file), expected);
  EXPECT_EQ(out_.text(), u"/A/B/1\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // A newly created target is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The target is the only entry, so no temporary file stays behind.
  EXPECT_EQ(ListDir(dir_.path()), "x.dat");
  EXPECT_EQ(fake_.open_connections(), 0);
}

TEST_F(ExporterTest, ExportRoadOfTwoItemsAndTwoSubkeys) {
  fake_.SetDataDirect(u"/A/B", Value(1, "one"));
  fake_.SetDataDirect(u"/A/B", Value(2, ""));  // zero length: header only
  fake_.AddKeyDirect(u"/A/B/1");
  fake_.AddKeyDirect(u"/A/B/2");
  const std::string file = dir_.File("x.dat");
  EXPECT_EQ(Export(u"/A/B", file), u"");
  auto record = [](std::uint32_t id, const std::string& v) {
    return U32(1) + U32(id) + U32(1) + U32(2) + U32(BINARY_METADATA) +
           U32(static_cast<std::uint32_t>(v.size())) + U32(0) + U32(0) + v;
  };
  // Both subkey names come before the key path of either subkey: the walk finishes the names of a
  // level before it goes down into the first of them.
  EXPECT_EQ(ReadFileOrDie(file),
            StringItem(0, u"/A/B") + record(1, "one") + record(2, "") +
                StringItem(2, u"1") + StringItem(2, u"2") +
                StringItem(0, u"/A/B/1") + StringItem(0, u"/A/B/2"));
  EXPECT_EQ(out_.text(), u"/A/B/1\n/A/B/2\n");
}

TEST_F(ExporterTest, FailedExportLeavesTheTargetUntouched) {
  const std::string file = dir_.File("keep.dat");
  WriteFileOrDie(file, "old contents");
  // The connection and the file are opened before the missing key is noticed, by the first
  // EnumData call. The target survives because a failed walk makes close discard the new file.
  EXPECT_EQ(Export(u"/missing", file),
            u"enumData(/missing) failed (EnumData(/missing,0) failed (The "
            u"specified path is not found.))");
  EXPECT_EQ(ReadFileOrDie(file), "old contents");
  EXPECT_EQ(ListDir(dir_.path()), "keep.dat");
}

TEST_F(ExporterTest, InitFailures) {
  struct Case {
    const char* what;
    std::string file;
    std::function<void()> arrange;
    std::u16string message;
  };
  const std::string nowhere = dir_.File("no/such/folder/x.dat");
  const Case cases[] = {
      {"missing folder", nowhere, [] {},
       u"CMatabase2File::init() failed (Cannot open file " +
           std::u16string(nowhere.begin(), nowhere.end()) + u" for writing)"},
      {"no metabase", dir_.File("x.dat"), [&] { fake_.FailCreation(E_FAIL); },
       u"CMatabase2File::init() failed (Cannot create CLSID_MSAdminBase "
       u"instance)"},
      {"no COM", dir_.File("x.dat"),
       [] { com_testing::FailNextInitialize(E_FAIL); },
       u"CMatabase2File::init() failed (CoInitialize() failed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(Export(u"/A", c.file), c.message);
    // Clears the creation fault so that it cannot carry over into the next case.
    fake_.FailCreation(S_OK);
    // Zero means that a failed init has balanced any CoInitialize it made.
    EXPECT_EQ(com_testing::InitializeCount(), 0);
    EXPECT_EQ(ListDir(dir_.path()), "");
  }
}

// Writes to /dev/full fail for lack of space, so the moment of the failure depends on when the
// buffered bytes are flushed.
TEST_F(ExporterTest, FullDevice) {
  // Small: noticed when the buffer is flushed at the end.
  fake_.SetDataDirect(u"/S", Value(1, "v"));
  EXPECT_EQ(Export(u"/S", "/dev/full"),
            u"CMatabase2File::close() failed (Cannot write to a file)");
  // Larger than the buffer: noticed by the visit whose write flushed it.
  for (std::uint32_t i = 0; i < 20; ++i) {
    fake_.SetDataDirect(u"/L", Value(i, std::string(10000, 'x')));
  }
  const std::u16string r = Export(u"/L", "/dev/full");
  // Compares just the 28 units of the expected prefix, because the item named after it depends on
  // the size of the write buffer.
  EXPECT_EQ(r.substr(0, 28), u"enumData(/L) failed (onData(");
  EXPECT_NE(r.find(u"failed (Cannot write to a file))"), std::u16string::npos);
}

TEST_F(ExporterTest, SubkeyNamesArePrintedEvenWhenTheirWriteFails) {
  // 200 names of 250 units overflow the write buffer while names are
  // written, so one of those writes fails.
  for (int i = 0; i < 200; ++i) {
    // The letter comes from i % 26 and the last digit from i / 26, so the names are distinct: i =
    // 27 gives 249 times b and then 1.
    fake_.AddKeyDirect(u"/K/" + std::u16string(249, u'a' + i % 26) +
                       std::u16string(1, u'0' + i / 26));
  }
  const std::u16string r = Export(u"/K", "/dev/full");
  const std::u16string prefix = u"enumSubkeys(/K) failed (onKey(/K,";
  const std::u16string suffix = u") failed (Cannot write to a file))";
  // The name whose write failed stands between the two fixed parts of the message, so cutting them
  // off recovers it without knowing the buffer size.
  ASSERT_TRUE(r.starts_with(prefix) && r.ends_with(suffix)) << r.size();
  const std::u16string failed_name =
      r.substr(prefix.size(), r.size() - prefix.size() - suffix.size());
  // The name whose write failed was printed, last.
  EXPECT_TRUE(out_.text().ends_with(u"/K/" + failed_name + u"\n"));
  const auto lines = std::count(out_.text().begin(), out_.text().end(), u'\n');
  // The failure must fall in the middle of the names, which also shows that the walk stopped there
  // instead of printing the rest.
  EXPECT_GT(lines, 100);
  EXPECT_LT(lines, 200);
}

TEST_F(ExporterTest, SymbolicLinkTargetIsReplacedThroughTheLink) {
  const std::string real = dir_.File("real.dat");
  WriteFileOrDie(real, "old");
  // Differs from the 0600 of a new file, so the check below can tell that the old mode was carried
  // over.
  chmod(real.c_str(), 0640);
  // The link text is relative and so resolves from the folder the link is in.
  ASSERT_EQ(symlink("real.dat", dir_.File("link.dat").c_str()), 0);
  fake_.AddKeyDirect(u"/A");
  EXPECT_EQ(Export(u"/A", dir_.File("link.dat")), u"");
  EXPECT_EQ(ReadFileOrDie(real), StringItem(0, u"/A"));
  struct stat st;
  // lstat looks at the link itself, while the stat further down follows it or names the real file.
  ASSERT_EQ(lstat(dir_.File("link.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ListDir(dir_.path()), "link.dat real.dat");
}

// A tree described once, from which both the fake's contents and the walk
// an export of it must make are built.
struct Node {
  std::u16string name;
  std::uint32_t items;
  std::vector<Node> children;
};

// Adds the key itself first, so that a node without items exists as well. Item ids start at 1 and
// each value is as long as its id, which keeps the records distinct.
void Arrange(TestMetabase& fake, const Node& node, const std::u16string& path) {
  fake.AddKeyDirect(path);
  for (std::uint32_t i = 0; i < node.items; ++i) {
    fake.SetDataDirect(path, Value(i + 1, std::string(i + 1, 'v')));
  }
  for (const Node& child : node.children) {
    Arrange(fake, child, path + u"/" + child.name);
  }
}

// One enumeration call of the export, and the export's result when that
// call fails with a status whose text is status.
struct ExpectedCall {
  AdminOp op;
  std::u16string path;
  std::uint32_t index;
  std::u16string message;
};

std::u16string N(std::uint32_t i) {
  const std::string s = std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

// The walk of a key as the walker's contract states it: items, then the
// names of the subkeys, then each subkey's own walk, every message wrapped
// once per enclosing key.
void ExpectWalk(const Node& node, const std::u16string& path,
                const std::u16string& status,
                const std::function<std::u16string(std::u16string)>& wrap,
                std::vector<ExpectedCall>* out) {
  // One call more than there are items: the last finds the end of the list, and it can fail like
  // the others.
  for (std::uint32_t i = 0; i <= node.items; ++i) {
    out->push_back({AdminOp::kEnumData, path, i,
                    wrap(u"enumData(" + path + u") failed (EnumData(" + path +
                         u"," + N(i) + u") failed (" + status + u"))")});
  }
  const auto n = static_cast<std::uint32_t>(node.children.size());
  for (std::uint32_t i = 0; i <= n; ++i) {
    out->push_back({AdminOp::kEnumKeys, path, i,
                    wrap(u"enumSubkeys(" + path + u") failed (EnumKeys(" +
                         path + u"," + N(i) + u") failed (" + status + u"))")});
  }
  // The subkeys are enumerated a second time, now with each child's whole walk between two calls.
  // A failure here reads EnumKey(path,i), without the enumSubkeys wrapper of the first pass.
  for (std::uint32_t i = 0; i <= n; ++i) {
    out->push_back({AdminOp::kEnumKeys, path, i,
                    wrap(u"EnumKey(" + path + u"," + N(i) + u") failed (" +
                         status + u")")});
    // The last call finds the end of the list and has no child to go into.
    if (i == n) break;
    const std::u16string child = path + u"/" + node.children[i].name;
    ExpectWalk(
        node.children[i], child, status,
        [&](std::u16string inner) {
          // The child's text is wrapped first and the result handed to the enclosing wrap, so the
          // outermost key comes first: a failure in /T/a/x reads onKey(/T/a) failed (onKey(/T/a/x)
          // failed (...)).
          return wrap(u"onKey(" + child + u") failed (" + inner + u"))");
        },
        out);
  }
}

// On every engine: the Admin Base calls are the same, and so is what a
// failed one leaves behind.
class ExporterFaultTest : public ::testing::TestWithParam<TestEngine> {};

TEST_P(ExporterFaultTest, EveryFailedCallGivesItsMessageAndKeepsTheTarget) {
  // Gives 21 calls, 7 of EnumData and 14 of EnumKeys: 9 for /T, 6 for /T/a, and 3 each for /T/a/x
  // and /T/b.
  const Node tree = {u"T", 2, {{u"a", 1, {{u"x", 0, {}}}}, {u"b", 0, {}}}};
  const HRESULT statuses[] = {StatusFromError(ERROR_ACCESS_DENIED),
                              static_cast<HRESULT>(0x80041234)};
  TempDir dir;
  const std::string file = dir.File("keep.dat");
  const std::u16string file16(file.begin(), file.end());
  for (HRESULT status : statuses) {
    std::vector<ExpectedCall> expected;
    // The root has no enclosing key, so its messages stay as they are.
    ExpectWalk(
        tree, u"/T", statusText(status), [](std::u16string m) { return m; },
        &expected);
    {
      // The model is the walk the export really makes.
      TestMetabase fake(GetParam());
      if (!fake.unavailable().empty()) GTEST_SKIP() << fake.unavailable();
      Arrange(fake, tree, u"/T");
      CapturingConsole out;
      ASSERT_EQ(exportToFile(u"/T", file16, out), u"");
      std::vector<ExpectedCall> made;
      for (const AdminCall& call : fake.calls()) {
        // Releases are left out because the model lists enumeration calls only.
        if (call.op != AdminOp::kRelease) {
          made.push_back({call.op, call.path, call.arg, u""});
        }
      }
      ASSERT_EQ(made.size(), expected.size());
      for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i].op, expected[i].op) << i;
        EXPECT_EQ(made[i].path, expected[i].path) << i;
        EXPECT_EQ(made[i].index, expected[i].index) << i;
      }
    }
    // FailCall is given the operation and its ordinal among calls of that kind, so a count is kept
    // per operation: the fourth expected call, an EnumKeys after three EnumData, is number 1 of
    // its own.
    std::map<AdminOp, int> nth;
    for (const ExpectedCall& call : expected) {
      SCOPED_TRACE(std::string(AdminOpName(call.op)) + " " +
                   Utf16ToUtf8(call.path) + " " + std::to_string(call.index));
      WriteFileOrDie(file, "old contents");
      // A new metabase for each round starts without the fault of the round before.
      TestMetabase fake(GetParam());
      Arrange(fake, tree, u"/T");
      fake.FailCall(call.op, ++nth[call.op], status);
      CapturingConsole out;
      EXPECT_EQ(exportToFile(u"/T", file16, out), call.message);
      EXPECT_EQ(ReadFileOrDie(file), "old contents");
      EXPECT_EQ(ListDir(dir.path()), "keep.dat");
      EXPECT_EQ(fake.open_connections(), 0);
      EXPECT_EQ(com_testing::InitializeCount(), 0);
    }
  }
}

// Names each instance after its engine, so that a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Engines, ExporterFaultTest,
                         ::testing::ValuesIn(kTestEngines),
                         [](const auto& info) {
                           return std::string(TestEngineName(info.param));
                         });

}  // namespace
}  // namespace mb
