#include "tools/watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "metabase/status.h"
#include "platform/format.h"

namespace mb {
namespace {

// A line is the revision and its paths separated by spaces: a path's
// spaces, control characters and backslashes are escaped, so that each
// path is one field and each revision one line.
TEST(WatchLineTest, EachPathIsOneFieldOfOneLine) {
  StoreRevision revision{42,
                         0x0f3a9c0b2d4e5f61,
                         {u"/Web/Other Key", u"/A\nB", u"/back\\slash", u""},
                         3};
  EXPECT_EQ(RevisionLine(revision),
            "42 /Web/Other\\x20Key /A\\x0aB /back\\\\slash / (and 3 more)");
  EXPECT_EQ(RevisionJson(revision),
            "{\"revision\":42,\"identity\":\"0f3a9c0b2d4e5f61\",\"paths\":["
            "\"/Web/Other Key\",\"/A\\nB\",\"/back\\\\slash\",\"\"],"
            "\"more\":3}");
  // A revision recorded before identities were has none to show.
  revision.identity = 0;
  revision.paths = {u"/A"};
  EXPECT_EQ(RevisionJson(revision),
            "{\"revision\":42,\"paths\":[\"/A\"],\"more\":3}");
}

// A history that serves revisions 1 to newest, changing /W each, and fails
// the calls it is told to with a lost connection. A revision's identity is
// its number plus 1000 times the history's generation: a rewritten history
// is a new generation, and a place read in another one is refused.
class FakeHistory : public IMetabaseStoreHistory {
 public:
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }

  HRESULT GetRevisions(RevisionSpan* span) override {
    if (HRESULT s = Call(); s < 0) return s;
    span->newest = newest;
    span->oldest = 1;
    span->identity = Identity(newest);
    return S_OK;
  }
  HRESULT ReadChanges(std::u16string_view, const RevisionPosition& after,
                      std::size_t, std::vector<StoreRevision>* out,
                      RevisionPosition* reached) override {
    out->clear();
    *reached = after;
    if (HRESULT s = Call(); s < 0) return s;
    if (after.identity != 0 && after.identity != Identity(after.revision)) {
      SetErrorDescription(u"revision " + DecimalText(after.revision) +
                          u" rewritten");
      return StatusFromError(ERROR_REVISION_MISMATCH);
    }
    for (std::uint64_t r = after.revision + 1; r <= newest; ++r) {
      out->push_back(StoreRevision{r, Identity(r), {u"/W"}, 0});
      *reached = RevisionPosition{r, Identity(r)};
    }
    return S_OK;
  }
  HRESULT WaitForCommit(std::uint32_t) override {
    if (HRESULT s = Call(); s < 0) return s;
    // Each wait sees one more commit, up to the last one there is.
    if (newest < last) ++newest;
    return S_OK;
  }

  std::uint64_t Identity(std::uint64_t r) const {
    return r == 0 ? 0 : r + 1000 * generation;
  }

  std::uint64_t newest = 0;
  std::uint64_t last = 0;
  std::uint64_t generation = 1;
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
std::string WatchUntil(
    FakeHistory* history, std::uint64_t until, std::uint32_t retry_ms,
    bool has_since = true,
    const std::function<void(const StoreRevision&)>& after_line = nullptr,
    bool restart_if_rewritten = false) {
  WatchRequest request;
  request.has_since = has_since;
  request.since = RevisionPosition{0, 0};
  request.retry_ms = retry_ms;
  request.restart_if_rewritten = restart_if_rewritten;
  std::uint64_t clock = 0, printed = 0;
  std::string out;
  WatchHooks hooks;
  hooks.line = [&](const StoreRevision& r) {
    out += RevisionLine(r) + "\n";
    printed = r.revision;
    if (after_line) after_line(r);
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

// A failover that lost revisions the watch had read, while the store was
// away: the new history gives their numbers again. The watch ends with the
// reason, or with restart_if_rewritten says so and goes on from the new
// history's newest revision, printing no revision of the old one again.
TEST(WatchRetryTest, AHistoryRewrittenWhileTheStoreWasAwayIsNeverGoneOnFrom) {
  struct Case {
    bool restart;
    std::string out;
  };
  const Case cases[] = {
      {false,
       "1 /W\n"
       "2 /W\n"
       "3 /W\n"
       "note: watch /: lost the store (store db: server closed the connection "
       "(2)); trying again for up to 60000 ms\n"
       "(pause 100)\n"
       "= watch / failed (Indicates two revision levels are incompatible.); "
       "revision 3 rewritten"},
      {true,
       "1 /W\n"
       "2 /W\n"
       "3 /W\n"
       "note: watch /: lost the store (store db: server closed the connection "
       "(2)); trying again for up to 60000 ms\n"
       "(pause 100)\n"
       "note: watch /: the store is back\n"
       "note: watch /: revision 3 rewritten; going on after revision 4, "
       "the store's newest\n"
       "5 /W\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restart);
    FakeHistory history;
    history.newest = 3;
    history.last = 3;
    // Lost in the wait after the read of 1 to 3; back with revisions 3
    // and up given again, up to 4.
    history.failing = {{2, kLost}};
    auto rewrite = [&](const StoreRevision& r) {
      if (r.revision != 3 || history.generation != 1) return;
      history.generation = 2;
      history.newest = 4;
      history.last = 5;
    };
    EXPECT_EQ(WatchUntil(&history, 5, 60000, true, rewrite, c.restart),
              c.restart ? c.out + "= " : c.out);
  }
}

}  // namespace
}  // namespace mb
