#include "store/pg/pg_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "store/location.h"
#include "store/pg/pg_connection.h"
#include "store/pg/pg_copy_rows.h"
#include "store/pg/pg_read_ahead.h"
#include "store/pg/pg_write_ahead.h"
#include "store/pg/pg_write_batch.h"

namespace mb {
namespace {

// The items' table leaves half of each page free: a replacement's new row
// version then fits beside the old one, which spares the index entries a
// row moved elsewhere needs, and an import over an existing tree rewrites
// its items about three times as fast.
const char kSchema[] =
    "CREATE TABLE mbport_schema(version integer NOT NULL);"
    "CREATE TABLE mbport_keys("
    "  id bigint PRIMARY KEY,"
    "  parent bigint NOT NULL,"
    "  name bytea NOT NULL,"
    "  UNIQUE (parent, name));"
    "CREATE INDEX mbport_keys_in_order ON mbport_keys(parent, id);"
    "CREATE TABLE mbport_items("
    "  id bigint PRIMARY KEY,"
    "  key bigint NOT NULL,"
    "  ident bigint NOT NULL,"
    "  attributes bigint NOT NULL,"
    "  user_type bigint NOT NULL,"
    "  data_type bigint NOT NULL,"
    "  data_tag bigint NOT NULL,"
    "  value bytea NOT NULL,"
    "  UNIQUE (key, ident)) WITH (fillfactor = 50);"
    "CREATE INDEX mbport_items_in_order ON mbport_items(key, id);";

// The history of revisions, new in schema version 2: a store of version 1
// gets it at its first write.
const char kHistorySchema[] =
    "CREATE TABLE mbport_history("
    "  revision bigint PRIMARY KEY,"
    "  changes bytea NOT NULL)";

// The channel a commit that took a revision notifies, for the watchers of
// every store in the database.
const char kHistoryChannel[] = "mbport_history";

bool IsUndefinedTable(const PGresult* r) {
  const char* state = Pq().resultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr && std::string_view(state) == "42P01";
}

// Sets the reason for a store whose schema this build cannot use.
HRESULT NewerSchema(const std::string& shown, int version) {
  SetErrorDescription(U16("store " + shown + ": a store of schema version " +
                          std::to_string(version) +
                          ", newer than this build reads (" +
                          std::to_string(kPgSchemaVersion) + ")"));
  return E_FAIL;
}

class PgSession : public StoreSession {
 public:
  explicit PgSession(std::string uri)
      : shown_(ShownStoreLocation(uri)), conn_(std::move(uri), shown_) {}

  // Connects, and checks that the database's store, if it has one yet, is
  // of a schema version no newer than ours. The connection stays for the
  // session's transactions.
  HRESULT CheckSchema() {
    if (HRESULT s = conn_.Connect(); s < 0) return s;
    PgResult r;
    const HRESULT s = conn_.Exec("SELECT version FROM mbport_schema", &r);
    if (s >= 0) {
      const int version = Pq().ntuples(r.get()) == 1
                              ? std::atoi(Pq().getvalue(r.get(), 0, 0))
                              : 0;
      return version >= 1 && version <= kPgSchemaVersion
                 ? S_OK
                 : NewerSchema(shown_, version);
    }
    if (r && IsUndefinedTable(r.get())) {
      ClearErrorDescription();  // no store yet: the first write makes it
      return S_OK;
    }
    return s;
  }

  HRESULT BeginSnapshot() override {
    Forget();
    if (HRESULT s = Begin("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        s < 0) {
      return s;
    }
    // The first statement fixes the snapshot.
    PgResult r;
    if (HRESULT s = conn_.Exec("SELECT to_regclass('mbport_schema') IS NULL, "
                               "to_regclass('mbport_history') IS NOT NULL",
                               &r);
        s < 0) {
      Rollback();
      return s;
    }
    empty_ = std::string_view(Pq().getvalue(r.get(), 0, 0)) == "t";
    has_history_ = std::string_view(Pq().getvalue(r.get(), 0, 1)) == "t";
    return S_OK;
  }

  HRESULT BeginWrite(std::uint32_t timeout_ms, KeyId* first_new_key) override {
    Forget();
    // A first write makes the store's tables; two first writers at once
    // cannot both: the one that loses starts over, finding them there.
    HRESULT s = E_FAIL;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A writer looks rows up by key, a batch at a time, which an index
      // serves best. A store that a large import has just filled has no
      // statistics until the server gathers them, and the planner would
      // meanwhile read a whole table for each batch, and compile the plans
      // it then thinks costly.
      if (HRESULT b = Begin(
              "BEGIN; SET LOCAL jit = off; SET LOCAL enable_hashjoin = off; "
              "SET LOCAL enable_mergejoin = off");
          b < 0) {
        return b;
      }
      bool made_by_another = false;
      s = PrepareWrite(timeout_ms, &made_by_another);
      if (s >= 0 || !made_by_another) break;
      Rollback();
    }
    KeyId next_key = 1;
    std::int64_t next_item = 1;
    if (s >= 0) s = NextIds(&next_key, &next_item);
    if (s < 0) {
      Rollback();
      return s;
    }
    batch_.Start(next_key, next_item);
    *first_new_key = next_key;
    empty_ = false;
    writing_ = true;
    return S_OK;
  }

  HRESULT Commit() override {
    HRESULT s = batch_.Flush(&conn_);
    if (s >= 0) s = conn_.Commit();
    if (s < 0) Rollback();
    Forget();
    return s;
  }

  void Rollback() override {
    Forget();
    conn_.Rollback();
  }

  HRESULT FindChild(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    if (writing_ && batch_.Knows(parent, name, child)) return S_OK;
    return writing_ ? WriterFindChild(parent, name, child)
                    : DbFindChild(parent, name, child);
  }

  HRESULT InsertKey(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    *child = kNoKey;
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    KeyId there = kNoKey;
    if (batch_.Knows(parent, name, &there)) {
      if (there != kNoKey) return S_OK;
    } else {
      if (HRESULT s = WriterFindChild(parent, name, &there); s < 0) return s;
      if (there != kNoKey) return S_OK;
    }
    *child = batch_.AddKey(parent, name);
    return batch_.FlushIfFull(&conn_);
  }

  HRESULT DeleteSubtree(KeyId key, bool keep_key) override {
    if (HRESULT s = batch_.Flush(&conn_); s < 0) return s;
    batch_.ForgetKeys();  // what was made may be gone now
    looked_up_.Forget();
    static const PgStatement items{
        "delete_items",
        "WITH RECURSIVE sub(id) AS ("
        "SELECT $1::bigint WHERE $2::bigint = 0 UNION ALL "
        "SELECT id FROM mbport_keys WHERE parent = $1 AND $2 != 0 UNION ALL "
        "SELECT k.id FROM mbport_keys k JOIN sub ON k.parent = sub.id) "
        "DELETE FROM mbport_items WHERE key IN (SELECT id FROM sub)",
        2};
    static const PgStatement keys{
        "delete_keys",
        "WITH RECURSIVE sub(id) AS ("
        "SELECT $1::bigint WHERE $2::bigint = 0 UNION ALL "
        "SELECT id FROM mbport_keys WHERE parent = $1 AND $2 != 0 UNION ALL "
        "SELECT k.id FROM mbport_keys k JOIN sub ON k.parent = sub.id) "
        "DELETE FROM mbport_keys WHERE id IN (SELECT id FROM sub)",
        2};
    PgResult r;
    const std::int64_t keep = keep_key ? 1 : 0;
    if (HRESULT s = conn_.Run(items, PgParams().Int(key).Int(keep), &r);
        s < 0) {
      return s;
    }
    return conn_.Run(keys, PgParams().Int(key).Int(keep), &r);
  }

  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       std::vector<ChildKey>* out) override {
    if (HRESULT s = batch_.Flush(&conn_); s < 0) return s;
    if (writing_) return DbListChildren(parent, after, limit, out);
    if (!(after == 0 && limit == PgReadAhead::kRows &&
          ahead_.TakeChildren(parent, out))) {
      if (HRESULT s = DbListChildren(parent, after, limit, out); s < 0) {
        return s;
      }
    }
    return empty_ ? S_OK : ahead_.Fetch(&conn_, *out);
  }

  HRESULT ListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                    std::size_t byte_budget,
                    std::vector<StoredItem>* out) override {
    if (HRESULT s = FlushFor(key); s < 0) return s;
    if (!writing_ && after_row == 0 && limit == PgReadAhead::kRows &&
        byte_budget == PgReadAhead::kBytes && ahead_.TakeItems(key, out)) {
      return S_OK;
    }
    out->clear();
    if (empty_) return S_OK;
    // The budget is applied by the server: rows are returned while the
    // values before each one hold less than the budget, so at least one.
    static const PgStatement s{
        "list_items",
        "SELECT id, ident, attributes, user_type, data_type, data_tag, value "
        "FROM (SELECT *, sum(length(value)) OVER (ORDER BY id) AS upto "
        "FROM (SELECT * FROM mbport_items WHERE key=$1 AND id>$2 "
        "ORDER BY id LIMIT $3) AS batch) AS counted "
        "WHERE upto - length(value) < $4 ORDER BY id",
        4};
    PgResult r;
    if (HRESULT st = conn_.Run(s,
                               PgParams()
                                   .Int(key)
                                   .Int(after_row)
                                   .Int(static_cast<std::int64_t>(limit))
                                   .Int(static_cast<std::int64_t>(byte_budget)),
                               &r);
        st < 0) {
      return st;
    }
    const int n = Pq().ntuples(r.get());
    out->resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      ReadPgItem(r.get(), i, 0, &(*out)[static_cast<std::size_t>(i)]);
    }
    return S_OK;
  }

  HRESULT FindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                   bool* found) override {
    *found = false;
    if (HRESULT s = FlushFor(key); s < 0) return s;
    if (empty_) return S_OK;
    static const PgStatement s{
        "find_item",
        "SELECT id, ident, attributes, user_type, data_type, "
        "data_tag, value FROM mbport_items WHERE key=$1 AND ident=$2",
        2};
    PgResult r;
    if (HRESULT st = conn_.Run(s, PgParams().Int(key).Int(identifier), &r);
        st < 0) {
      return st;
    }
    if (Pq().ntuples(r.get()) > 0) {
      ReadPgItem(r.get(), 0, 0, item);
      *found = true;
    }
    return S_OK;
  }

  HRESULT ListItemAttributes(KeyId key,
                             std::vector<ItemAttributes>* out) override {
    out->clear();
    if (writing_ && looked_up_.TakeItemAttributes(key, out)) return S_OK;
    if (HRESULT s = FlushFor(key); s < 0) return s;
    if (empty_) return S_OK;
    static const PgStatement s{
        "item_attributes",
        "SELECT ident, attributes FROM mbport_items WHERE key=$1", 1};
    PgResult r;
    if (HRESULT st = conn_.Run(s, PgParams().Int(key), &r); st < 0) return st;
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      out->push_back(
          {static_cast<std::uint32_t>(GetInt8(Pq().getvalue(r.get(), i, 0))),
           static_cast<std::uint32_t>(GetInt8(Pq().getvalue(r.get(), i, 1)))});
    }
    return S_OK;
  }

  HRESULT InsertItem(KeyId key, const Item& item) override {
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    batch_.AddItem(key, item);
    looked_up_.ForgetItems(key);
    return batch_.FlushIfFull(&conn_);
  }

  HRESULT ReplaceItem(KeyId key, const Item& item) override {
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    batch_.ReplaceItem(key, item);
    looked_up_.ForgetItems(key);
    return batch_.FlushIfFull(&conn_);
  }

  HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                     bool* found) override {
    if (HRESULT s = batch_.Flush(&conn_); s < 0) return s;
    looked_up_.ForgetItems(key);
    static const PgStatement s{
        "delete_item", "DELETE FROM mbport_items WHERE key=$1 AND ident=$2", 2};
    PgResult r;
    if (HRESULT st = conn_.Run(s, PgParams().Int(key).Int(identifier), &r);
        st < 0) {
      return st;
    }
    *found = std::string_view(Pq().cmdTuples(r.get())) == "1";
    return S_OK;
  }

  // This layout keeps no counts: an enumeration's end is the rows' end.
  HRESULT ReadKeyCounts(KeyId, KeyCounts*, bool* kept) override {
    *kept = false;
    return S_OK;
  }

  HRESULT RecordRevision(std::string_view changes, std::uint64_t keep,
                         std::uint64_t* revision) override {
    // One statement: the delete does not see the row the insert adds, and
    // the notification is sent at the commit, not before.
    static const PgStatement s{
        "record_revision",
        "WITH next AS (SELECT coalesce(max(revision), 0) + 1 AS r "
        "FROM mbport_history), "
        "added AS (INSERT INTO mbport_history SELECT r, $1 FROM next), "
        "dropped AS (DELETE FROM mbport_history "
        "WHERE revision <= (SELECT r FROM next) - $2) "
        "SELECT r, pg_notify($3, r::text) FROM next",
        3};
    PgResult r;
    if (HRESULT st = conn_.Run(s,
                               PgParams()
                                   .Bytes(changes)
                                   .Int(static_cast<std::int64_t>(keep))
                                   .Bytes(kHistoryChannel),
                               &r);
        st < 0) {
      return st;
    }
    *revision =
        static_cast<std::uint64_t>(GetInt8(Pq().getvalue(r.get(), 0, 0)));
    return S_OK;
  }

  HRESULT ReadRevisionSpan(std::uint64_t* newest,
                           std::uint64_t* oldest) override {
    *newest = 0;
    *oldest = 1;
    if (empty_ || !has_history_) return S_OK;  // no history kept yet
    static const PgStatement s{
        "revision_span",
        "SELECT coalesce(max(revision), 0), coalesce(min(revision), 0) "
        "FROM mbport_history",
        0};
    PgResult r;
    if (HRESULT st = conn_.Run(s, PgParams(), &r); st < 0) return st;
    *newest = static_cast<std::uint64_t>(GetInt8(Pq().getvalue(r.get(), 0, 0)));
    const std::int64_t min = GetInt8(Pq().getvalue(r.get(), 0, 1));
    *oldest = min > 0 ? static_cast<std::uint64_t>(min) : *newest + 1;
    return S_OK;
  }

  HRESULT ListRevisions(std::uint64_t after, std::size_t limit,
                        std::vector<RevisionRecord>* out) override {
    out->clear();
    if (empty_ || !has_history_) return S_OK;
    static const PgStatement s{
        "list_revisions",
        "SELECT revision, changes FROM mbport_history WHERE revision > $1 "
        "ORDER BY revision LIMIT $2",
        2};
    PgResult r;
    if (HRESULT st = conn_.Run(s,
                               PgParams()
                                   .Int(static_cast<std::int64_t>(after))
                                   .Int(static_cast<std::int64_t>(limit)),
                               &r);
        st < 0) {
      return st;
    }
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      RevisionRecord& record = out->emplace_back();
      record.revision =
          static_cast<std::uint64_t>(GetInt8(Pq().getvalue(r.get(), i, 0)));
      record.changes.assign(
          Pq().getvalue(r.get(), i, 1),
          static_cast<std::size_t>(Pq().getlength(r.get(), i, 1)));
    }
    return S_OK;
  }

  // A commit that took a revision notifies the channel; notifications that
  // came while the session read are kept by libpq until asked for.
  HRESULT WaitForCommit(std::uint32_t timeout_ms) override {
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

  // Both scans read a page of rows at a time, each page starting after the
  // last row of the one before in the scan's order, which the unique index
  // of the table keeps.
  HRESULT ScanKeys(const KeyRowVisitor& visit) override {
    if (HRESULT s = batch_.Flush(&conn_); s < 0) return s;
    if (empty_) return S_OK;
    static const PgStatement first{"scan_keys_first",
                                   "SELECT id, name, parent FROM mbport_keys "
                                   "ORDER BY parent, name, id LIMIT $1",
                                   1};
    static const PgStatement next{"scan_keys_next",
                                  "SELECT id, name, parent FROM mbport_keys "
                                  "WHERE (parent, name, id) > ($1, $2, $3) "
                                  "ORDER BY parent, name, id LIMIT $4",
                                  4};
    ChildKey last{kNoKey, u""};
    KeyId last_parent = kNoKey;
    for (bool first_page = true;; first_page = false) {
      PgResult r;
      const HRESULT s = first_page
                            ? conn_.Run(first, PgParams().Int(kScanRows), &r)
                            : conn_.Run(next,
                                        PgParams()
                                            .Int(last_parent)
                                            .Bytes(Utf16Le(last.name))
                                            .Int(last.id)
                                            .Int(kScanRows),
                                        &r);
      if (s < 0) return s;
      const int n = Pq().ntuples(r.get());
      for (int i = 0; i < n; ++i) {
        ReadPgChild(r.get(), i, 0, &last);
        last_parent = GetInt8(Pq().getvalue(r.get(), i, 2));
        visit(last.id, last_parent, last.name);
      }
      if (n < kScanRows) return S_OK;
    }
  }

  HRESULT ScanItems(const ItemRowVisitor& visit) override {
    if (HRESULT s = batch_.Flush(&conn_); s < 0) return s;
    if (empty_) return S_OK;
    static const PgStatement first{"scan_items_first",
                                   "SELECT key, ident, id FROM mbport_items "
                                   "ORDER BY key, ident, id LIMIT $1",
                                   1};
    static const PgStatement next{"scan_items_next",
                                  "SELECT key, ident, id FROM mbport_items "
                                  "WHERE (key, ident, id) > ($1, $2, $3) "
                                  "ORDER BY key, ident, id LIMIT $4",
                                  4};
    std::int64_t key = 0, ident = 0, row = 0;
    for (bool first_page = true;; first_page = false) {
      PgResult r;
      const HRESULT s =
          first_page
              ? conn_.Run(first, PgParams().Int(kScanRows), &r)
              : conn_.Run(
                    next,
                    PgParams().Int(key).Int(ident).Int(row).Int(kScanRows), &r);
      if (s < 0) return s;
      const int n = Pq().ntuples(r.get());
      for (int i = 0; i < n; ++i) {
        key = GetInt8(Pq().getvalue(r.get(), i, 0));
        ident = GetInt8(Pq().getvalue(r.get(), i, 1));
        row = GetInt8(Pq().getvalue(r.get(), i, 2));
        visit(key, static_cast<std::uint32_t>(ident));
      }
      if (n < kScanRows) return S_OK;
    }
  }

  // The names this engine cannot read as UTF-16LE. A check of the server's
  // own pages needs an extension (amcheck) that a store's user cannot count
  // on: there is none here.
  HRESULT CheckStorage(std::vector<std::string>* problems) override {
    if (HRESULT s = batch_.Flush(&conn_); s < 0) return s;
    if (empty_) return S_OK;
    static const PgStatement s{
        "odd_names",
        "SELECT id, length(name)::bigint FROM mbport_keys "
        "WHERE length(name) % 2 = 1 ORDER BY id LIMIT 100",
        0};
    PgResult r;
    if (HRESULT st = conn_.Run(s, PgParams(), &r); st < 0) return st;
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      problems->push_back(
          "key " + std::to_string(GetInt8(Pq().getvalue(r.get(), i, 0))) +
          ": a name of " +
          std::to_string(GetInt8(Pq().getvalue(r.get(), i, 1))) +
          " bytes, which UTF-16LE cannot be");
    }
    return S_OK;
  }

 private:
  // Rows per page of a scan.
  static constexpr int kScanRows = 10000;

  // Opens a transaction with sql, connecting first. A connection the server
  // dropped since the last transaction (it was idle too long, the server
  // restarted) is only found out now: it is made afresh once, which loses
  // nothing, as no transaction was open on it.
  HRESULT Begin(const char* sql) {
    if (HRESULT s = conn_.Connect(); s < 0) return s;
    HRESULT s = conn_.Exec(sql);
    if (s < 0 && conn_.lost()) {
      if (HRESULT c = conn_.Connect(); c < 0) return c;
      s = conn_.Exec(sql);
    }
    return s;
  }

  // Before a read of key's items: sends what is pending of them, if any
  // (what is pending of other keys can wait).
  HRESULT FlushFor(KeyId key) {
    return batch_.Pending(key) ? batch_.Flush(&conn_) : S_OK;
  }

  // Forgets what belongs to the transaction that ends: the writer's own
  // rows, and what a reader fetched ahead from its snapshot.
  void Forget() {
    writing_ = false;
    batch_.Drop();
    ahead_.Forget();
    looked_up_.Forget();
  }

  // A writer's look-up of a child the batch does not know: among what was
  // fetched ahead, or in the database.
  HRESULT WriterFindChild(KeyId parent, std::u16string_view name,
                          KeyId* child) {
    bool known = false;
    if (HRESULT s = looked_up_.FindChild(
            &conn_, parent, name,
            [this](KeyId key) { return batch_.Pending(key); }, child, &known);
        s < 0 || known) {
      return s;
    }
    return DbFindChild(parent, name, child);
  }

  HRESULT DbFindChild(KeyId parent, std::u16string_view name, KeyId* child) {
    *child = kNoKey;
    if (empty_) return S_OK;
    static const PgStatement s{
        "find_child", "SELECT id FROM mbport_keys WHERE parent=$1 AND name=$2",
        2};
    PgResult r;
    if (HRESULT st =
            conn_.Run(s, PgParams().Int(parent).Bytes(Utf16Le(name)), &r);
        st < 0) {
      return st;
    }
    if (Pq().ntuples(r.get()) > 0) {
      *child = GetInt8(Pq().getvalue(r.get(), 0, 0));
    }
    return S_OK;
  }

  HRESULT DbListChildren(KeyId parent, KeyId after, std::size_t limit,
                         std::vector<ChildKey>* out) {
    out->clear();
    if (empty_) return S_OK;
    static const PgStatement s{
        "list_children",
        "SELECT id, name FROM mbport_keys WHERE parent=$1 AND "
        "id>$2 ORDER BY id LIMIT $3",
        3};
    PgResult r;
    if (HRESULT st = conn_.Run(s,
                               PgParams().Int(parent).Int(after).Int(
                                   static_cast<std::int64_t>(limit)),
                               &r);
        st < 0) {
      return st;
    }
    const int n = Pq().ntuples(r.get());
    out->resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      ReadPgChild(r.get(), i, 0, &(*out)[static_cast<std::size_t>(i)]);
    }
    return S_OK;
  }

  // In a new transaction: refuses a server that cannot write, makes the
  // store's tables if there are none yet, and takes the store's write lock,
  // waiting up to timeout_ms. The lock is a row lock on the store's own
  // schema row: only a role that may write the store can take it, and it
  // covers that store alone (another schema or database has its own).
  // *made_by_another is set when another first writer made the tables
  // meanwhile: the transaction must start over.
  HRESULT PrepareWrite(std::uint32_t timeout_ms, bool* made_by_another) {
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
      if (HRESULT s =
              conn_.RunText("SELECT set_config('lock_timeout', $1, true)",
                            {std::to_string(timeout_ms) + "ms"}, &r);
          s < 0) {
        return s;
      }
    }
    if (HRESULT s =
            conn_.Exec("SELECT to_regclass('mbport_schema') IS NULL", &r);
        s < 0) {
      return s;
    }
    if (std::string_view(Pq().getvalue(r.get(), 0, 0)) == "t") {
      const std::string stamp = "INSERT INTO mbport_schema VALUES(" +
                                std::to_string(kPgSchemaVersion) + ")";
      HRESULT s = conn_.Exec(kSchema, &r);
      if (s >= 0) s = conn_.Exec(kHistorySchema, &r);
      if (s >= 0) s = conn_.Exec(stamp.c_str(), &r);
      // Another first writer, still making the tables, holds them.
      if (StatusCode(s) == ERROR_PATH_BUSY) return Busy(timeout_ms);
      if (s < 0) {
        // A duplicate table or type: the other first writer's.
        const char* state =
            r ? Pq().resultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        *made_by_another =
            state != nullptr && (std::string_view(state) == "42P07" ||
                                 std::string_view(state) == "23505");
      }
      if (s < 0) return s;
    }
    const HRESULT s = conn_.Exec(
        timeout_ms > 0 ? "SELECT version FROM mbport_schema FOR UPDATE"
                       : "SELECT version FROM mbport_schema FOR UPDATE NOWAIT",
        &r);
    if (StatusCode(s) == ERROR_PATH_BUSY) return Busy(timeout_ms);
    if (s < 0) return s;
    const int version = Pq().ntuples(r.get()) == 1
                            ? std::atoi(Pq().getvalue(r.get(), 0, 0))
                            : 0;
    if (version < 1 || version > kPgSchemaVersion) {
      return NewerSchema(shown_, version);
    }
    // Version 1 to 2, under the write lock and inside the transaction: its
    // commit makes it, or nothing of it stays.
    if (version < 2) {
      if (HRESULT s = conn_.Exec(kHistorySchema, &r); s < 0) return s;
      const std::string stamp = "UPDATE mbport_schema SET version = " +
                                std::to_string(kPgSchemaVersion);
      if (HRESULT s = conn_.Exec(stamp.c_str(), &r); s < 0) return s;
    }
    return S_OK;
  }

  // The write lock was not had within timeout_ms: says so, and who holds
  // it for how long where the server tells (it does for the same role).
  HRESULT Busy(std::uint32_t timeout_ms) {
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

  HRESULT NextIds(KeyId* next_key, std::int64_t* next_item) {
    PgResult r;
    if (HRESULT s =
            conn_.Exec("SELECT (SELECT coalesce(max(id), 0) FROM mbport_keys), "
                       "(SELECT coalesce(max(id), 0) FROM mbport_items)",
                       &r);
        s < 0) {
      return s;
    }
    *next_key = std::atoll(Pq().getvalue(r.get(), 0, 0)) + 1;
    *next_item = std::atoll(Pq().getvalue(r.get(), 0, 1)) + 1;
    return S_OK;
  }

  std::string shown_;  // the URI as reasons show it
  PgConnection conn_;
  bool empty_ = true;  // this transaction sees a database with no store yet
  bool has_history_ = false;  // and a store with the history's table
  bool standby_ = false;      // the server is a standby: waits poll
  int standby_waits_ = 0;
  bool writing_ = false;
  PgWriteBatch batch_;
  PgReadAhead ahead_;       // a reader's, from its snapshot
  PgWriteAhead looked_up_;  // a writer's, from its transaction
};

HRESULT NoLibPq() {
  SetErrorDescription(
      u"the PostgreSQL client library (libpq.so.5, Debian's libpq5) is not "
      u"installed");
  return E_FAIL;
}

}  // namespace

HRESULT CheckPgStore(const std::string& uri,
                     std::unique_ptr<StoreSession>* checked) {
  if (LoadLibPq() == nullptr) return NoLibPq();
  auto session = std::make_unique<PgSession>(uri);
  if (HRESULT s = session->CheckSchema(); s < 0) return s;
  *checked = std::move(session);
  return S_OK;
}

HRESULT OpenPgSession(const std::string& uri, bool for_write,
                      std::unique_ptr<StoreSession>* out) {
  (void)for_write;  // one kind of session serves both
  if (LoadLibPq() == nullptr) return NoLibPq();
  *out = std::make_unique<PgSession>(uri);
  return S_OK;
}

}  // namespace mb
