// The PostgreSQL engine's connection and transactions, and the store's
// write lock.
#include "store/pg/pg_engine.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/location.h"
#include "store/pg/pg_copy_rows.h"
#include "store/pg/pg_read_ahead.h"

namespace mb {
namespace {

bool IsUndefinedTable(const PGresult* r) {
  const char* state = Pq().resultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr && std::string_view(state) == "42P01";
}

// Sets the reason for a store whose schema this build cannot use.
HRESULT NewerSchema(const std::string& shown, int version) {
  SetErrorDescription(U16("store " + shown + ": a store of schema version " +
                          std::to_string(version) +
                          ", newer than this build reads (" +
                          std::to_string(kSchemaVersion) + ")"));
  return E_FAIL;
}

}  // namespace

PgEngine::PgEngine(std::string uri, std::uint32_t reply_ms)
    : shown_(ShownStoreLocation(uri)),
      conn_(uri, shown_, reply_ms),
      aide_(std::move(uri), shown_, reply_ms) {}

HRESULT PgEngine::CheckSchema() {
  if (HRESULT s = conn_.Connect(); s < 0) return s;
  PgResult r;
  const HRESULT s = conn_.Exec("SELECT version FROM mbport_schema", &r);
  if (s >= 0) {
    const int version = Pq().ntuples(r.get()) == 1
                            ? std::atoi(Pq().getvalue(r.get(), 0, 0))
                            : 0;
    expected_version_ = version;
    return version >= 1 && version <= kSchemaVersion
               ? S_OK
               : NewerSchema(shown_, version);
  }
  if (r && IsUndefinedTable(r.get())) {
    ClearErrorDescription();  // no store yet: the first write makes it
    return S_OK;
  }
  return s;
}

HRESULT PgEngine::Begin(const char* sql) {
  if (HRESULT s = conn_.Connect(); s < 0) return s;
  HRESULT s = conn_.Exec(sql);
  if (s < 0 && conn_.lost()) {
    if (HRESULT c = conn_.Connect(); c < 0) return c;
    s = conn_.Exec(sql);
  }
  return s;
}

void PgEngine::Forget() {
  writing_ = false;
  version_ = 0;
  batch_.Drop();
  ahead_.Forget();
  walk_.Forget();
  item_ahead_.index_valid = false;
  item_ahead_.chunk_valid = false;
  looked_up_.Forget();
  made_children_.clear();
  made_.clear();
}

namespace {

const char kBeginSnapshot[] = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
const char kHoldTables[] =
    "LOCK TABLE mbport_schema, mbport_keys IN ACCESS SHARE MODE";

}  // namespace

HRESULT PgEngine::BeginSnapshot(int* version) {
  PathFound none;
  return BeginSnapshotWith(nullptr, version, &none);
}

HRESULT PgEngine::BeginSnapshotAt(const PathLookup& first, int* version,
                                  PathFound* found) {
  return BeginSnapshotWith(&first, version, found);
}

// The snapshot holds the store's tables from its start, before its first
// query fixes it: an upgrade, which changes them, then waits for the
// snapshot to end instead of dropping a table the snapshot is about to
// read. Only its version is read before the first read's statement: the
// layout that statement is written for, which the version read then
// confirms; in a store of another layout, its answer is not used.
HRESULT PgEngine::BeginSnapshotWith(const PathLookup* first, int* version,
                                    PathFound* found) {
  Forget();
  *version = 0;
  found->ids.clear();
  found->has_row = false;
  if (HRESULT s = conn_.Connect(); s < 0) return s;
  const int expected =
      expected_version_ > 0 ? expected_version_ : kSchemaVersion;
  PgParams path;
  std::vector<PgBatchStep> steps = {
      {kBeginSnapshot},
      {kHoldTables},
      {"SELECT version::bigint FROM mbport_schema"}};
  const bool with_item = first != nullptr && first->has_item;
  if (first != nullptr) {
    ResolveParams(*first, expected, &path);
    steps.push_back({ResolveSql(expected, with_item), &path});
  }
  std::vector<PgResult> results;
  HRESULT s = conn_.RunBatch(steps, &results);
  // A connection the server dropped since the last transaction is made
  // afresh once, as Begin does.
  if (s < 0 && conn_.lost()) {
    if (HRESULT c = conn_.Connect(); c < 0) return c;
    s = conn_.RunBatch(steps, &results);
  }
  if (s < 0 && !conn_.lost()) {
    // No store's tables, none this role may read, or a layout whose
    // columns the statement did not find: the steps one by one tell.
    ClearErrorDescription();
    conn_.Rollback();
    s = BeginSnapshotStepByStep(version);
    if (s >= 0 && first != nullptr && *version != 0) {
      s = ResolvePath(*first, found);
    }
    if (s < 0) Rollback();
    return s;
  }
  if (s >= 0) {
    const PGresult* r = results[2].get();
    s = TakeVersion(Pq().ntuples(r) == 1 ? static_cast<int>(PgInt(r, 0, 0)) : 0,
                    version);
  }
  if (s < 0) {
    Rollback();
    return s;
  }
  if (first == nullptr) return S_OK;
  // The statement sent is the one for the layout found: its answer holds.
  if (ResolveSql(expected, with_item) == ResolveSql(version_, with_item)) {
    ReadResolved(results[3].get(), version_, *first, found);
    return S_OK;
  }
  s = ResolvePath(*first, found);
  if (s < 0) Rollback();
  return s;
}

// A database with no store yet has no tables to hold: the snapshot then
// sees none.
HRESULT PgEngine::BeginSnapshotStepByStep(int* version) {
  *version = 0;
  if (HRESULT s = Begin(kBeginSnapshot); s < 0) return s;
  HRESULT s = conn_.Exec(kHoldTables);
  if (s < 0 && conn_.last_state() == "42P01") {
    ClearErrorDescription();
    conn_.Rollback();
    if (HRESULT b = Begin(kBeginSnapshot); b < 0) return b;
    s = S_OK;
  }
  PgResult r;
  if (s >= 0) {
    s = conn_.Exec("SELECT to_regclass('mbport_schema') IS NULL", &r);
  }
  // Only a writer makes a store: a reader that finds none refuses, so that
  // a store it cannot see is never read as an empty tree.
  if (s >= 0 && std::string_view(Pq().getvalue(r.get(), 0, 0)) == "t") {
    s = NoStore();
  } else if (s >= 0) {
    s = conn_.Exec("SELECT version FROM mbport_schema", &r);
    if (s >= 0) {
      s = TakeVersion(Pq().ntuples(r.get()) == 1
                          ? std::atoi(Pq().getvalue(r.get(), 0, 0))
                          : 0,
                      version);
    }
  }
  if (s < 0) Rollback();
  return s;
}

HRESULT PgEngine::TakeVersion(int found, int* version) {
  *version = found;
  if (found < 1 || found > kSchemaVersion) return NewerSchema(shown_, found);
  version_ = found;
  expected_version_ = found;
  return S_OK;
}

HRESULT PgEngine::NoStore() {
  PgResult r;
  std::string why;
  if (!conn_.schema().empty()) {
    HRESULT s = conn_.RunText(
        "SELECT has_schema_privilege(n.oid, 'USAGE'), EXISTS (SELECT 1 FROM "
        "pg_class c WHERE c.relnamespace = n.oid AND c.relname = "
        "'mbport_schema') FROM pg_namespace n WHERE n.nspname = $1",
        {conn_.schema()}, &r);
    if (s < 0) return s;
    const std::string schema = "the schema " + conn_.schema();
    if (Pq().ntuples(r.get()) == 0) {
      why = schema + " does not exist (the URI's schema=)";
    } else if (std::string_view(Pq().getvalue(r.get(), 0, 0)) == "f") {
      why = "this role may not use " + schema + " (it lacks USAGE on it)";
      if (std::string_view(Pq().getvalue(r.get(), 0, 1)) == "t") {
        why += ", which holds a store";
      }
    } else {
      why = "no metabase store in " + schema + "; the first write creates it";
    }
  } else {
    // The schemas that the search_path names, as the server reads it, and
    // a store in one of them that this role may not use.
    HRESULT s = conn_.Exec(
        "SELECT current_setting('search_path'), current_schema() IS NULL, "
        "(SELECT string_agg(n.nspname, ', ' ORDER BY n.nspname) FROM "
        "pg_namespace n JOIN pg_class c ON c.relnamespace = n.oid WHERE "
        "c.relname = 'mbport_schema' AND NOT has_schema_privilege(n.oid, "
        "'USAGE') AND n.nspname = ANY (SELECT CASE WHEN p = '$user' THEN "
        "current_user::text ELSE p END FROM unnest(string_to_array(replace("
        "replace(current_setting('search_path'), '\"', ''), ' ', ''), ',')) "
        "AS p))",
        &r);
    if (s < 0) return s;
    const std::string path = Pq().getvalue(r.get(), 0, 0);
    if (!Pq().getisnull(r.get(), 0, 2)) {
      why = std::string("this role may not use the schema ") +
            Pq().getvalue(r.get(), 0, 2) +
            " (it lacks USAGE on it), which holds a store";
    } else if (std::string_view(Pq().getvalue(r.get(), 0, 1)) == "t") {
      why = "the search_path (" + path +
            ") names no schema this role may use; name the store's with the "
            "URI's schema=";
    } else {
      why = "no metabase store in the schemas of the search_path (" + path +
            "); the first write creates it";
    }
  }
  conn_.SetReason(why);
  return why.starts_with("this role") ? StatusFromError(ERROR_ACCESS_DENIED)
                                      : StatusFromError(ERROR_PATH_NOT_FOUND);
}

HRESULT PgEngine::BeginWrite(std::uint32_t timeout_ms, int* version) {
  Forget();
  *version = 0;
  // A first write makes the store's tables; two first writers at once
  // cannot both: the one that loses starts over, finding them there.
  HRESULT s = E_FAIL;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A writer looks rows up by key, a batch at a time, which an index
    // serves best. A store that a large import has just filled has no
    // statistics until the server gathers them, and the planner would
    // meanwhile read a whole table for each batch, and compile the plans
    // it then thinks costly.
    // The server may wait that long for the store's lock, and its
    // statements for the server's, before it answers.
    conn_.AllowLockWaits(std::max(timeout_ms, kLeastInnerWaitMs));
    if (HRESULT b = Begin(
            "BEGIN; SET LOCAL jit = off; SET LOCAL enable_hashjoin = off; "
            "SET LOCAL enable_mergejoin = off");
        b < 0) {
      return b;
    }
    bool made_by_another = false;
    s = PrepareWrite(timeout_ms, version, &made_by_another);
    if (s >= 0 || !made_by_another) break;
    Rollback();
  }
  std::int64_t next_large = 1;
  if (s >= 0 && *version >= 3) {
    PgResult r;
    s = conn_.Exec("SELECT coalesce(max(id), 0) FROM mbport_large_values", &r);
    if (s >= 0) next_large = std::atoll(Pq().getvalue(r.get(), 0, 0)) + 1;
  }
  if (s < 0) {
    Rollback();
    return s;
  }
  batch_.Start(next_large);
  version_ = *version;
  wait_ms_ = timeout_ms;
  writing_ = true;
  return S_OK;
}

HRESULT PgEngine::PrepareWrite(std::uint32_t timeout_ms, int* version,
                               bool* made_by_another) {
  PgResult r;
  if (HRESULT s = conn_.Exec(
          "SELECT current_setting('transaction_read_only') = 'on'", &r);
      s < 0) {
    return s;
  }
  if (std::string_view(Pq().getvalue(r.get(), 0, 0)) == "t") {
    SetErrorDescription(
        U16("store " + shown_ +
            ": the server is read-only (a standby, or read-only by "
            "default): writes go to its primary"));
    return StatusFromError(ERROR_ACCESS_DENIED);
  }
  // Past the time-out the server cancels a wait for a lock: 55P03, 148.
  // lock_timeout 0 would mean waiting for ever: then the lock is asked
  // for without waiting.
  if (timeout_ms > 0) {
    if (HRESULT s = conn_.RunText("SELECT set_config('lock_timeout', $1, true)",
                                  {std::to_string(timeout_ms) + "ms"}, &r);
        s < 0) {
      return s;
    }
  }
  if (HRESULT s = conn_.Exec("SELECT to_regclass('mbport_schema') IS NULL", &r);
      s < 0) {
    return s;
  }
  if (std::string_view(Pq().getvalue(r.get(), 0, 0)) == "t") {
    HRESULT s = CreateSchema();
    // Another first writer, still making the tables, holds them.
    if (StatusCode(s) == ERROR_PATH_BUSY) return Busy(timeout_ms);
    // The search_path names no schema there is: the URI's, or the default
    // ones.
    if (s < 0 && conn_.last_state() == "3F000") {
      conn_.SetReason(
          conn_.schema().empty()
              ? "the search_path names no schema to make the store in; name "
                "one with the URI's schema="
              : "the schema " + conn_.schema() +
                    " does not exist (the URI's schema=): make it before "
                    "the store's first write");
      return StatusFromError(ERROR_PATH_NOT_FOUND);
    }
    if (s < 0) {
      // A duplicate table or type: the other first writer's.
      *made_by_another =
          conn_.last_state() == "42P07" || conn_.last_state() == "23505";
      return s;
    }
  }
  const HRESULT s = conn_.Exec(
      timeout_ms > 0 ? "SELECT version FROM mbport_schema FOR UPDATE"
                     : "SELECT version FROM mbport_schema FOR UPDATE NOWAIT",
      &r);
  if (StatusCode(s) == ERROR_PATH_BUSY) return Busy(timeout_ms);
  if (s < 0) return s;
  *version =
      Pq().ntuples(r.get()) == 1 ? std::atoi(Pq().getvalue(r.get(), 0, 0)) : 0;
  if (*version < 1 || *version > kSchemaVersion) {
    return NewerSchema(shown_, *version);
  }
  // The time-out is the caller's wait for the store. Once the store is
  // held, the transaction's own statements may still wait for the
  // server's locks (on its catalog when a temporary table is made, which
  // autovacuum may hold for a moment); such a wait is not another
  // writer's, and it gets at least kLeastInnerWaitMs.
  if (timeout_ms > 0 && timeout_ms < kLeastInnerWaitMs) {
    if (HRESULT st =
            conn_.RunText("SELECT set_config('lock_timeout', $1, true)",
                          {std::to_string(kLeastInnerWaitMs) + "ms"}, &r);
        st < 0) {
      return st;
    }
  }
  return S_OK;
}

HRESULT PgEngine::Busy(std::uint32_t timeout_ms) {
  conn_.Rollback();
  std::string holder = "another writer holds the store's write lock";
  PgResult r;
  if (conn_.Exec("SELECT a.application_name, "
                 "floor(extract(epoch FROM now() - a.xact_start))::bigint "
                 "FROM pg_stat_activity a, mbport_schema s "
                 "WHERE a.backend_xid = s.xmax LIMIT 1",
                 &r) >= 0 &&
      Pq().ntuples(r.get()) == 1 && !Pq().getisnull(r.get(), 0, 1)) {
    holder = std::string(Pq().getvalue(r.get(), 0, 0)) +
             " has held the store's write lock for " +
             Pq().getvalue(r.get(), 0, 1) + " s";
  }
  SetErrorDescription(U16("store " + shown_ + ": busy: " + holder +
                          " (waited " + std::to_string(timeout_ms) + " ms)"));
  return StatusFromError(ERROR_PATH_BUSY);
}

HRESULT PgEngine::Commit() {
  HRESULT s = Flush();
  if (s >= 0) s = conn_.Commit();
  if (s < 0) Rollback();
  Forget();
  return s;
}

void PgEngine::Rollback() {
  Forget();
  conn_.Rollback();
}

}  // namespace mb
