/*
 * Tests what PlanImport reports for a port file against a fake metabase, and that RestoreSubtree
 * then does the work the plan announced. Each test fills the store directly, builds a file from
 * the byte helpers, and compares the plan's lines, its summary or the store's dump. Planning only
 * reads, so one test can plan several files in a row against the same store. Restores write
 * through an opened handle, and their writes stay only once that handle is closed. The fake is
 * never passed in, since ConnectToMetabase takes no store: it has to exist before a test connects.
 */
#include "tools/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metabase/connection.h"
#include "metabase/status.h"
#include "store/testing/test_metabase.h"
#include "tests/port_bytes.h"
#include "tests/temp_dir.h"
#include "tools/restore.h"

namespace mb {
namespace {

using port_bytes::KeyPath;
using port_bytes::RecordItem;
using port_bytes::SubkeyName;

// Builds an item of data type 3, which the plan prints as "binary" with its value in hex, so
// expected lines can be worked out by hand: "old" is 6f6c64. The user type keeps Item's default,
// shown as user-type=0.
Item Binary(std::uint32_t id, std::string value, std::uint32_t attributes = 0) {
  Item item;
  item.identifier = id;
  item.attributes = attributes;
  item.dataType = 3;
  item.value = std::move(value);
  return item;
}

// Leaves the data type to RecordItem's default. The tests need that to agree with Binary: a
// restored record is expected to dump as type=3.
std::string Record(std::uint32_t id, const std::string& value,
                   std::uint32_t attributes = 0) {
  return RecordItem({.identifier = id, .attributes = attributes}, value);
}

// Runs a plan from raw file bytes to finished lines, using a connection of its own for each run,
// so that a test only states the store, the file and the expected text.
class PlanTest : public ::testing::Test {
 protected:
  // The plan's lines, its summary last, for the bytes as a file.
  std::vector<std::string> Plan(const std::string& bytes, bool replace = false,
                                const std::u16string& key = u"/Dest") {
    WriteFileOrDie(dir_.File("in.dat"), bytes);
    PortFileReader file;
    EXPECT_TRUE(file.Open(dir_.File("in.dat")));
    IMSAdminBase* base = nullptr;
    EXPECT_EQ(ConnectToMetabase(&base), u"");
    std::vector<std::string> lines;
    // Plans from handle 0, the root, so key is an absolute path. counts_ is assigned afresh on
    // each call, so a test reads the counts of its latest run only.
    counts_ = PlanImport(base, 0, key, file, {.replace = replace},
                         [&](const std::string& l) { lines.push_back(l); });
    DisconnectFromMetabase(&base);
    lines.push_back(PlanSummary(counts_));
    return lines;
  }

  TestMetabase fake_;
  TempDir dir_;
  PlanCounts counts_;
};

TEST_F(PlanTest, ChangesInTheImportsOrderAndNothingWritten) {
  fake_.SetDataDirect(u"/Dest", Binary(1, "old"));
  fake_.SetDataDirect(u"/Dest", Binary(2, "same"));
  // Attribute 4 makes #3 secure, so its change is reported but both values show as (hidden).
  fake_.SetDataDirect(u"/Dest", Binary(3, "a", 4));
  fake_.SetDataDirect(u"/Dest/gone", Binary(4, "x"));
  const std::string before = fake_.Dump();
  // /Src is the file's first key path and stands for /Dest, so /Src/k becomes /Dest/k. Against the
  // store #1 and #3 differ, #2 is equal and #5 is absent: 2 changed, 1 unchanged, 1 added.
  const std::string file = KeyPath(u"/Src") + Record(1, "new") +
                           Record(2, "same") + Record(3, "b", 4) +
                           Record(5, "", 1) + SubkeyName(u"k") +
                           KeyPath(u"/Src/k");
  // An equal item gets no line and appears only in the summary. /Dest/gone is not in the file, and
  // without replace the plan does not mention it.
  EXPECT_EQ(Plan(file), (std::vector<std::string>{
                            "~ item /Dest #1: value 6f6c64 -> 6e6577",
                            "~ item /Dest #3: value (hidden) -> (hidden)",
                            "+ item /Dest #5 binary attributes=1 user-type=0 "
                            "(empty)",
                            "+ key /Dest/k",
                            "1 key created, 0 deleted; 1 item added, 2 "
                            "changed, 0 deleted, 1 unchanged",
                        }));
  // With replace, a key the file lacks is deleted, and its items are listed and counted as well:
  // /Dest/gone gives 1 key and 1 item deleted. These lines come after the file's own changes.
  EXPECT_EQ(Plan(file, true),
            (std::vector<std::string>{
                "~ item /Dest #1: value 6f6c64 -> 6e6577",
                "~ item /Dest #3: value (hidden) -> (hidden)",
                "+ item /Dest #5 binary attributes=1 user-type=0 (empty)",
                "+ key /Dest/k",
                "- key /Dest/gone",
                "- item /Dest/gone #4 binary attributes=0 user-type=0 78",
                "1 key created, 1 deleted; 1 item added, 2 changed, 1 "
                "deleted, 1 unchanged",
            }));
  EXPECT_EQ(fake_.Dump(), before);
  // An equal dump would not show a write that was undone or had no effect, so the recorded calls
  // are checked too. A new kind of reading call in the planner has to be added here.
  for (const AdminCall& call : fake_.calls()) {
    EXPECT_TRUE(call.op == AdminOp::kEnumData || call.op == AdminOp::kGetData ||
                call.op == AdminOp::kEnumKeys || call.op == AdminOp::kRelease)
        << AdminOpName(call.op);
  }
}

// The store's items are read as the file names them, one at a time: the
// plan is the same whatever the order of the file's items.
TEST_F(PlanTest, ItemsAreMatchedWhateverTheirOrder) {
  // Ids 1 to 4 get the values a to d. In the records below only #2 differs, b (62) against B (42),
  // and #9 is not in the store.
  for (std::uint32_t id : {1, 2, 3, 4}) {
    fake_.SetDataDirect(u"/Dest", Binary(id, std::string(1, 'a' + id - 1)));
  }
  const std::string one = Record(1, "a"), two = Record(2, "B"),
                    three = Record(3, "c"), four = Record(4, "d"),
                    nine = Record(9, "z");
  const std::string changed = "~ item /Dest #2: value 62 -> 42";
  const std::string added =
      "+ item /Dest #9 binary attributes=0 user-type=0 7a";
  // The lines follow the order of the file's records, not of the identifiers. No case replaces, so
  // items left out of the file are not deletions: with only #4 and #1 present the summary says 2
  // unchanged, 0 deleted.
  const struct {
    const char* what;
    std::string items;
    std::vector<std::string> lines;
  } cases[] = {
      {"the store's order",
       one + two + three + four,
       {changed,
        "0 keys created, 0 deleted; 0 items added, 1 changed, 0 "
        "deleted, 3 unchanged"}},
      {"reversed",
       four + three + two + one,
       {changed,
        "0 keys created, 0 deleted; 0 items added, 1 changed, 0 "
        "deleted, 3 unchanged"}},
      {"one left out",
       one + three + four,
       {"0 keys created, 0 deleted; 0 items added, 0 changed, 0 deleted, 3 "
        "unchanged"}},
      {"two left out, the rest swapped",
       four + one,
       {"0 keys created, 0 deleted; 0 items added, 0 changed, 0 deleted, 2 "
        "unchanged"}},
      {"a new one among them",
       one + nine + two + three + four,
       {added, changed,
        "0 keys created, 0 deleted; 1 item added, 1 changed, 0 deleted, 3 "
        "unchanged"}},
      {"each twice",
       one + two + one + two + nine + nine,
       {changed, changed, added, added,
        "0 keys created, 0 deleted; 2 items added, 2 changed, 0 deleted, 2 "
        "unchanged"}},
  };
  // All cases share one store, which works because planning writes nothing. It is also why
  // repeated records count again: in the last case #9 is absent from the store both times and is
  // added twice, and #1 is unchanged twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Plan(KeyPath(u"/Src") + c.items), c.lines);
  }
}

// A refused item record ends the plan, while a refused subkey is reported and the records after it
// are still planned. Either way the case must give exactly one error.
TEST_F(PlanTest, RefusedItemsAndDamageAreErrors) {
  fake_.SetDataDirect(u"/Dest", Binary(1, "s", 4));
  std::u16string chain;
  // Makes a path of 128 keys. Without its leading slash it is 255 characters long, so the case
  // below fails for its depth and not with the invalid name error that 256 characters give.
  for (int i = 0; i < 128; ++i) chain += u"/d";
  struct Case {
    const char* what;
    std::string file;
    // The whole expected line, including its "! " marker.
    std::string error;
    bool later_planned;  // whether the import goes on to record #3
  };
  // In the second case #5 is not in the store at all, so the plan has to remember that the file
  // itself made it secure. The oversized value is 1048577 bytes, one more than 1 MiB. /Src/missing
  // has no subkey name announcing it, and a key path below the first does not create its key, so
  // the record after it fails.
  const Case cases[] = {
      {"secure item replaced by one that is not",
       KeyPath(u"/Src") + Record(1, "p") + Record(2, "after"),
       "! item /Dest #1: Cannot set data to be not secure when a secure "
       "value exists",
       false},
      {"secure item the file set replaced by one that is not",
       KeyPath(u"/Src") + Record(5, "s", 4) + Record(5, "p") +
           Record(3, "after"),
       "! item /Dest #5: Cannot set data to be not secure when a secure "
       "value exists",
       false},
      {"value over the store's maximum",
       KeyPath(u"/Src") + Record(2, std::string((1 << 20) + 1, 'v')) +
           Record(3, "after"),
       "! item /Dest #2: The parameter is incorrect.", false},
      {"record into a key that is not there",
       KeyPath(u"/Src") + KeyPath(u"/Src/missing") + Record(2, "v") +
           Record(3, "after"),
       "! item /Dest/missing #2: The specified path is not found.", false},
      {"name too long: the import goes on",
       KeyPath(u"/Src") + SubkeyName(std::u16string(256, u'n')) +
           Record(3, "after"),
       "! key /Dest/" + std::string(256, 'n') +
           ": The specified name is invalid.",
       true},
      {"deeper than the store allows: the import goes on",
       KeyPath(u"/Src") + SubkeyName(chain.substr(1)) + Record(3, "after"),
       "! key /Dest" + std::string(chain.begin(), chain.end()) +
           ": The parameter is incorrect.",
       true},
      {"damaged file",
       KeyPath(u"/Src") + Record(3, "after") + port_bytes::U32(9),
       "! error at byte 51: invalid code 9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> lines = Plan(c.file);
    // The error line and the summary are the least a case can give.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(counts_.errors, 1u);
    // first_error holds the text without the two characters of the "! " marker.
    EXPECT_EQ(counts_.first_error, c.error.substr(2));
    bool found = false;
    for (const std::string& l : lines) found |= l == c.error;
    EXPECT_TRUE(found);
    bool planned = false;
    // In the damaged file #3 stands before the bad code, so its line is expected even though the
    // file breaks after it.
    for (const std::string& l : lines) {
      planned |= l.find("#3") != std::string::npos;
    }
    EXPECT_EQ(planned, c.later_planned);
  }
}

// An import writes only at its key and below it: the plan shows what it
// refuses before any key path and under key paths outside the file's first.
TEST_F(PlanTest, WritesOutsideTheDestinationAreErrors) {
  const std::string denied =
      "Access is denied. Either the open handle does not have read or write "
      "permission as needed, or the user does not have sufficient "
      "permissions to perform the operation.";
  // A record ahead of any key path falls on the root, which is not below /Dest.
  EXPECT_EQ(Plan(Record(7, "r")),
            (std::vector<std::string>{
                "! item / #7: " + denied,
                "0 keys created, 0 deleted; 0 items added, 0 changed, 0 "
                "deleted, 0 unchanged; 1 error"}));
  // /Dest does not exist yet in this test, so the first key path creates it. /Keep is outside that
  // path and keeps its own name. It and its subkey x are refused and counted separately, and
  // planning picks up again at /Src/k.
  EXPECT_EQ(
      Plan(KeyPath(u"/Src") + SubkeyName(u"k") + KeyPath(u"/Keep") +
           SubkeyName(u"x") + KeyPath(u"/Src/k") + Record(1, "v")),
      (std::vector<std::string>{
          "+ key /Dest", "+ key /Dest/k",
          "! key /Keep: " + denied + " (outside the file's first key path)",
          "! key /Keep/x: " + denied + " (outside the file's first key path)",
          "+ item /Dest/k #1 binary attributes=0 user-type=0 76",
          "2 keys created, 0 deleted; 1 item added, 0 changed, 0 deleted, 0 "
          "unchanged; 2 errors"}));
  // The item under the refused key is an error of its own, which makes 2.
  EXPECT_EQ(
      Plan(KeyPath(u"/Src") + KeyPath(u"/Keep") + Record(1, "v")),
      (std::vector<std::string>{
          "+ key /Dest",
          "! key /Keep: " + denied + " (outside the file's first key path)",
          "! item /Keep #1: " + denied,
          "1 key created, 0 deleted; 0 items added, 0 changed, 0 deleted, "
          "0 unchanged; 2 errors"}));
}

TEST_F(PlanTest, RestoreDoesWhatTheReplacingPlanSaid) {
  // The stored #1 is secure and the file's #1 is not, the very change that a plan without replace
  // refuses. /Other is there to show that nothing outside /Dest is touched.
  fake_.SetDataDirect(u"/Dest", Binary(1, "old", 4));
  fake_.SetDataDirect(u"/Dest/gone", Binary(4, "x"));
  fake_.SetDataDirect(u"/Other", Binary(9, "o"));
  const std::string file = KeyPath(u"/Src") + Record(1, "new") +
                           SubkeyName(u"k") + KeyPath(u"/Src/k") +
                           Record(2, "two");
  // The summary is the last line. Comparing it with the restore's own counts keeps the plan and
  // the restore in agreement.
  const std::string planned = Plan(file, true).back();
  WriteFileOrDie(dir_.File("in.dat"), file);
  IMSAdminBase* base = nullptr;
  ASSERT_EQ(ConnectToMetabase(&base), u"");
  METADATA_HANDLE h = 0;
  // Opens the root for writing, waiting up to 100 ms, so the restore is given /Dest as a path from
  // the root.
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 100, &h), S_OK);
  PlanCounts counts;
  // A secure item under the key is replaced: the subtree goes first.
  EXPECT_EQ(RestoreSubtree(base, h, u"/Dest", dir_.File("in.dat"), &counts),
            "");
  // Closing the handle is what makes the writes stay, so it has to come before the disconnect and
  // the dump.
  EXPECT_EQ(base->CloseKey(h), S_OK);
  DisconnectFromMetabase(&base);
  EXPECT_EQ(PlanSummary(counts), planned);
  // #1 no longer has its secure attribute, the key gone is deleted, and /Other still holds its
  // item.
  EXPECT_EQ(fake_.Dump(),
            "/\n"
            "  Dest\n"
            "    #1 attr=0 user=0 type=3 tag=0 6e6577\n"
            "    k\n"
            "      #2 attr=0 user=0 type=3 tag=0 74776f\n"
            "  Other\n"
            "    #9 attr=0 user=0 type=3 tag=0 6f\n");
}

// Keys and items are matched by hashes; were every hash to collide, the
// plan's lines and counts could be wrong, but a restore writes exactly what
// it writes with sound hashes: its writes read the store itself.
// A key of many items is emptied by the store at once, not item by item;
// a failure of it fails the restore, never leaving an item behind as if
// the file had put it there.
TEST_F(PlanTest, RestoreEmptiesAKeyOfManyItemsAtOnceOrSaysWhyNot) {
  // Enough items that the restore is expected to empty the key with one call. The file holds only
  // #7, so any other item still there afterwards would be a leftover.
  constexpr std::uint32_t kItems = 9000;
  for (std::uint32_t id = 1; id <= kItems; ++id) {
    fake_.SetDataDirect(u"/Dest", Binary(id, "v"));
  }
  const std::string before = fake_.Dump();
  WriteFileOrDie(dir_.File("in.dat"), KeyPath(u"/Src") + Record(7, "new"));
  // Restores, committing when asked and when it succeeds; the store is
  // left as it was otherwise.
  auto restore = [&](bool commit) {
    IMSAdminBase* base = nullptr;
    EXPECT_EQ(ConnectToMetabase(&base), u"");
    METADATA_HANDLE h = 0;
    EXPECT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 100, &h), S_OK);
    PlanCounts counts;
    const std::string r =
        RestoreSubtree(base, h, u"/Dest", dir_.File("in.dat"), &counts);
    // Disconnecting while h is still open drops the writes, so restore(false) can succeed and yet
    // leave the store unchanged for the next step.
    if (commit && r.empty()) {
      EXPECT_EQ(base->CloseKey(h), S_OK);
    }
    DisconnectFromMetabase(&base);
    return r;
  };
  // Counts over the whole life of fake_, not per restore, so later steps have to reckon with
  // earlier calls.
  auto calls = [&](AdminOp op) {
    int n = 0;
    for (const AdminCall& call : fake_.calls()) n += call.op == op;
    return n;
  };
  EXPECT_EQ(restore(false), "");
  // One call that deletes all the data, and no single deletes, for 9000 items.
  EXPECT_EQ(calls(AdminOp::kDeleteData), 0);
  EXPECT_EQ(calls(AdminOp::kDeleteAllData), 1);
  EXPECT_EQ(fake_.Dump(), before);

  // One such call has been made by now, so this picks the second, which the next restore makes.
  // The restore after that is not affected.
  fake_.FailCall(AdminOp::kDeleteAllData, calls(AdminOp::kDeleteAllData) + 1,
                 StatusFromError(ERROR_INVALID_HANDLE));
  // Commit is asked for, but the error text keeps the lambda from closing the handle, so the store
  // must still equal the earlier dump.
  EXPECT_EQ(restore(true),
            "deleting the items of /Dest failed (The handle is invalid.)");
  EXPECT_EQ(fake_.Dump(), before);

  EXPECT_EQ(restore(true), "");
  EXPECT_EQ(fake_.Dump(),
            "/\n"
            "  Dest\n"
            "    #7 attr=0 user=0 type=3 tag=0 6e6577\n");
}

// Runs the same restore with the default hash and with one that gives 42 for everything, and
// requires identical stores.
TEST_F(PlanTest, CollidingHashesNeverChangeWhatARestoreWrites) {
  const std::string file = KeyPath(u"/Src") + Record(1, "new") +
                           Record(2, "same") + SubkeyName(u"k") +
                           SubkeyName(u"l") + KeyPath(u"/Src/k") +
                           Record(3, "three") + KeyPath(u"/Src/l");
  WriteFileOrDie(dir_.File("in.dat"), file);
  std::string summary;  // the count the last restore gave
  auto restore = [&](std::uint64_t (*hash)(std::string_view)) {
    TestMetabase metabase;  // over fake_, for this restore alone
    // The store is filled anew for each run, because a committed restore changes it and the second
    // run would otherwise start from the first one's result.
    metabase.SetDataDirect(u"/Dest", Binary(1, "old"));
    metabase.SetDataDirect(u"/Dest", Binary(2, "same"));
    metabase.SetDataDirect(u"/Dest/gone", Binary(4, "x"));
    // This creates /Dest/l on the way. The file names l, so l stays and only the key below it is
    // deleted.
    metabase.AddKeyDirect(u"/Dest/l/deeper");
    IMSAdminBase* base = nullptr;
    EXPECT_EQ(ConnectToMetabase(&base), u"");
    METADATA_HANDLE h = 0;
    EXPECT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 100, &h), S_OK);
    PlanCounts counts;
    EXPECT_EQ(RestoreSubtree(base, h, u"/Dest", dir_.File("in.dat"), &counts,
                             nullptr, hash),
              "");
    EXPECT_EQ(base->CloseKey(h), S_OK);
    DisconnectFromMetabase(&base);
    summary = PlanSummary(counts);
    return metabase.Dump();
  };
  const std::string sound = restore(nullptr);
  // Created: k. Deleted: gone with its item #4, and l/deeper. Added: #3 in k. Changed: #1.
  // Unchanged: #2.
  EXPECT_EQ(summary,
            "1 key created, 2 deleted; 1 item added, 1 changed, 1 deleted, 1 "
            "unchanged");
  const std::string sound_summary = summary;
  EXPECT_EQ(sound,
            "/\n"
            "  Dest\n"
            "    #1 attr=0 user=0 type=3 tag=0 6e6577\n"
            "    #2 attr=0 user=0 type=3 tag=0 73616d65\n"
            "    k\n"
            "      #3 attr=0 user=0 type=3 tag=0 7468726565\n"
            "    l\n");
  // With one hash for all inputs, a write decided by hashes alone could skip the change to #1 or
  // keep a key that should go, and the dumps would differ.
  EXPECT_EQ(restore([](std::string_view) -> std::uint64_t { return 42; }),
            sound);
  // The hashes did collide: the plan's count is off.
  EXPECT_NE(summary, sound_summary);
}

}  // namespace
}  // namespace mb
