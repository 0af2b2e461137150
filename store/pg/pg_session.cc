#include "store/pg/pg_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "store/location.h"
#include "store/packed_items.h"
#include "store/packed_row_items.h"
#include "store/pg/pg_connection.h"
#include "store/pg/pg_copy_rows.h"
#include "store/pg/pg_read_ahead.h"
#include "store/pg/pg_write_ahead.h"
#include "store/pg/pg_write_batch.h"

namespace mb {
namespace {

// Keys as schema version 1 made them. (Their items had a table of their
// own then, mbport_items, a row per item, which version 3 drops.)
const char kKeysSchema[] =
    "CREATE TABLE mbport_schema(version integer NOT NULL);"
    "CREATE TABLE mbport_keys("
    "  id bigint PRIMARY KEY,"
    "  parent bigint NOT NULL,"
    "  name bytea NOT NULL,"
    "  UNIQUE (parent, name));"
    "CREATE INDEX mbport_keys_in_order ON mbport_keys(parent, id);";

// The history of revisions, new in schema version 2: a store of version 1
// gets it at its first write.
const char kHistorySchema[] =
    "CREATE TABLE mbport_history("
    "  revision bigint PRIMARY KEY,"
    "  changes bytea NOT NULL)";

// Version 3: a key's row holds its items, packed (store/packed_items.h),
// with their number and the number of its children; values too large to
// pack have rows of their own. The root, which has no name, gets a row
// (id 0, parent -1) for its items and counts. The keys' table leaves half
// of each page free: a key's row rewritten with its items' change then
// fits beside the old one, which spares the index entries a row moved
// elsewhere needs (an import over an existing tree rewrites rows about
// three times as fast).
const char kPackedSchema[] =
    "ALTER TABLE mbport_keys ADD COLUMN subkeys bigint NOT NULL DEFAULT 0,"
    "  ADD COLUMN items bigint NOT NULL DEFAULT 0,"
    "  ADD COLUMN data bytea NOT NULL DEFAULT '\\x',"
    "  SET (fillfactor = 50);"
    "CREATE TABLE mbport_large_values("
    "  id bigint PRIMARY KEY,"
    "  key bigint NOT NULL,"
    "  value bytea NOT NULL);"
    "CREATE INDEX mbport_large_values_by_key ON mbport_large_values(key);"
    "INSERT INTO mbport_keys(id, parent, name) VALUES(0, -1, '\\x')";

// What version 3 drops once the items are packed.
const char kRowPerItemDrop[] = "DROP TABLE mbport_items";

// The id of the root's row in version 3.
constexpr KeyId kRootRow = 0;
// How long a write transaction's statements may wait for a server lock
// once the store's write lock is held, whatever the caller's time-out.
constexpr std::uint32_t kLeastInnerWaitMs = 10000;

// A page of key rows in the order of their ids (one statement object: the
// connection prepares each once).
const PgStatement kScanRowsStatement{
    "scan_rows",
    "SELECT id, items, data FROM (SELECT *, sum(length(data)) OVER "
    "(ORDER BY id) AS upto FROM (SELECT id, items, data FROM mbport_keys "
    "WHERE id > $1 ORDER BY id LIMIT $2) AS batch) AS counted "
    "WHERE upto - length(data) < $3 ORDER BY id",
    3};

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

class PgSession : public StoreSession, private PackedRowItems<PgSession> {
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

  // The snapshot's first statement fixes it, and tells which layout it
  // sees: version 3 is the one with a table of large values.
  HRESULT BeginSnapshot() override {
    Forget();
    if (HRESULT s = Begin("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        s < 0) {
      return s;
    }
    PgResult r;
    if (HRESULT s = conn_.Exec("SELECT to_regclass('mbport_schema') IS NULL, "
                               "to_regclass('mbport_history') IS NOT NULL, "
                               "to_regclass('mbport_large_values') IS NOT NULL",
                               &r);
        s < 0) {
      Rollback();
      return s;
    }
    empty_ = std::string_view(Pq().getvalue(r.get(), 0, 0)) == "t";
    has_history_ = std::string_view(Pq().getvalue(r.get(), 0, 1)) == "t";
    packed_ = std::string_view(Pq().getvalue(r.get(), 0, 2)) == "t";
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
    std::int64_t next_large = 1;
    if (s >= 0) s = NextIds(&next_key, &next_large);
    if (s < 0) {
      Rollback();
      return s;
    }
    batch_.Start(next_key, next_large);
    *first_new_key = next_key;
    empty_ = false;
    packed_ = true;
    has_history_ = true;
    writing_ = true;
    return S_OK;
  }

  HRESULT Commit() override {
    HRESULT s = WritePending();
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
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    if (HRESULT s = WritePending(); s < 0) return s;
    open_.Clear();
    batch_.ForgetKeys();  // what was made may be gone now
    looked_up_.Forget();
    // The subtree's keys: the key itself ($2 = 0) or only its children.
#define MB_SUBTREE                                                      \
  "WITH RECURSIVE sub(id) AS ("                                         \
  "SELECT $1::bigint WHERE $2::bigint = 0 UNION ALL "                   \
  "SELECT id FROM mbport_keys WHERE parent = $1 AND $2 != 0 UNION ALL " \
  "SELECT k.id FROM mbport_keys k JOIN sub ON k.parent = sub.id) "
    static const PgStatement one_less{
        "one_subkey_less",
        "UPDATE mbport_keys SET subkeys = subkeys - 1 WHERE id = "
        "(SELECT parent FROM mbport_keys WHERE id = $1)",
        1};
    static const PgStatement large{
        "delete_large_values",
        MB_SUBTREE
        "DELETE FROM mbport_large_values WHERE key IN (SELECT id FROM sub)",
        2};
    static const PgStatement keys{
        "delete_keys",
        MB_SUBTREE "DELETE FROM mbport_keys WHERE id IN (SELECT id FROM sub)",
        2};
    static const PgStatement no_subkeys{
        "no_subkeys", "UPDATE mbport_keys SET subkeys = 0 WHERE id = $1", 1};
#undef MB_SUBTREE
    PgResult r;
    const std::int64_t keep = keep_key ? 1 : 0;
    // With keep_key the key has no children left; else its parent has one
    // fewer.
    if (!keep_key) {
      if (HRESULT s = conn_.Run(one_less, PgParams().Int(key), &r); s < 0) {
        return s;
      }
    }
    for (const PgStatement* s : {&large, &keys}) {
      if (HRESULT st = conn_.Run(*s, PgParams().Int(key).Int(keep), &r);
          st < 0) {
        return st;
      }
    }
    return keep_key ? conn_.Run(no_subkeys, PgParams().Int(key), &r) : S_OK;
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
    return empty_ ? S_OK : ahead_.Fetch(&conn_, *out, /*item_rows=*/!packed_);
  }

  // Rows of a packed key are positions: the n-th item's row is n, counted
  // from 1. A position stays an item's while the key's items do not
  // change, and every change of them starts its enumeration over.
  HRESULT ListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                    std::size_t byte_budget,
                    std::vector<StoredItem>* out) override {
    if (empty_) {
      out->clear();
      return S_OK;
    }
    if (!packed_) return ListItemRows(key, after_row, limit, byte_budget, out);
    if (writing_) {
      return ListOpenItems(key, after_row, limit, byte_budget, out);
    }
    std::size_t n = 0, bytes = 0;
    if (HRESULT s = ReadKeyRow(key); s < 0) return s;
    // A read that goes on from where the last one stopped starts there.
    read_.SkipTo(after_row);
    // Large values are read together once the batch is known.
    large_.clear();
    while (n < limit && bytes < byte_budget) {
      if (!read_.reader.Next(&read_.entry, /*copy_value=*/false)) break;
      StoredItem& row = RowSlot(out, n++);
      row.row = ++read_.next_row;
      CopyHeader(read_.entry, &row.item);
      if (read_.entry.large_row == 0) {
        row.item.value.assign(read_.reader.last_value());
      } else {
        row.item.value.clear();
        large_.push_back({n - 1, read_.entry.large_row, read_.entry.large_size,
                          read_.entry.item.identifier});
      }
      bytes += read_.entry.large_row == 0 ? row.item.value.size()
                                          : read_.entry.large_size;
    }
    out->resize(n);
    if (HRESULT s = ReadLargeValues(key, out); s < 0) return s;
    return Cut(key);
  }

  HRESULT FindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                   bool* found) override {
    *found = false;
    if (empty_) return S_OK;
    if (!packed_) return FindItemRow(key, identifier, item, found);
    return FindPackedItem(key, identifier, item, found);
  }

  HRESULT ListItemAttributes(KeyId key,
                             std::vector<ItemAttributes>* out) override {
    out->clear();
    if (empty_) return S_OK;
    if (!packed_) return ListItemRowAttributes(key, out);
    return ListPackedAttributes(key, out);
  }

  HRESULT InsertItem(KeyId key, const Item& item) override {
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    if (HRESULT s = OpenKey(key); s < 0) return s;
    open_.items.Append(item, StoreLargeValue(key, item));
    open_.changed = true;
    return S_OK;
  }

  // A replacement by the very item there (an import over the tree it
  // came from) changes nothing of the row: it is not written again.
  HRESULT ReplaceItem(KeyId key, const Item& item) override {
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    if (HRESULT s = OpenKey(key); s < 0) return s;
    const std::size_t at = open_.items.Find(item.identifier);
    if (at == PackedItemList::kNotThere) {
      SetErrorDescription(U16("store " + shown_ + ": key #" +
                              std::to_string(key) + " has no item #" +
                              std::to_string(item.identifier) + " to replace"));
      return E_FAIL;
    }
    std::string_view value;
    open_.items.Get(at, &open_.entry, &value);
    const Item& there = open_.entry.item;
    if (open_.entry.large_row == 0 && !IsLargeValue(item.value.size()) &&
        there.attributes == item.attributes &&
        there.userType == item.userType && there.dataType == item.dataType &&
        there.dataTag == item.dataTag && value == item.value) {
      return S_OK;
    }
    if (open_.entry.large_row != 0) {
      batch_.DropLargeValue(open_.entry.large_row);
    }
    open_.items.Replace(at, item, StoreLargeValue(key, item));
    open_.changed = true;
    return S_OK;
  }

  HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                     bool* found) override {
    *found = false;
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    if (HRESULT s = OpenKey(key); s < 0) return s;
    const std::size_t at = open_.items.Find(identifier);
    if (at == PackedItemList::kNotThere) return S_OK;
    std::string_view value;
    open_.items.Get(at, &open_.entry, &value);
    if (open_.entry.large_row != 0) {
      batch_.DropLargeValue(open_.entry.large_row);
    }
    open_.items.Erase(at);
    open_.changed = true;
    *found = true;
    return S_OK;
  }

  // The counts a packed key's row keeps; a store of a row per item keeps
  // none, and an enumeration's end is the rows' end.
  HRESULT ReadKeyCounts(KeyId key, KeyCounts* counts, bool* kept) override {
    *kept = false;
    if (empty_ || !packed_) return S_OK;
    if (writing_) {
      if (HRESULT s = WritePending(); s < 0) return s;
    } else if (key == read_.key) {
      *counts = read_.row.counts;
      *kept = true;
      return S_OK;
    } else if (auto it = counts_seen_.find(key); it != counts_seen_.end()) {
      *counts = it->second;
      *kept = true;
      return S_OK;
    }
    static const PgStatement s{
        "read_counts", "SELECT subkeys, items FROM mbport_keys WHERE id=$1", 1};
    PgResult r;
    if (HRESULT st = conn_.Run(s, PgParams().Int(key), &r); st < 0) return st;
    if (Pq().ntuples(r.get()) == 0) return Damaged(key, "its row is missing");
    counts->subkeys =
        static_cast<std::uint64_t>(GetInt8(Pq().getvalue(r.get(), 0, 0)));
    counts->items =
        static_cast<std::uint64_t>(GetInt8(Pq().getvalue(r.get(), 0, 1)));
    *kept = true;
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
  // of the table keeps. The root's row is not a key's.
  HRESULT ScanKeys(const KeyRowVisitor& visit) override {
    if (HRESULT s = batch_.Flush(&conn_); s < 0) return s;
    if (empty_) return S_OK;
    static const PgStatement first{"scan_keys_first",
                                   "SELECT id, name, parent FROM mbport_keys "
                                   "WHERE id != 0 "
                                   "ORDER BY parent, name, id LIMIT $1",
                                   1};
    static const PgStatement next{"scan_keys_next",
                                  "SELECT id, name, parent FROM mbport_keys "
                                  "WHERE (parent, name, id) > ($1, $2, $3) "
                                  "AND id != 0 "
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
    if (HRESULT s = WritePending(); s < 0) return s;
    if (empty_) return S_OK;
    if (!packed_) return ScanItemRows(visit);
    // A key's identifiers in order, duplicates kept: the check finds them.
    std::vector<std::uint32_t> identifiers;
    PackedEntry entry;
    return ScanPackedRows([&](KeyId key, std::int64_t, std::string_view data) {
      PackedItemReader reader(data);
      identifiers.clear();
      while (reader.Next(&entry, /*copy_value=*/false)) {
        identifiers.push_back(entry.item.identifier);
      }
      std::sort(identifiers.begin(), identifiers.end());
      for (std::uint32_t identifier : identifiers) visit(key, identifier);
    });
  }

  // The names this engine cannot read as UTF-16LE, and the key rows whose
  // items or counts do not hold together. A check of the server's own
  // pages needs an extension (amcheck) that a store's user cannot count
  // on: there is none here.
  HRESULT CheckStorage(std::vector<std::string>* problems) override {
    if (HRESULT s = WritePending(); s < 0) return s;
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
    return packed_ ? CheckPackedRows(problems) : S_OK;
  }

 private:
  friend class PackedRowItems<PgSession>;
  // Rows per page of a scan, and the bytes of packed items a page of key
  // rows holds at most (one row at least).
  static constexpr int kScanRows = 10000;
  static constexpr std::int64_t kScanBytes = 8 << 20;

  // The key whose items a write transaction holds.
  struct OpenItems {
    KeyId key = kNoKey;
    PackedItemList items;
    bool changed = false;  // since the key's row was read
    PackedEntry entry;     // storage reused for reading one of them
    std::string scratch;   // storage for a row looked up ahead

    void Clear() {
      key = kNoKey;
      items.Clear();
      changed = false;
    }
  };

  // The key row a snapshot read last, held while its items are read.
  struct ReadRow : PackedRowCursor {
    KeyId key = kNoKey;
    PgReadAhead::KeyRow row;
  };

  // A large value a batch of items read needs: the item at out's index,
  // the value's row and size, the item's identifier.
  struct LargeWanted {
    std::size_t at;
    std::int64_t row;
    std::uint32_t size;
    std::uint32_t identifier;
  };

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

  // Forgets what belongs to the transaction that ends: the writer's own
  // rows, and what a reader fetched ahead from its snapshot.
  void Forget() {
    writing_ = false;
    batch_.Drop();
    ahead_.Forget();
    looked_up_.Forget();
    open_.Clear();
    read_.key = kNoKey;
    counts_seen_.clear();
  }

  // A key row that does not hold together: 1392, with why.
  HRESULT Damaged(KeyId key, const std::string& why) {
    SetErrorDescription(U16("store " + shown_ + ": damaged: key #" +
                            std::to_string(key) + ": " + why));
    return StatusFromError(ERROR_FILE_CORRUPT);
  }

  // Reads key's row into read_, unless it is there already: fetched
  // ahead, or with the rows of the siblings that follow it.
  HRESULT ReadKeyRow(KeyId key) {
    if (read_.key == key) return S_OK;
    read_.key = kNoKey;
    if (!ahead_.TakeRow(key, &read_.row)) {
      if (HRESULT s = ahead_.FetchRows(&conn_, key); s < 0) return s;
      if (!ahead_.TakeRow(key, &read_.row)) {
        return Damaged(key, "its row is missing");
      }
    }
    read_.Start(read_.row.packed);
    read_.key = key;
    // The counts of the rows read, for the end of an enumeration of a
    // key's children, which comes after its descendants' rows were read.
    // Bounded: a key whose subtree outlasts them is asked for its counts
    // again, one query for a key with thousands of descendants.
    constexpr std::size_t kMostCountsSeen = 1 << 12;
    if (counts_seen_.size() >= kMostCountsSeen) counts_seen_.clear();
    counts_seen_[key] = read_.row.counts;
    return S_OK;
  }

  static void CopyHeader(const PackedEntry& entry, Item* item) {
    item->identifier = entry.item.identifier;
    item->attributes = entry.item.attributes;
    item->userType = entry.item.userType;
    item->dataType = entry.item.dataType;
    item->dataTag = entry.item.dataTag;
  }

  // The item of entry with its value: inline, the bytes given, or else
  // read from its row.
  HRESULT CopyEntry(KeyId key, const PackedEntry& entry,
                    std::string_view inline_value, Item* item) {
    CopyHeader(entry, item);
    if (entry.large_row == 0) {
      item->value.assign(inline_value);
      return S_OK;
    }
    // The writer's own large values may still be in its batch.
    if (writing_ && batch_.LargePending(entry.large_row)) {
      if (HRESULT s = batch_.Flush(&conn_); s < 0) return s;
    }
    std::vector<StoredItem> one(1);
    large_.assign(
        1, {0, entry.large_row, entry.large_size, entry.item.identifier});
    if (HRESULT s = ReadLargeValues(key, &one); s < 0) return s;
    item->value.swap(one[0].item.value);
    return S_OK;
  }

  // Reads the large values large_ names into the items of *out, with one
  // query.
  HRESULT ReadLargeValues(KeyId key, std::vector<StoredItem>* out) {
    if (large_.empty()) return S_OK;
    std::string ids = "{";
    for (const LargeWanted& wanted : large_) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(wanted.row);
    }
    ids += '}';
    static const PgStatement s{"read_large_values",
                               "SELECT id, value FROM mbport_large_values "
                               "WHERE id = ANY($1::text::bigint[])",
                               1};
    PgResult r;
    if (HRESULT st = conn_.Run(s, PgParams().Bytes(ids), &r); st < 0) {
      return st;
    }
    std::unordered_map<std::int64_t, int> found;
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      found.emplace(GetInt8(Pq().getvalue(r.get(), i, 0)), i);
    }
    for (const LargeWanted& wanted : large_) {
      const std::string item =
          "the value of item #" + std::to_string(wanted.identifier);
      auto it = found.find(wanted.row);
      if (it == found.end()) return Damaged(key, item + " is missing");
      const auto size =
          static_cast<std::size_t>(Pq().getlength(r.get(), it->second, 1));
      if (size != wanted.size) {
        return Damaged(key, item + " is " + std::to_string(size) +
                                " bytes, not " + std::to_string(wanted.size));
      }
      (*out)[wanted.at].item.value.assign(Pq().getvalue(r.get(), it->second, 1),
                                          size);
    }
    large_.clear();
    return S_OK;
  }

  // A large value of item, of key, gets its row (in the batch): its id;
  // else 0.
  std::int64_t StoreLargeValue(KeyId key, const Item& item) {
    if (!IsLargeValue(item.value.size())) return 0;
    return batch_.AddLargeValue(key, item.value);
  }

  // Makes key the open one, its items read from its row (as the batch
  // holds it, as looked up ahead, or from the database), having written
  // the row of the one open before.
  HRESULT OpenKey(KeyId key) {
    if (open_.key == key) return S_OK;
    if (HRESULT s = WriteOpenKey(); s < 0) return s;
    open_.Clear();
    std::string_view held;
    std::int64_t n = 0;
    bool whole = true;
    if (batch_.HeldItems(key, &held)) {
      whole = open_.items.Assign(held);
      n = static_cast<std::int64_t>(open_.items.size());
    } else if (looked_up_.TakeItems(key, &open_.scratch, &n)) {
      whole = open_.items.Assign(open_.scratch);
    } else {
      static const PgStatement s{
          "read_items", "SELECT items, data FROM mbport_keys WHERE id=$1", 1};
      PgResult r;
      if (HRESULT st = conn_.Run(s, PgParams().Int(key), &r); st < 0) {
        return st;
      }
      if (Pq().ntuples(r.get()) == 0) return Damaged(key, "its row is missing");
      n = GetInt8(Pq().getvalue(r.get(), 0, 0));
      whole = open_.items.Assign(std::string_view(
          Pq().getvalue(r.get(), 0, 1),
          static_cast<std::size_t>(Pq().getlength(r.get(), 0, 1))));
    }
    if (!whole || static_cast<std::int64_t>(open_.items.size()) != n) {
      open_.Clear();
      return Damaged(key, !whole ? "its items' bytes are cut"
                                 : "its row counts " + std::to_string(n) +
                                       " items and holds others");
    }
    open_.key = key;
    return S_OK;
  }

  // Hands the open key's row to the batch if its items changed.
  HRESULT WriteOpenKey() {
    if (open_.key == kNoKey || !open_.changed) return S_OK;
    batch_.SetItems(open_.key, open_.items.size(), open_.items.Bytes());
    looked_up_.ForgetItems(open_.key);
    open_.changed = false;
    return batch_.FlushIfFull(&conn_);
  }

  // Writes everything the transaction holds back: the open key's row and
  // the whole batch.
  HRESULT WritePending() {
    if (HRESULT s = WriteOpenKey(); s < 0) return s;
    return batch_.Flush(&conn_);
  }

  // Calls visit(id, items, data) for every key row, the root's too, in the
  // order of their ids, a page at a time.
  template <typename Visit>
  HRESULT ScanPackedRows(Visit visit) {
    const PgStatement& s = kScanRowsStatement;
    for (KeyId after = kRootRow - 1;;) {
      PgResult r;
      if (HRESULT st = conn_.Run(
              s, PgParams().Int(after).Int(kScanRows).Int(kScanBytes), &r);
          st < 0) {
        return st;
      }
      const int n = Pq().ntuples(r.get());
      if (n == 0) return S_OK;
      for (int i = 0; i < n; ++i) {
        after = GetInt8(Pq().getvalue(r.get(), i, 0));
        visit(after, GetInt8(Pq().getvalue(r.get(), i, 1)),
              std::string_view(
                  Pq().getvalue(r.get(), i, 2),
                  static_cast<std::size_t>(Pq().getlength(r.get(), i, 2))));
      }
    }
  }

  // The key rows whose packed items are cut short or are not as many as
  // the row counts, and those whose children are not as many as it counts.
  [[nodiscard]] HRESULT CheckPackedRows(std::vector<std::string>* problems) {
    constexpr std::size_t kMostShown = 100;
    std::size_t shown = 0;
    auto key_row = [](std::int64_t id) {
      return id == kRootRow ? std::string("the root's row")
                            : "key " + std::to_string(id);
    };
    PackedEntry entry;
    if (HRESULT s = ScanPackedRows(
            [&](KeyId key, std::int64_t items, std::string_view data) {
              if (shown >= kMostShown) return;
              PackedItemReader reader(data);
              std::int64_t held = 0;
              while (reader.Next(&entry, /*copy_value=*/false)) ++held;
              if (reader.damaged()) {
                problems->push_back(key_row(key) +
                                    ": its items' bytes end inside item " +
                                    std::to_string(held + 1));
                ++shown;
              } else if (held != items) {
                problems->push_back(key_row(key) + ": it counts " +
                                    std::to_string(items) +
                                    " items and holds " + std::to_string(held));
                ++shown;
              }
            });
        s < 0) {
      return s;
    }
    if (shown >= kMostShown) return S_OK;
    static const PgStatement s{
        "check_subkeys",
        "SELECT k.id, k.subkeys, count(c.id) FROM mbport_keys k LEFT JOIN "
        "mbport_keys c ON c.parent = k.id GROUP BY k.id "
        "HAVING k.subkeys != count(c.id) ORDER BY k.id LIMIT $1",
        1};
    PgResult r;
    if (HRESULT st = conn_.Run(
            s, PgParams().Int(static_cast<std::int64_t>(kMostShown - shown)),
            &r);
        st < 0) {
      return st;
    }
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      problems->push_back(
          key_row(GetInt8(Pq().getvalue(r.get(), i, 0))) + ": it counts " +
          std::to_string(GetInt8(Pq().getvalue(r.get(), i, 1))) +
          " subkeys and has " +
          std::to_string(GetInt8(Pq().getvalue(r.get(), i, 2))));
    }
    return S_OK;
  }

  // The reads of the row-per-item layout of versions 1 and 2, for a
  // snapshot of a store not yet converted.
  HRESULT ListItemRows(KeyId key, std::int64_t after_row, std::size_t limit,
                       std::size_t byte_budget, std::vector<StoredItem>* out) {
    if (after_row == 0 && limit == PgReadAhead::kRows &&
        byte_budget == PgReadAhead::kBytes && ahead_.TakeItems(key, out)) {
      return S_OK;
    }
    out->clear();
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

  HRESULT FindItemRow(KeyId key, std::uint32_t identifier, StoredItem* item,
                      bool* found) {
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

  HRESULT ListItemRowAttributes(KeyId key, std::vector<ItemAttributes>* out) {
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

  HRESULT ScanItemRows(const ItemRowVisitor& visit) {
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

  // A writer's look-up of a child the batch does not know: among what was
  // fetched ahead, or in the database.
  HRESULT WriterFindChild(KeyId parent, std::u16string_view name,
                          KeyId* child) {
    bool known = false;
    if (HRESULT s = looked_up_.FindChild(
            &conn_, parent, name,
            [this](KeyId key) {
              return batch_.Pending(key) || (key == open_.key && open_.changed);
            },
            child, &known);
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
  // store's tables if there are none yet, takes the store's write lock,
  // waiting up to timeout_ms, and converts a store of an earlier version.
  // The lock is a row lock on the store's own schema row: only a role that
  // may write the store can take it, and it covers that store alone
  // (another schema or database has its own). *made_by_another is set when
  // another first writer made the tables meanwhile: the transaction must
  // start over.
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
      HRESULT s = S_OK;
      for (const char* sql :
           {kKeysSchema, kHistorySchema, kPackedSchema, stamp.c_str()}) {
        if (s >= 0) s = conn_.Exec(sql, &r);
      }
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
    return version < kPgSchemaVersion ? Upgrade(version) : S_OK;
  }

  // Versions 1 and 2 to 3, under the write lock and inside the write
  // transaction (the server's DDL is transactional): its commit makes the
  // new layout whole, and a failure, a rollback or a lost connection
  // before leaves the old one as it was.
  HRESULT Upgrade(int version) {
    PgResult r;
    if (version < 2) {
      if (HRESULT s = conn_.Exec(kHistorySchema, &r); s < 0) return s;
    }
    if (HRESULT s = conn_.Exec(kPackedSchema, &r); s < 0) return s;
    batch_.Start(kRootRow + 1, 1);
    if (HRESULT s = PackItemRows(); s < 0) return s;
    if (HRESULT s = conn_.Exec(
            "UPDATE mbport_keys k SET subkeys = c.n FROM (SELECT parent, "
            "count(*) AS n FROM mbport_keys GROUP BY parent) AS c "
            "WHERE k.id = c.parent",
            &r);
        s < 0) {
      return s;
    }
    if (HRESULT s = conn_.Exec(kRowPerItemDrop, &r); s < 0) return s;
    const std::string stamp = "UPDATE mbport_schema SET version = " +
                              std::to_string(kPgSchemaVersion);
    return conn_.Exec(stamp.c_str(), &r);
  }

  // Packs the item rows of each key, in their order, into its row, a page
  // of rows at a time.
  HRESULT PackItemRows() {
    static const PgStatement page{
        "upgrade_items",
        "SELECT key, id, ident, attributes, user_type, data_type, data_tag, "
        "value FROM (SELECT *, sum(length(value)) OVER (ORDER BY key, id) AS "
        "upto FROM (SELECT * FROM mbport_items WHERE (key, id) > ($1, $2) "
        "ORDER BY key, id LIMIT $3) AS batch) AS counted "
        "WHERE upto - length(value) < $4 ORDER BY key, id",
        4};
    KeyId key = kNoKey;
    std::int64_t last = 0;
    StoredItem row;
    for (;;) {
      PgResult r;
      if (HRESULT s = conn_.Run(
              page,
              PgParams().Int(key).Int(last).Int(kScanRows).Int(kScanBytes), &r);
          s < 0) {
        return s;
      }
      const int n = Pq().ntuples(r.get());
      if (n == 0) break;
      for (int i = 0; i < n; ++i) {
        const KeyId of = GetInt8(Pq().getvalue(r.get(), i, 0));
        if (of != key) {
          if (HRESULT s = WriteOpenKey(); s < 0) return s;
          open_.Clear();
          open_.key = key = of;
        }
        ReadPgItem(r.get(), i, 1, &row);
        last = row.row;
        open_.items.Append(row.item, StoreLargeValue(key, row.item));
        open_.changed = true;
      }
    }
    if (HRESULT s = WritePending(); s < 0) return s;
    open_.Clear();
    // Items of a key that has no row had nowhere to go.
    PgResult r;
    if (HRESULT s =
            conn_.Exec("SELECT count(*) FROM mbport_items i WHERE NOT EXISTS "
                       "(SELECT 1 FROM mbport_keys k WHERE k.id = i.key)",
                       &r);
        s < 0) {
      return s;
    }
    const std::string lost = Pq().getvalue(r.get(), 0, 0);
    if (lost != "0") {
      SetErrorDescription(
          U16("store " + shown_ + ": damaged: " + lost +
              " item rows belong to no key; the store cannot be upgraded "
              "without losing them"));
      return StatusFromError(ERROR_FILE_CORRUPT);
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

  HRESULT NextIds(KeyId* next_key, std::int64_t* next_large) {
    PgResult r;
    if (HRESULT s =
            conn_.Exec("SELECT (SELECT coalesce(max(id), 0) FROM mbport_keys), "
                       "(SELECT coalesce(max(id), 0) FROM mbport_large_values)",
                       &r);
        s < 0) {
      return s;
    }
    *next_key = std::atoll(Pq().getvalue(r.get(), 0, 0)) + 1;
    *next_large = std::atoll(Pq().getvalue(r.get(), 0, 1)) + 1;
    return S_OK;
  }

  std::string shown_;  // the URI as reasons show it
  PgConnection conn_;
  bool empty_ = true;  // this transaction sees a database with no store yet
  bool has_history_ = false;  // and a store with the history's table
  bool packed_ = false;       // and a store of version 3, a row per key
  bool standby_ = false;      // the server is a standby: waits poll
  int standby_waits_ = 0;
  bool writing_ = false;
  PgWriteBatch batch_;
  OpenItems open_;                  // a writer's
  PgReadAhead ahead_;               // a reader's, from its snapshot
  ReadRow read_;                    // a reader's
  PgWriteAhead looked_up_;          // a writer's, from its transaction
  std::vector<LargeWanted> large_;  // storage reused by the reads of items
  // The counts of the rows a reader read, by key.
  std::unordered_map<KeyId, KeyCounts> counts_seen_;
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
