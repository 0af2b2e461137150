// The SQLite engine's history of revisions, and its wait for another
// connection's commit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "store/sqlite/sqlite_engine.h"

namespace mb {

// Keeps a window of the store's latest revisions and lets a caller wait for another connection's
// commit. AppendRevision adds a record and prunes the old end; ReadRevisionSpan and ListRevisions
// read what is left. WaitForCommit polls: without an open database it looks for the file,
// otherwise it compares ReadDataVersion's answer with seen_version_. It leaves seen_version_ as it
// is, so until that catches up another wait returns at once.
HRESULT SqliteEngine::ReadRevisionSpan(std::uint64_t* newest,
                                       std::uint64_t* oldest) {
  *newest = 0;
  *oldest = 1;
  StatementUse use(db_.get(), &revision_span_,
                   "SELECT coalesce(max(revision), 0), "
                   "coalesce(min(revision), 0) FROM history");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  // An aggregate without GROUP BY yields one row even from an empty table, so anything else is a
  // failure. An empty history gives newest 0 and oldest 1, a span with nothing in it; revisions 5
  // to 9 give 9 and 5.
  if (int rc = use.Step(); rc != SQLITE_ROW) return Fail(rc);
  *newest = static_cast<std::uint64_t>(use.Int(0));
  *oldest =
      use.Int(1) > 0 ? static_cast<std::uint64_t>(use.Int(1)) : *newest + 1;
  return S_OK;
}

HRESULT SqliteEngine::ListRevisions(std::uint64_t after, std::size_t limit,
                                    std::vector<RevisionRecord>* out) {
  out->clear();
  // Records of layouts before 4 have no identity: 0 says so.
  const bool identities = version_ >= 4;
  StatementUse use(db_.get(),
                   identities ? &list_revisions_ : &list_early_revisions_,
                   identities ? "SELECT revision, changes, identity FROM "
                                "history WHERE revision > ?1 ORDER BY "
                                "revision LIMIT ?2"
                              : "SELECT revision, changes, 0 FROM history "
                                "WHERE revision > ?1 ORDER BY revision "
                                "LIMIT ?2",
                   after, limit);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    RevisionRecord& record = out->emplace_back();
    record.revision = static_cast<std::uint64_t>(use.Int(0));
    record.changes.assign(use.Bytes(1));
    record.identity = static_cast<std::uint64_t>(use.Int(2));
  }
  return rc == SQLITE_DONE ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::AppendRevision(std::uint64_t revision,
                                     std::string_view changes,
                                     std::uint64_t identity,
                                     std::uint64_t keep) {
  const auto next = static_cast<std::int64_t>(revision);
  if (HRESULT s = Run(&record_revision_,
                      "INSERT INTO history(revision, changes, identity) "
                      "VALUES(?1, ?2, ?3)",
                      next, changes, static_cast<std::int64_t>(identity));
      s < 0) {
    return s;
  }
  // With revision 10 and keep 3 the limit is 7, and 8 to 10 stay. With revision 2 and keep 5 it is
  // -3, so no positive revision goes.
  return Run(&prune_history_, "DELETE FROM history WHERE revision <= ?1",
             next - static_cast<std::int64_t>(keep));
}

// Asks every 5 ms after a change, and less often the longer none comes,
// down to every 40 ms, so that an idle watcher costs next to nothing and a
// busy one hears at once.
HRESULT SqliteEngine::WaitForCommit(std::uint32_t timeout_ms) {
  constexpr std::uint32_t kFirstPollMs = 5, kLastPollMs = 40;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (!db_.get()) {
      // No store yet: its making is a commit.
      struct stat st;
      if (stat(path_.c_str(), &st) == 0) return S_OK;
    } else {
      std::int64_t version = 0;
      if (HRESULT s = ReadDataVersion(&version); s < 0) return s;
      if (version != seen_version_) {
        poll_ms_ = kFirstPollMs;
        return S_OK;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // A timeout answers S_OK too, so the caller has to look for itself whether anything changed. A
    // timeout of 0 makes one check and no sleep.
    if (now >= deadline) return S_OK;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast drops fractions of a millisecond: without the added 1, a last 0.4 ms would be spent
    // in sleeps of 0, a busy loop.
    usleep(std::min<std::uint32_t>(
               poll_ms_, static_cast<std::uint32_t>(left.count()) + 1) *
           1000);
    poll_ms_ = std::min(poll_ms_ * 2, kLastPollMs);
  }
}

HRESULT SqliteEngine::ReadDataVersion(std::int64_t* version) {
  StatementUse use(db_.get(), &data_version_, "PRAGMA data_version");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  const int rc = use.Step();
  if (rc != SQLITE_ROW) return Fail(rc);
  *version = use.Int(0);
  return S_OK;
}

}  // namespace mb
