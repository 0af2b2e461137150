// The PostgreSQL engine's history of revisions, and its wait for another
// session's commit.
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "store/pg/pg_engine.h"

namespace mb {
namespace {

// The channel a commit that took a revision notifies, for the watchers of
// every store in the database.
const char kHistoryChannel[] = "mbport_history";

}  // namespace

HRESULT PgEngine::ReadRevisionSpan(std::uint64_t* newest,
                                   std::uint64_t* oldest) {
  *newest = 0;
  *oldest = 1;
  static const PgStatement s{
      "revision_span",
      "SELECT coalesce(max(revision), 0), coalesce(min(revision), 0) "
      "FROM mbport_history",
      0};
  PgResult r;
  if (HRESULT st = conn_.Run(s, PgParams(), &r); st < 0) return st;
  *newest = static_cast<std::uint64_t>(PgInt(r.get(), 0, 0));
  const std::int64_t min = PgInt(r.get(), 0, 1);
  *oldest = min > 0 ? static_cast<std::uint64_t>(min) : *newest + 1;
  return S_OK;
}

HRESULT PgEngine::ListRevisions(std::uint64_t after, std::size_t limit,
                                std::vector<RevisionRecord>* out) {
  out->clear();
  // Records of layouts before 4 have no identity: 0 says so.
  static const PgStatement with_identities{
      "list_revisions",
      "SELECT revision, changes, identity FROM mbport_history "
      "WHERE revision > $1 ORDER BY revision LIMIT $2",
      2};
  static const PgStatement without{
      "list_early_revisions",
      "SELECT revision, changes, 0 FROM mbport_history WHERE revision > $1 "
      "ORDER BY revision LIMIT $2",
      2};
  PgResult r;
  if (HRESULT st = conn_.Run(version_ >= 4 ? with_identities : without,
                             PgParams()
                                 .Int(static_cast<std::int64_t>(after))
                                 .Int(static_cast<std::int64_t>(limit)),
                             &r);
      st < 0) {
    return st;
  }
  for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
    RevisionRecord& record = out->emplace_back();
    record.revision = static_cast<std::uint64_t>(PgInt(r.get(), i, 0));
    record.changes.assign(PgBytes(r.get(), i, 1));
    record.identity = static_cast<std::uint64_t>(PgInt(r.get(), i, 2));
  }
  return S_OK;
}

// One statement: the delete does not see the row the insert adds, and the
// notification is sent at the commit, not before.
HRESULT PgEngine::AppendRevision(std::uint64_t revision,
                                 std::string_view changes,
                                 std::uint64_t identity, std::uint64_t keep) {
  static const PgStatement s{
      "record_revision",
      "WITH added AS (INSERT INTO mbport_history(revision, changes, identity) "
      "VALUES ($1, $2, $5)), "
      "dropped AS (DELETE FROM mbport_history WHERE revision <= $1 - $3) "
      "SELECT pg_notify($4, $1::text)",
      5};
  PgResult r;
  return conn_.Run(s,
                   PgParams()
                       .Int(static_cast<std::int64_t>(revision))
                       .Bytes(changes)
                       .Int(static_cast<std::int64_t>(keep))
                       .Bytes(kHistoryChannel)
                       .Int(static_cast<std::int64_t>(identity)),
                   &r);
}

// Notifications that came while the session read are kept by libpq until
// asked for.
HRESULT PgEngine::WaitForCommit(std::uint32_t timeout_ms) {
  if (HRESULT s = conn_.Connect(); s < 0) return s;
  // A hot standby cannot listen: its watcher asks every 100 ms instead,
  // and tries to listen again now and then, as a promotion allows it.
  constexpr std::uint32_t kStandbyPollMs = 100;
  constexpr int kListenRetryEvery = 50;
  if (standby_ && ++standby_waits_ % kListenRetryEvery != 0) {
    usleep(std::min(timeout_ms, kStandbyPollMs) * 1000);
    return S_OK;
  }
  bool started = false;
  if (HRESULT s = conn_.Listen(kHistoryChannel, &started); s < 0) {
    PgResult r;
    if (conn_.Exec("SELECT pg_is_in_recovery()", &r) >= 0 &&
        std::string_view(Pq().getvalue(r.get(), 0, 0)) == "t") {
      ClearErrorDescription();
      standby_ = true;
      return S_OK;
    }
    return s;
  }
  standby_ = false;
  // What was committed before listening began was not heard.
  if (started) return S_OK;
  const HRESULT s = conn_.AwaitNotification(timeout_ms);
  // A connection the server dropped (a restart, a failover, an idle
  // time-out) is made afresh by the next read, which finds what was
  // committed meanwhile; a server that cannot be reached fails it.
  if (s < 0 && conn_.lost()) {
    ClearErrorDescription();
    return S_OK;
  }
  return s;
}

}  // namespace mb
