/*
 * Runs whole imports: port files are built from bytes, written to a temporary folder and passed to
 * importFromFile, and then the returned text, the printed key paths and the tree left in the store
 * are compared with the expected ones. The newest living TestMetabase receives the calls, so tests
 * that loop over cases make a fresh one for each case over the fixture's. The counts of open
 * connections and of COM initializations check that an import gives back what it took, also when
 * it fails.
 */
#include "port/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metabase/status.h"
#include "platform/utf.h"
#include "port/exporter.h"
#include "store/testing/test_metabase.h"
#include "tests/port_bytes.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

using port_bytes::U32;
std::string Path(const std::u16string& p) { return port_bytes::KeyPath(p); }
std::string Name(const std::u16string& n) { return port_bytes::SubkeyName(n); }
// dataType is left unset here, and the dumps below show the helper's default for it, type=3. They
// print the value in hex, so "x" appears as 78.
std::string Record(std::uint32_t id, const std::string& value,
                   std::uint32_t attributes = 0) {
  return port_bytes::RecordItem({.identifier = id,
                                 .attributes = attributes,
                                 .dataTag = 5,
                                 .pointer = 0xDEADBEEF},
                                value);
}

class ImporterTest : public ::testing::Test {
 protected:
  std::u16string Import(const std::u16string& key, const std::string& bytes) {
    const std::string file = dir_.File("in.dat");
    WriteFileOrDie(file, bytes);
    return importFromFile(key, std::u16string(file.begin(), file.end()), out_);
  }

  TestMetabase fake_;
  CapturingConsole out_;
  TempDir dir_;
};

// The file's first key path equals the import's key, so each path maps to itself. /A/B exists
// beforehand and its AddKey is no failure. The Name items create 1 and 2; the later key paths only
// move the current key and print a line.
TEST_F(ImporterTest, ImportRoadOfTheOverview) {
  fake_.AddKeyDirect(u"/A/B");
  const std::string file = Path(u"/A/B") + Record(1, "one") + Record(2, "") +
                           Name(u"1") + Name(u"2") + Path(u"/A/B/1") +
                           Path(u"/A/B/2");
  EXPECT_EQ(Import(u"/A/B", file), u"");
  EXPECT_EQ(out_.text(), u"/A/B\n/A/B/1\n/A/B/2\n");
  EXPECT_EQ(fake_.Dump(),
            "/\n"
            "  A\n"
            "    B\n"
            "      #1 attr=0 user=0 type=3 tag=5 6f6e65\n"
            "      #2 attr=0 user=0 type=3 tag=5 \n"
            "      1\n"
            "      2\n");
  EXPECT_EQ(fake_.open_connections(), 0);
  EXPECT_EQ(com_testing::InitializeCount(), 0);
}

// Each case imports under /E into an empty store. Where a tree holds more than the root beside an
// error text, the items before the failure were applied and committed.
TEST_F(ImporterTest, EdgeCases) {
  const std::u16string kDenied = statusText(ERROR_ACCESS_DENIED);
  struct Case {
    const char* what;
    std::string file;
    std::u16string result;
    std::u16string printed;
    std::string tree;
  };
  // In the case that goes on, /Keep is refused first and /Keep/x after it, so the later message is
  // the one returned; /E/s is inside again and takes its record. For the record cut short, the
  // code and header fill 32 bytes, so 33 bytes keep one of the four value bytes. The subkey name
  // cut to 7 bytes keeps three after its 4-byte code. A repeated subkey gives no message, because
  // AddAdded turns an existing key into S_OK.
  const Case cases[] = {
      {"empty file", "", u"", u"", "/\n"},
      // An import writes only at its key and below it: never before the
      // first key path, never under a key path outside the file's first.
      {"record before any key path", Record(1, "x"),
       u"Cannot save metadata record to the metabase (" + kDenied + u")", u"",
       "/\n"},
      {"subkey name before any key path", Name(u"n"),
       u"Cannot create metabase key /n (" + kDenied + u")", u"", "/\n"},
      {"key path outside the first: refused, and the import goes on",
       Path(u"/E") + Name(u"s") + Path(u"/Keep") + Name(u"x") + Path(u"/E/s") +
           Record(1, "x"),
       u"Cannot create metabase key /Keep/x (" + kDenied + u")",
       u"/E\n/Keep\n/E/s\n",
       "/\n  E\n    s\n      #1 attr=0 user=0 type=3 tag=5 78\n"},
      {"its records refused with it",
       Path(u"/E") + Path(u"/Keep") + Record(1, "x") + Path(u"/E"),
       u"Cannot save metadata record to the metabase (" + kDenied + u")",
       u"/E\n/Keep\n", "/\n  E\n"},
      {"a sibling of the first key path is outside too",
       Path(u"/E") + Path(u"/Ex") + Record(1, "x"),
       u"Cannot save metadata record to the metabase (" + kDenied + u")",
       u"/E\n/Ex\n", "/\n  E\n"},
      {"existing subkey passed over", Path(u"/E") + Name(u"s") + Name(u"s"),
       u"", u"/E\n", "/\n  E\n    s\n"},
      {"invalid code after valid items", Path(u"/E") + Name(u"s") + U32(3),
       u"Invalid code found in the file", u"/E\n", "/\n  E\n    s\n"},
      {"trailing 3 bytes", Path(u"/E") + "\x01\x00\x00", u"", u"/E\n",
       "/\n  E\n"},
      {"key path cut short", Path(u"/E") + U32(0) + "/",
       u"Cannot read key path from the file", u"/E\n", "/\n  E\n"},
      {"record cut short", Path(u"/E") + Record(1, "abcd").substr(0, 33),
       u"Cannot read a metadata record from the file", u"/E\n", "/\n  E\n"},
      {"subkey name cut short", Path(u"/E") + Name(u"ab").substr(0, 7),
       u"Cannot read subKeyName from the file", u"/E\n", "/\n  E\n"},
      {"record into a missing key",
       Path(u"/E") + Path(u"/E/Z") + Record(1, "x"),
       u"Cannot save metadata record to the metabase (The specified path is "
       u"not found.)",
       u"/E\n/E/Z\n", "/\n  E\n"},
      {"a name too long does not stop the import",
       Path(u"/E") + Name(std::u16string(256, u'n')) + Name(u"ok"),
       u"Cannot create metabase key /E/" + std::u16string(256, u'n') +
           u" (The specified name is invalid.)",
       u"/E\n", "/\n  E\n    ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made inside the loop so that each case starts from an empty tree; while it lives, it
    // receives the import's calls instead of fake_.
    TestMetabase fake;
    CapturingConsole out;
    const std::string file = dir_.File("case.dat");
    WriteFileOrDie(file, c.file);
    EXPECT_EQ(
        importFromFile(u"/E", std::u16string(file.begin(), file.end()), out),
        c.result);
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(fake.Dump(), c.tree);
    EXPECT_EQ(fake.open_connections(), 0);
  }
}

// /src becomes the root and maps to /dst/new, and /src/a becomes /dst/new/a. /other and /srcx are
// both refused without ending the import, so the result names /srcx, the last one. Both are still
// printed, with their paths unchanged.
TEST_F(ImporterTest, DestinationIsTheKeyOperand) {
  const std::string file = Path(u"/src") + Record(1, "r") + Name(u"a") +
                           Path(u"/src/a") + Record(2, "a") + Path(u"/other") +
                           Path(u"/srcx");
  // Paths outside the file's first key path (/srcx is not below /src)
  // are refused, and nothing is written there.
  EXPECT_EQ(Import(u"/dst/new", file), u"Cannot create metabase key /srcx (" +
                                           statusText(ERROR_ACCESS_DENIED) +
                                           u")");
  EXPECT_EQ(out_.text(), u"/dst/new\n/dst/new/a\n/other\n/srcx\n");
  EXPECT_EQ(fake_.Dump(),
            "/\n"
            "  dst\n"
            "    new\n"
            "      #1 attr=0 user=0 type=3 tag=5 72\n"
            "      a\n"
            "        #2 attr=0 user=0 type=3 tag=5 61\n");
}

TEST_F(ImporterTest, TruncatedAtEveryByteNeverCrashes) {
  const std::string whole = Path(u"/A") + Record(1, "abcdef") + Name(u"b") +
                            Path(u"/A/b") + Record(2, "");
  // A cut between two items looks like a shorter complete file, so the empty text is allowed. The
  // invalid code message is not in the set: a code cut in two must not be taken for an unknown
  // one. Neither are metabase failures, since each key is made before its records come.
  const std::set<std::u16string> allowed = {
      u"",
      u"Cannot read key path from the file",
      u"Cannot read a metadata record from the file",
      u"Cannot read subKeyName from the file",
  };
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    TestMetabase fake;
    CapturingConsole out;
    const std::string file = dir_.File("cut.dat");
    WriteFileOrDie(file, whole.substr(0, cut));
    const std::u16string r =
        importFromFile(u"/A", std::u16string(file.begin(), file.end()), out);
    EXPECT_TRUE(allowed.count(r)) << std::string(r.begin(), r.end());
    EXPECT_EQ(fake.open_connections(), 0);
  }
}

TEST_F(ImporterTest, HugeDataLengthIsRefusedWithoutAllocating) {
  // 40 bytes: code, header claiming 4 GiB - 1, and 8 bytes of data.
  std::string file = U32(1) + U32(1) + U32(0) + U32(0) + U32(3) +
                     U32(0xFFFFFFFF) + U32(0) + U32(0) + "12345678";
  ASSERT_EQ(file.size(), 40u);
  EXPECT_EQ(Import(u"/A", file),
            u"Cannot read a metadata record from the file");
}

// Each case imports the same missing file, so the last one needs nothing arranged. The other
// messages also prove the order in init: had the file been opened first, its message would have
// come back instead.
TEST_F(ImporterTest, InitFailuresUndoWhatCameBefore) {
  const std::string missing = dir_.File("missing.dat");
  const std::u16string missing16(missing.begin(), missing.end());
  struct Case {
    const char* what;
    std::function<void(TestMetabase&)> arrange;
    std::u16string message;
  };
  const Case cases[] = {
      {"COM", [](TestMetabase&) { com_testing::FailNextInitialize(E_FAIL); },
       u"CFile2Metabase::init() failed (CoInitialize() failed)"},
      {"instance", [](TestMetabase& f) { f.FailCreation(E_FAIL); },
       u"CFile2Metabase::init() failed (Cannot create CLSID_MSAdminBase "
       u"instance)"},
      {"root handle",
       [](TestMetabase& f) {
         f.FailCall(AdminOp::kOpenKey, 1, StatusFromError(ERROR_PATH_BUSY));
       },
       u"CFile2Metabase::init() failed (Cannot open metabase root handle "
       u"for writing)"},
      {"file", [](TestMetabase&) {},
       u"CFile2Metabase::init() failed (Cannot open file " + missing16 +
           u" for reading)"},
  };
  // A folder is no port file, not even an empty one.
  const std::u16string folder(dir_.path().begin(), dir_.path().end());
  CapturingConsole console;
  EXPECT_EQ(importFromFile(u"/A", folder, console),
            u"CFile2Metabase::init() failed (Cannot open file " + folder +
                u" for reading)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestMetabase fake;
    c.arrange(fake);
    CapturingConsole out;
    EXPECT_EQ(importFromFile(u"/A", missing16, out), c.message);
    EXPECT_EQ(fake.open_connections(), 0);
    EXPECT_EQ(com_testing::InitializeCount(), 0);
    // A failed init must end the import before anything is written, so no AddKey may appear among
    // the calls.
    for (const AdminCall& call : fake.calls()) {
      EXPECT_NE(call.op, AdminOp::kAddKey);
    }
  }
}

TEST_F(ImporterTest, FailedCommitIsReported) {
  // The import closes one key only, the root handle in close(), so failing the first CloseKey
  // fails the commit. importData returned the empty text, which lets the message from close()
  // through.
  fake_.FailCall(AdminOp::kCloseKey, 1,
                 StatusFromError(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(Import(u"/A", Path(u"/A")),
            u"CFile2Metabase::close() failed (Not enough storage is "
            u"available to process this command.)");
}

TEST_F(ImporterTest, RoundTripGivesTheSameBytes) {
  Item item;
  item.identifier = 9;
  item.attributes = METADATA_SECURE;
  item.dataType = STRING_METADATA;
  // The explicit length of 6 is needed because the text holds zero bytes: without it the string
  // would end after "p".
  item.value = std::string("p\0w\0\0\0", 6);
  fake_.SetDataDirect(u"/R", item);
  // This name lies outside the Basic Multilingual Plane, so it takes two UTF-16 units, which must
  // both survive the export and the import.
  fake_.AddKeyDirect(u"/R/\U0001F600/deeper");
  fake_.AddKeyDirect(u"/R/b");
  const std::string first = dir_.File("first.dat");
  ASSERT_EQ(
      exportToFile(u"/R", std::u16string(first.begin(), first.end()), out_),
      u"");
  const std::string tree = fake_.Dump();

  TestMetabase other;  // registered over the first one while it lives
  ASSERT_EQ(
      importFromFile(u"/R", std::u16string(first.begin(), first.end()), out_),
      u"");
  EXPECT_EQ(other.Dump(), tree);
  const std::string second = dir_.File("second.dat");
  // This export reads other, the store the import filled. Equal bytes therefore cover the
  // attributes, the value and the key names, and also the order in which items are written.
  ASSERT_EQ(
      exportToFile(u"/R", std::u16string(second.begin(), second.end()), out_),
      u"");
  EXPECT_EQ(ReadFileOrDie(second), ReadFileOrDie(first));
}

// On every engine: the Admin Base calls are the same, and so is what a
// failed one leaves behind.
class ImporterFaultTest : public ::testing::TestWithParam<TestEngine> {};

// The table serves twice: first as the list of calls a successful import must make, then as the
// calls to fail one at a time, each with its message and the tree that remains.
TEST_P(ImporterFaultTest, EveryFailedCallGivesItsMessage) {
  // /T with one item and subkeys B (one item) and C, imported under /Dest.
  const std::string file = Path(u"/T") + Record(1, "v") + Name(u"B") +
                           Name(u"C") + Path(u"/T/B") + Record(2, "w") +
                           Path(u"/T/C");
  const std::string dest = "/\n  Dest\n";
  const std::string item1 = "    #1 attr=0 user=0 type=3 tag=5 76\n";
  const std::string item2 = "      #2 attr=0 user=0 type=3 tag=5 77\n";
  const std::u16string not_found = statusText(ERROR_PATH_NOT_FOUND);
  struct Case {
    AdminOp op;
    std::u16string path;
    // What the import returns, with $ for the injected status's text.
    std::u16string message;
    std::string tree;  // the store afterwards
  };
  // When AddKey fails for /Dest/B, the import goes on: C is still made, then the record for B
  // finds no key and its message replaces the earlier one. The failure for /Dest/C keeps its own
  // message, since no record follows that path. A failed SetData ends the loop at once, so after
  // the one for /Dest neither B nor C exists.
  const Case cases[] = {
      {AdminOp::kOpenKey, u"",
       u"CFile2Metabase::init() failed (Cannot open metabase root handle for "
       u"writing)",
       "/\n"},
      // The operand key is missing, so its record cannot be stored.
      {AdminOp::kAddKey, u"/Dest",
       u"Cannot save metadata record to the metabase (" + not_found + u")",
       "/\n"},
      {AdminOp::kSetData, u"/Dest",
       u"Cannot save metadata record to the metabase ($)", dest},
      {AdminOp::kAddKey, u"/Dest/B",
       u"Cannot save metadata record to the metabase (" + not_found + u")",
       dest + item1 + "    C\n"},
      // A key without items that cannot be made does not stop the import.
      {AdminOp::kAddKey, u"/Dest/C", u"Cannot create metabase key /Dest/C ($)",
       dest + item1 + "    B\n" + item2},
      {AdminOp::kSetData, u"/Dest/B",
       u"Cannot save metadata record to the metabase ($)",
       dest + item1 + "    B\n    C\n"},
      // Nothing is committed.
      {AdminOp::kCloseKey, u"", u"CFile2Metabase::close() failed ($)", "/\n"},
  };
  TempDir dir;
  const std::string path = dir.File("in.dat");
  WriteFileOrDie(path, file);
  const std::u16string path16(path.begin(), path.end());
  {
    // The table lists every call the import makes, in order.
    TestMetabase fake(GetParam());
    // GTEST_SKIP returns from the whole test, so the failure cases below do not run either on an
    // engine that is unavailable.
    if (!fake.unavailable().empty()) GTEST_SKIP() << fake.unavailable();
    CapturingConsole out;
    ASSERT_EQ(importFromFile(u"/Dest", path16, out), u"");
    std::vector<std::pair<AdminOp, std::u16string>> made;
    for (const AdminCall& call : fake.calls()) {
      if (call.op != AdminOp::kRelease) made.emplace_back(call.op, call.path);
    }
    std::vector<std::pair<AdminOp, std::u16string>> listed;
    for (const Case& c : cases) listed.emplace_back(c.op, c.path);
    // The order matters beyond this check: the loop below finds the call to fail by counting the
    // table's rows with the same operation.
    ASSERT_EQ(made, listed);
  }
  const HRESULT statuses[] = {StatusFromError(ERROR_INVALID_PARAMETER),
                              static_cast<HRESULT>(0x80041234)};
  for (HRESULT status : statuses) {
    std::map<AdminOp, int> nth;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(AdminOpName(c.op)) + " " + Utf16ToUtf8(c.path) +
                   " " + std::to_string(status));
      TestMetabase fake(GetParam());
      // Counts the rows of each operation so far: the third kAddKey row gives 3, which hits the
      // call for /Dest/C. The counts start again for each status, as every row gets a new fake.
      fake.FailCall(c.op, ++nth[c.op], status);
      CapturingConsole out;
      std::u16string message = c.message;
      // Rows without $ expect the status of a later call, which failed because the injected
      // failure left its key unmade.
      if (size_t at = message.find(u'$'); at != std::u16string::npos) {
        message.replace(at, 1, statusText(status));
      }
      EXPECT_EQ(importFromFile(u"/Dest", path16, out), message);
      EXPECT_EQ(fake.Dump(), c.tree);
      EXPECT_EQ(fake.open_connections(), 0);
      EXPECT_EQ(com_testing::InitializeCount(), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ImporterFaultTest,
                         ::testing::ValuesIn(kTestEngines),
                         [](const auto& info) {
                           // gtest needs a different name for each engine here, made of letters,
                           // digits and underscores only.
                           return std::string(TestEngineName(info.param));
                         });

}  // namespace
}  // namespace mb
