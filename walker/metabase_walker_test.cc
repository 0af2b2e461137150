/*
 * Runs a walker that records its visits against a fake metabase, and checks the order of the
 * visits, the interface calls behind them and the failure texts. A visit is a string such as
 * "afterData(/K,2)", and the same string placed in refuse makes that before or after operation
 * return false, so one notation both steers and checks a walk. Failures of the interface are
 * planted in the fake by operation and call number, counted from 1 across all keys.
 */
#include "walker/metabase_walker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/testing/test_metabase.h"

namespace mb {
namespace {

using ::testing::ElementsAre;

// Records every visit; selected before/after operations can be made to
// return false.
class RecordingWalker : public CMetabaseWalker {
 public:
  using CMetabaseWalker::onKey;

  // Grows over the walker's whole life; a second walk with the same walker adds to the first one's
  // visits.
  std::vector<std::string> visits;
  std::set<std::string> refuse;  // e.g. "afterKey(/K)"

 protected:
  // Records before it looks at refuse, so a refused visit is in the list too. onData and the
  // two-argument onKey drop the result, so naming their visits in refuse has no effect.
  bool Note(const std::string& visit) {
    visits.push_back(visit);
    return refuse.count(visit) == 0;
  }
  static std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

  bool beforeKey(const std::u16string& p) override {
    return Note("beforeKey(" + U8(p) + ")");
  }
  bool beforeData(const std::u16string& p) override {
    return Note("beforeData(" + U8(p) + ")");
  }
  bool beforeKeys(const std::u16string& p) override {
    return Note("beforeKeys(" + U8(p) + ")");
  }
  std::u16string onData(const std::u16string& p,
                        const METADATA_RECORD& r) override {
    // The bytes are copied out by length: the buffer is reused for the next item, and the value
    // need not end in a NUL.
    Note("onData(" + U8(p) + "," +
         std::string(reinterpret_cast<char*>(r.data), r.dataLen) + ")");
    return u"";
  }
  std::u16string onKey(const std::u16string& p, const char16_t* n) override {
    Note("onKey(" + U8(p) + "," + U8(n) + ")");
    return u"";
  }
  bool afterKey(const std::u16string& p) override {
    return Note("afterKey(" + U8(p) + ")");
  }
  bool afterData(const std::u16string& p, std::int32_t n) override {
    return Note("afterData(" + U8(p) + "," + std::to_string(n) + ")");
  }
  bool afterKeys(const std::u16string& p, std::int32_t n) override {
    return Note("afterKeys(" + U8(p) + "," + std::to_string(n) + ")");
  }
};

// The value's bytes are stored as given, with no terminator added, so the length the walker sees
// is value.size().
Item Value(std::uint32_t id, const std::string& value) {
  Item item;
  item.identifier = id;
  item.dataType = STRING_METADATA;
  item.value = value;
  return item;
}

class WalkerTest : public ::testing::Test {
 protected:
  std::u16string Walk(const std::u16string& path) {
    std::u16string r = walker_.connect();
    // A failed connect holds nothing, so there is nothing to disconnect.
    if (!r.empty()) return r;
    r = walker_.walk(path);
    // Disconnects after a failed walk as well, so the release belongs to what the fake has
    // recorded by the time a test looks.
    walker_.disconnect();
    return r;
  }

  // Declared before walker_ and so destroyed after it: a walker still connected at the end of a
  // test releases its interface while the fake exists.
  TestMetabase fake_;
  RecordingWalker walker_;
};

TEST_F(WalkerTest, VisitsInOrderAndEnumeratesSubkeysTwice) {
  fake_.SetDataDirect(u"/K", Value(1, "d0"));
  fake_.SetDataDirect(u"/K", Value(2, "d1"));
  fake_.AddKeyDirect(u"/K/a");
  fake_.AddKeyDirect(u"/K/b");
  EXPECT_EQ(Walk(u"/K"), u"");
  EXPECT_THAT(
      walker_.visits,
      ElementsAre("beforeKey(/K)", "beforeData(/K)", "onData(/K,d0)",
                  "onData(/K,d1)", "afterData(/K,2)", "beforeKeys(/K)",
                  "onKey(/K,a)", "onKey(/K,b)", "afterKeys(/K,2)",
                  "beforeKey(/K/a)", "beforeData(/K/a)", "afterData(/K/a,0)",
                  "beforeKeys(/K/a)", "afterKeys(/K/a,0)", "afterKey(/K/a)",
                  "beforeKey(/K/b)", "beforeData(/K/b)", "afterData(/K/b,0)",
                  "beforeKeys(/K/b)", "afterKeys(/K/b,0)", "afterKey(/K/b)",
                  "afterKey(/K)"));
  // 0x80070103 is ERROR_NO_MORE_ITEMS as an HRESULT, and each loop runs until it gets one. /K has
  // two items and two subkeys, so it takes three EnumData calls, three EnumKeys calls for the
  // names, and three more EnumKeys calls with the children's own calls in between.
  EXPECT_THAT(
      fake_.CallLines(),
      ElementsAre(
          "EnumData(0,/K,0) = 0x00000000", "EnumData(0,/K,1) = 0x00000000",
          "EnumData(0,/K,2) = 0x80070103", "EnumKeys(0,/K,0) = 0x00000000",
          "EnumKeys(0,/K,1) = 0x00000000", "EnumKeys(0,/K,2) = 0x80070103",
          "EnumKeys(0,/K,0) = 0x00000000", "EnumData(0,/K/a,0) = 0x80070103",
          "EnumKeys(0,/K/a,0) = 0x80070103", "EnumKeys(0,/K/a,0) = 0x80070103",
          "EnumKeys(0,/K,1) = 0x00000000", "EnumData(0,/K/b,0) = 0x80070103",
          "EnumKeys(0,/K/b,0) = 0x80070103", "EnumKeys(0,/K/b,0) = 0x80070103",
          "EnumKeys(0,/K,2) = 0x80070103", "Release() = 0x00000000"));
  EXPECT_EQ(fake_.open_connections(), 0);
}

TEST_F(WalkerTest, DeepFailureArrivesAsOneNestedLine) {
  fake_.AddKeyDirect(u"/A/B/C");
  // Five items put index 3 inside the data, so the planted failure hits a call that would
  // otherwise have delivered an item.
  for (std::uint32_t id = 0; id < 5; ++id) {
    fake_.SetDataDirect(u"/A/B/C", Value(id, "x"));
  }
  // EnumData calls: /A index 0, /A/B index 0, then /A/B/C indices 0..3.
  fake_.FailCall(AdminOp::kEnumData, 6, static_cast<HRESULT>(0x80070999));
  // Read from the inside out: the failed call, the enumData stage of /A/B/C, then one onKey layer
  // from each parent. The start key /A gets no layer, since walk returns its text unwrapped.
  EXPECT_EQ(Walk(u"/A"),
            u"onKey(/A/B) failed (onKey(/A/B/C) failed (enumData(/A/B/C) "
            u"failed (EnumData(/A/B/C,3) failed (Unknown error))))))");
}

TEST_F(WalkerTest, EachFailureHasItsMessage) {
  const HRESULT denied = StatusFromError(ERROR_ACCESS_DENIED);
  const std::u16string kDenied = statusText(denied);
  struct Case {
    const char* what;
    AdminOp op;  // with nth, the call to fail; nth 0 fails nothing
    int nth;
    std::set<std::string> refuse;
    std::u16string message;
  };
  // The numbers follow from the tree built below, /K with one item and one child a. EnumKeys calls
  // 1 and 2 list the names of /K, call 3 fetches a again to descend, call 4 finds no names under
  // /K/a, and call 5 is the descending loop of /K/a. Where nth is 0, op only fills the field. The
  // refused afterData and afterKeys carry the count 1, as a visit must match to the letter.
  const Case cases[] = {
      {"EnumData",
       AdminOp::kEnumData,
       1,
       {},
       u"enumData(/K) failed (EnumData(/K,0) failed (" + kDenied + u"))"},
      {"EnumKeys in enumSubkeys",
       AdminOp::kEnumKeys,
       2,
       {},
       u"enumSubkeys(/K) failed (EnumKeys(/K,1) failed (" + kDenied + u"))"},
      {"EnumKeys in onKey",
       AdminOp::kEnumKeys,
       3,
       {},
       u"EnumKey(/K,0) failed (" + kDenied + u")"},
      {"EnumKeys in a child's onKey",
       AdminOp::kEnumKeys,
       5,
       {},
       u"onKey(/K/a) failed (EnumKey(/K/a,0) failed (" + kDenied + u")))"},
      {"beforeKey",
       AdminOp::kRelease,
       0,
       {"beforeKey(/K)"},
       u"beforeKey(/K) failed"},
      {"beforeKey of a child",
       AdminOp::kRelease,
       0,
       {"beforeKey(/K/a)"},
       u"onKey(/K/a) failed (beforeKey(/K/a) failed))"},
      {"beforeData",
       AdminOp::kRelease,
       0,
       {"beforeData(/K)"},
       u"enumData(/K) failed (beforeData(/K) failed)"},
      {"beforeKeys",
       AdminOp::kRelease,
       0,
       {"beforeKeys(/K)"},
       u"enumSubkeys(/K) failed (beforeKeys(/K) failed)"},
      {"afterData",
       AdminOp::kRelease,
       0,
       {"afterData(/K,1)"},
       u"enumData(/K) failed (afterData(/K) failed)"},
      {"afterKeys",
       AdminOp::kRelease,
       0,
       {"afterKeys(/K,1)"},
       u"enumSubkeys(/K) failed (afterKeys(/K) failed)"},
      {"afterKey",
       AdminOp::kRelease,
       0,
       {"afterKey(/K)"},
       u"afterKey(/K) failed"},
      {"afterKey replaces an earlier failure",
       AdminOp::kEnumData,
       1,
       {"afterKey(/K)"},
       u"afterKey(/K) failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake and walker for each case, so that call numbers and visits start afresh.
    TestMetabase fake;
    fake.SetDataDirect(u"/K", Value(1, "v"));
    fake.AddKeyDirect(u"/K/a");
    if (c.nth > 0) fake.FailCall(c.op, c.nth, denied);
    RecordingWalker walker;
    walker.refuse = c.refuse;
    ASSERT_EQ(walker.connect(), u"");
    EXPECT_EQ(walker.walk(u"/K"), c.message);
    walker.disconnect();
    // Refusing the start key ends the walk before any other operation, afterKey included.
    if (c.refuse.count("beforeKey(/K)")) {
      EXPECT_THAT(walker.visits, ElementsAre("beforeKey(/K)"));
    }
  }
}

// Pins the plain joining of paths: the start path is not normalised, so the extra slash shows up
// in each path below it, and the walk still succeeds.
TEST_F(WalkerTest, StartPathEndingInSlashGivesDoubleSlashes) {
  fake_.AddKeyDirect(u"/A/b");
  EXPECT_EQ(Walk(u"/A/"), u"");
  EXPECT_THAT(walker_.visits, ::testing::Contains("beforeKey(/A//b)"));
}

TEST_F(WalkerTest, ConnectFailures) {
  com_testing::FailNextInitialize(E_FAIL);
  EXPECT_EQ(walker_.connect(), u"CoInitialize() failed");
  EXPECT_EQ(com_testing::InitializeCount(), 0);

  // This time CoInitialize has succeeded before the creation fails, so a count of 0 shows that
  // connect took it back.
  fake_.FailCreation(E_OUTOFMEMORY);
  EXPECT_EQ(walker_.connect(), u"Cannot create CLSID_MSAdminBase instance");
  EXPECT_EQ(com_testing::InitializeCount(), 0);
  walker_.disconnect();  // not connected: no CoUninitialize
  EXPECT_EQ(com_testing::InitializeCount(), 0);
}

// The first value fills the 10240 bytes exactly and passes; the second is one byte longer and
// fails. Index 1 in the message shows that the first was accepted and that the walk did not try
// again with a larger buffer.
TEST_F(WalkerTest, ItemTooLargeForTheBufferEndsTheWalk) {
  fake_.SetDataDirect(u"/K", Value(1, std::string(kWalkerDataBufferSize, 'x')));
  fake_.SetDataDirect(u"/K",
                      Value(2, std::string(kWalkerDataBufferSize + 1, 'y')));
  EXPECT_EQ(Walk(u"/K"),
            u"enumData(/K) failed (EnumData(/K,1) failed (Unknown error))");
}

}  // namespace
}  // namespace mb
