#include "tools/watch.h"

#include <gtest/gtest.h>

#include <map>

#include "metabase/status.h"

namespace mb {
namespace {

// A line is the revision and its paths separated by spaces: a path's
// spaces, control characters and backslashes are escaped, so that each
// path is one field and each revision one line.
TEST(WatchLineTest, EachPathIsOneFieldOfOneLine) {
  const StoreRevision revision{
      42, {u"/Web/Other Key", u"/A\nB", u"/back\\slash", u""}, 3};
  EXPECT_EQ(RevisionLine(revision),
            "42 /Web/Other\\x20Key /A\\x0aB /back\\\\slash / (and 3 more)");
  EXPECT_EQ(RevisionJson(revision),
            "{\"revision\":42,\"paths\":[\"/Web/Other Key\",\"/A\\nB\","
            "\"/back\\\\slash\",\"\"],\"more\":3}");
}

// A history that serves revisions 1 to newest, changing /W each, and fails
// the calls it is told to with a lost connection.
class FakeHistory : public IMetabaseStoreHistory {
 public:
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }

  HRESULT GetRevisions(RevisionSpan* span) override {
    if (HRESULT s = Call(); s < 0) return s;
    span->newest = newest;
    span->oldest = 1;
    return S_OK;
  }
  HRESULT ReadChanges(std::u16string_view, std::uint64_t after, std::size_t,
                      std::vector<StoreRevision>* out,
                      std::uint64_t* reached) override {
    out->clear();
    *reached = after;
    if (HRESULT s = Call(); s < 0) return s;
    for (std::uint64_t r = after + 1; r <= newest; ++r) {
      out->push_back(StoreRevision{r, {u"/W"}, 0});
      *reached = r;
    }
    return S_OK;
  }
  HRESULT WaitForCommit(std::uint32_t) override {
    if (HRESULT s = Call(); s < 0) return s;
    // Each wait sees one more commit, up to the last one there is.
    if (newest < last) ++newest;
    return S_OK;
  }

  std::uint64_t newest = 0;
  std::uint64_t last = 0;
  // Calls (counted from 1) that fail, and with what.
  std::map<int, HRESULT> failing;
  int calls = 0;

 private:
  HRESULT Call() {
    auto it = failing.find(++calls);
    if (it == failing.end()) return S_OK;
    SetErrorDescription(u"store db: server closed the connection (" +
                        std::u16string(1, u'0' + calls % 10) + u")");
    return it->second;
  }
};

// Runs a watch of / over history until it has printed up to revision
// until, with a clock that only pauses move; returns what it printed, the
// notes and its outcome, one line each.
std::string WatchUntil(FakeHistory* history, std::uint64_t until,
                       std::uint32_t retry_ms, bool has_since = true) {
  WatchRequest request;
  request.has_since = has_since;
  request.since = 0;
  request.retry_ms = retry_ms;
  std::uint64_t clock = 0, printed = 0;
  std::string out;
  WatchHooks hooks;
  hooks.line = [&](const StoreRevision& r) {
    out += RevisionLine(r) + "\n";
    printed = r.revision;
  };
  hooks.stop = [&] { return printed >= until; };
  hooks.pause = [&](std::uint32_t ms) {
    out += "(pause " + std::to_string(ms) + ")\n";
    clock += ms;
  };
  hooks.now_ms = [&] { return clock; };
  hooks.note = [&](const std::string& line) { out += "note: " + line + "\n"; };
  const std::string r = Watch(history, request, hooks);
  return out + "= " + r;
}

const HRESULT kLost = StatusFromError(ERROR_UNEXP_NET_ERR);

TEST(WatchRetryTest, ALostStoreIsTriedAgainAndTheWatchGoesOnWhereItWas) {
  FakeHistory history;
  history.newest = 2;
  history.last = 4;
  // The read after revision 2, then three tries more, fail.
  history.failing = {{2, kLost}, {3, kLost}, {4, kLost}, {5, kLost}};
  EXPECT_EQ(WatchUntil(&history, 4, 60000),
            "1 /W\n"
            "2 /W\n"
            "note: watch /: lost the store (store db: server closed the "
            "connection (2)); trying again for up to 60000 ms\n"
            "(pause 100)\n"
            "(pause 200)\n"
            "(pause 400)\n"
            "(pause 800)\n"
            "note: watch /: the store is back; going on after revision 2\n"
            "3 /W\n"
            "4 /W\n"
            "= ");
}

TEST(WatchRetryTest, AStoreLostForLongerThanTheRetryEndsTheWatchWithItsReason) {
  FakeHistory history;
  history.newest = 1;
  history.last = 1;
  for (int call = 3; call < 100; ++call) history.failing[call] = kLost;
  EXPECT_EQ(WatchUntil(&history, 5, 1000),
            "1 /W\n"
            "note: watch /: lost the store (store db: server closed the "
            "connection (3)); trying again for up to 1000 ms\n"
            "(pause 100)\n"
            "(pause 200)\n"
            "(pause 400)\n"
            "(pause 300)\n"
            "= watch / after trying again for 1000 ms failed (Unknown "
            "error); store db: server closed the connection (7)");
  // Without a retry, the first loss ends it.
  FakeHistory once;
  once.failing = {{1, kLost}};
  EXPECT_EQ(WatchUntil(&once, 5, 0, /*has_since=*/false),
            "note: watch /: lost the store (store db: server closed the "
            "connection (1)); trying again for up to 0 ms\n"
            "= watch / after trying again for 0 ms failed (Unknown error); "
            "store db: server closed the connection (1)");
}

TEST(WatchRetryTest, AnyOtherFailureEndsTheWatchAtOnce) {
  FakeHistory history;
  history.newest = 1;
  history.failing = {{2, StatusFromError(ERROR_NOT_FOUND)}};
  EXPECT_EQ(WatchUntil(&history, 5, 60000),
            "1 /W\n"
            "= watch / failed (Element not found.); store db: server closed "
            "the connection (2)");
}

}  // namespace
}  // namespace mb
