#include "store/pg_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metabase/status.h"
#include "platform/little_endian.h"
#include "store/libpq.h"
#include "store/pg_copy_rows.h"

namespace mb {
namespace {

// The loaded library; only called once LoadLibPq() has succeeded, which
// CheckPgStore makes sure of before any session exists.
const LibPq& Pq() { return *LoadLibPq(); }

// The advisory lock every write transaction holds ('MBST').
constexpr std::int64_t kWriteLock = 0x4D425354;

struct FinishConn {
  void operator()(PGconn* c) const { Pq().finish(c); }
};
struct ClearResult {
  void operator()(PGresult* r) const { Pq().clear(r); }
};
using Conn = std::unique_ptr<PGconn, FinishConn>;
using Result = std::unique_ptr<PGresult, ClearResult>;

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
    "  UNIQUE (key, ident));"
    "CREATE INDEX mbport_items_in_order ON mbport_items(key, id);";

HRESULT StatusFromSqlState(const char* state) {
  const std::string_view s = state != nullptr ? state : "";
  // Lock not had in time, cancelled, or a conflict with another writer.
  if (s == "55P03" || s == "57014" || s == "40001" || s == "40P01") {
    return StatusFromError(ERROR_PATH_BUSY);
  }
  if (s.starts_with("53")) return StatusFromError(ERROR_NOT_ENOUGH_MEMORY);
  if (s == "42501" || s.starts_with("28")) {
    return StatusFromError(ERROR_ACCESS_DENIED);
  }
  return E_FAIL;
}

HRESULT StatusOf(const PGresult* r) {
  switch (Pq().resultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_COPY_IN:
      return S_OK;
    default:
      return StatusFromSqlState(Pq().resultErrorField(r, PG_DIAG_SQLSTATE));
  }
}

bool IsUndefinedTable(const PGresult* r) {
  const char* state = Pq().resultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr && std::string_view(state) == "42P01";
}

// The parameters of one statement, all sent in binary: int8 as 8
// big-endian bytes, bytea as its bytes.
class Params {
 public:
  Params& Int(std::int64_t v) {
    std::string bytes(8, '\0');
    PutBigEndian(static_cast<std::uint64_t>(v), bytes.data(), 8);
    values_.push_back(std::move(bytes));
    return *this;
  }
  Params& Bytes(std::string_view bytes) {
    values_.emplace_back(bytes);
    return *this;
  }
  int count() const { return static_cast<int>(values_.size()); }
  // Valid until the next Int or Bytes.
  void Arrays(std::vector<const char*>* values, std::vector<int>* lengths,
              std::vector<int>* formats) const {
    for (const std::string& v : values_) {
      values->push_back(v.data());
      lengths->push_back(static_cast<int>(v.size()));
      formats->push_back(1);
    }
  }

 private:
  std::vector<std::string> values_;
};

// A statement prepared once per connection under a fixed name.
struct Statement {
  const char* name;
  const char* sql;
  int params;
};

class PgSession : public StoreSession {
 public:
  explicit PgSession(std::string uri) : uri_(std::move(uri)) {}

  HRESULT BeginSnapshot() override {
    ForgetTransaction();
    if (HRESULT s = Connect(); s < 0) return s;
    if (HRESULT s = Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        s < 0) {
      return s;
    }
    // The first statement fixes the snapshot.
    Result r(
        Pq().exec(conn_.get(), "SELECT to_regclass('mbport_schema') IS NULL"));
    if (HRESULT s = StatusOf(r.get()); s < 0) {
      Rollback();
      return s;
    }
    empty_ = std::string_view(Pq().getvalue(r.get(), 0, 0)) == "t";
    return S_OK;
  }

  HRESULT BeginWrite(std::uint32_t timeout_ms, KeyId* first_new_key) override {
    if (HRESULT s = Connect(); s < 0) return s;
    if (HRESULT s = Exec("BEGIN"); s < 0) return s;
    HRESULT s = LockStore(timeout_ms);
    if (s >= 0) s = EnsureSchema();
    if (s >= 0) s = NextIds();
    // Ids are given out here, from next_key_ up.
    *first_new_key = next_key_;
    if (s < 0) Rollback();
    empty_ = false;
    writing_ = s >= 0;
    return s;
  }

  HRESULT Commit() override {
    HRESULT s = Flush();
    if (s >= 0) s = Exec("COMMIT");
    if (s < 0) Rollback();
    writing_ = false;
    ForgetTransaction();
    return s;
  }

  void Rollback() override {
    key_rows_.Clear();
    item_rows_.Clear();
    writing_ = false;
    ForgetTransaction();
    if (conn_ && Pq().transactionStatus(conn_.get()) != PQTRANS_IDLE) {
      Result(Pq().exec(conn_.get(), "ROLLBACK"));
    }
  }

  // In a write transaction, keys and items that cannot clash with rows in
  // the database (new keys under keys this transaction made, items new to
  // their key) are not sent one by one: they are gathered and sent with
  // COPY, before anything reads them back and at the commit. Ids are given
  // out here: the write lock keeps every other writer out meanwhile.
  HRESULT FindChild(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    if (writing_) {
      if (auto it = fresh_children_.find(ChildName(parent, name));
          it != fresh_children_.end()) {
        *child = it->second;
        return S_OK;
      }
      if (fresh_keys_.count(parent) != 0) {
        *child = kNoKey;  // its children are all in fresh_children_
        return S_OK;
      }
    }
    return DbFindChild(parent, name, child);
  }

  HRESULT InsertKey(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    *child = kNoKey;
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    std::string packed = ChildName(parent, name);
    if (fresh_children_.count(packed) != 0) return S_OK;
    if (fresh_keys_.count(parent) == 0) {
      KeyId there = kNoKey;
      if (HRESULT s = DbFindChild(parent, name, &there); s < 0) return s;
      if (there != kNoKey) return S_OK;
    }
    const KeyId id = next_key_++;
    key_rows_.Row(3);
    key_rows_.Int(id);
    key_rows_.Int(parent);
    key_rows_.Bytes(std::string_view(packed).substr(8));
    fresh_children_.emplace(std::move(packed), id);
    fresh_keys_.insert(id);
    *child = id;
    return FlushIfFull();
  }

  HRESULT DeleteSubtree(KeyId key, bool keep_key) override {
    if (HRESULT s = Flush(); s < 0) return s;
    ForgetTransaction();  // what was made may be gone now
    return DbDeleteSubtree(key, keep_key);
  }

  // A reader lists the children of a key and then, as a walk does, the
  // items and the children of each of them: those are fetched for a whole
  // batch of children with two queries, not two a key.
  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       std::vector<ChildKey>* out) override {
    if (HRESULT s = Flush(); s < 0) return s;
    if (writing_) return DbListChildren(parent, after, limit, out);
    if (after == 0 && limit == kPrefetchRows) {
      if (auto it = ahead_children_.find(parent); it != ahead_children_.end()) {
        for (const ChildKey& child : it->second) {
          ahead_bytes_ -= child.name.size() * 2;
        }
        *out = std::move(it->second);
        ahead_children_.erase(it);
        return FetchAhead(*out);
      }
    }
    if (HRESULT s = DbListChildren(parent, after, limit, out); s < 0) return s;
    return FetchAhead(*out);
  }

  HRESULT ListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                    std::size_t byte_budget,
                    std::vector<StoredItem>* out) override {
    if (HRESULT s = Flush(); s < 0) return s;
    if (!writing_ && after_row == 0 && limit == kPrefetchRows &&
        byte_budget == kPrefetchBytes) {
      if (auto it = ahead_items_.find(key); it != ahead_items_.end()) {
        for (const StoredItem& row : it->second) {
          ahead_bytes_ -= row.item.value.size();
        }
        *out = std::move(it->second);
        ahead_items_.erase(it);
        return S_OK;
      }
    }
    return DbListItems(key, after_row, limit, byte_budget, out);
  }

  HRESULT FindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                   bool* found) override {
    if (HRESULT s = Flush(); s < 0) return s;
    return DbFindItem(key, identifier, item, found);
  }

  HRESULT ListItemAttributes(KeyId key,
                             std::vector<ItemAttributes>* out) override {
    out->clear();
    if (HRESULT s = Flush(); s < 0) return s;
    if (empty_) return S_OK;
    static const Statement s{
        "item_attributes",
        "SELECT ident, attributes FROM mbport_items WHERE key=$1", 1};
    Result r;
    if (HRESULT st = Run(&item_attributes_, s, Params().Int(key), &r); st < 0) {
      return st;
    }
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      out->push_back(
          {static_cast<std::uint32_t>(GetInt8(Pq().getvalue(r.get(), i, 0))),
           static_cast<std::uint32_t>(GetInt8(Pq().getvalue(r.get(), i, 1)))});
    }
    return S_OK;
  }

  // A new item cannot clash with a row in the database: it is gathered and
  // sent with COPY.
  HRESULT InsertItem(KeyId key, const Item& item) override {
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    item_rows_.Row(8);
    item_rows_.Int(next_item_++);
    item_rows_.Int(key);
    for (std::uint32_t v : {item.identifier, item.attributes, item.userType,
                            item.dataType, item.dataTag}) {
      item_rows_.Int(v);
    }
    item_rows_.Bytes(item.value);
    return FlushIfFull();
  }

  HRESULT ReplaceItem(KeyId key, const Item& item) override {
    if (!writing_) return StatusFromError(ERROR_ACCESS_DENIED);  // a snapshot
    if (HRESULT s = Flush(); s < 0) return s;
    static const Statement s{
        "replace_item",
        "UPDATE mbport_items SET attributes=$3, user_type=$4, data_type=$5, "
        "data_tag=$6, value=$7 WHERE key=$1 AND ident=$2",
        7};
    Result r;
    return Run(&replace_item_, s,
               Params()
                   .Int(key)
                   .Int(item.identifier)
                   .Int(item.attributes)
                   .Int(item.userType)
                   .Int(item.dataType)
                   .Int(item.dataTag)
                   .Bytes(item.value),
               &r);
  }

  HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                     bool* found) override {
    if (HRESULT s = Flush(); s < 0) return s;
    return DbDeleteItem(key, identifier, found);
  }

  HRESULT DbFindChild(KeyId parent, std::u16string_view name, KeyId* child) {
    *child = kNoKey;
    if (empty_) return S_OK;
    static const Statement s{
        "find_child", "SELECT id FROM mbport_keys WHERE parent=$1 AND name=$2",
        2};
    Result r;
    if (HRESULT st =
            Run(&find_child_, s, Params().Int(parent).Bytes(Utf16Le(name)), &r);
        st < 0) {
      return st;
    }
    if (Pq().ntuples(r.get()) > 0)
      *child = GetInt8(Pq().getvalue(r.get(), 0, 0));
    return S_OK;
  }

  HRESULT DbDeleteSubtree(KeyId key, bool keep_key) {
    static const Statement items{
        "delete_items",
        "WITH RECURSIVE sub(id) AS ("
        "SELECT $1::bigint WHERE $2::bigint = 0 UNION ALL "
        "SELECT id FROM mbport_keys WHERE parent = $1 AND $2 != 0 UNION ALL "
        "SELECT k.id FROM mbport_keys k JOIN sub ON k.parent = sub.id) "
        "DELETE FROM mbport_items WHERE key IN (SELECT id FROM sub)",
        2};
    static const Statement keys{
        "delete_keys",
        "WITH RECURSIVE sub(id) AS ("
        "SELECT $1::bigint WHERE $2::bigint = 0 UNION ALL "
        "SELECT id FROM mbport_keys WHERE parent = $1 AND $2 != 0 UNION ALL "
        "SELECT k.id FROM mbport_keys k JOIN sub ON k.parent = sub.id) "
        "DELETE FROM mbport_keys WHERE id IN (SELECT id FROM sub)",
        2};
    Result r;
    const std::int64_t keep = keep_key ? 1 : 0;
    if (HRESULT st =
            Run(&delete_items_, items, Params().Int(key).Int(keep), &r);
        st < 0) {
      return st;
    }
    return Run(&delete_keys_, keys, Params().Int(key).Int(keep), &r);
  }

  HRESULT DbListChildren(KeyId parent, KeyId after, std::size_t limit,
                         std::vector<ChildKey>* out) {
    out->clear();
    if (empty_) return S_OK;
    static const Statement s{
        "list_children",
        "SELECT id, name FROM mbport_keys WHERE parent=$1 AND "
        "id>$2 ORDER BY id LIMIT $3",
        3};
    Result r;
    if (HRESULT st = Run(&list_children_, s,
                         Params().Int(parent).Int(after).Int(
                             static_cast<std::int64_t>(limit)),
                         &r);
        st < 0) {
      return st;
    }
    const int n = Pq().ntuples(r.get());
    out->resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      ChildKey& child = (*out)[static_cast<std::size_t>(i)];
      child.id = GetInt8(Pq().getvalue(r.get(), i, 0));
      Utf16FromLe(Pq().getvalue(r.get(), i, 1),
                  static_cast<std::size_t>(Pq().getlength(r.get(), i, 1)),
                  &child.name);
    }
    return S_OK;
  }

  HRESULT DbListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                      std::size_t byte_budget, std::vector<StoredItem>* out) {
    out->clear();
    if (empty_) return S_OK;
    // The budget is applied by the server: rows are returned while the
    // values before each one hold less than the budget, so at least one.
    static const Statement s{
        "list_items",
        "SELECT id, ident, attributes, user_type, data_type, data_tag, value "
        "FROM (SELECT *, sum(length(value)) OVER (ORDER BY id) AS upto "
        "FROM (SELECT * FROM mbport_items WHERE key=$1 AND id>$2 "
        "ORDER BY id LIMIT $3) AS batch) AS counted "
        "WHERE upto - length(value) < $4 ORDER BY id",
        4};
    Result r;
    if (HRESULT st = Run(&list_items_, s,
                         Params()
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
      ReadItem(r.get(), i, 0, &(*out)[static_cast<std::size_t>(i)]);
    }
    return S_OK;
  }

  HRESULT DbFindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                     bool* found) {
    *found = false;
    if (empty_) return S_OK;
    static const Statement s{
        "find_item",
        "SELECT id, ident, attributes, user_type, data_type, "
        "data_tag, value FROM mbport_items "
        "WHERE key=$1 AND ident=$2",
        2};
    Result r;
    if (HRESULT st = Run(&find_item_, s, Params().Int(key).Int(identifier), &r);
        st < 0) {
      return st;
    }
    if (Pq().ntuples(r.get()) > 0) {
      ReadItem(r.get(), 0, 0, item);
      *found = true;
    }
    return S_OK;
  }

  HRESULT DbDeleteItem(KeyId key, std::uint32_t identifier, bool* found) {
    static const Statement s{
        "delete_item", "DELETE FROM mbport_items WHERE key=$1 AND ident=$2", 2};
    Result r;
    if (HRESULT st =
            Run(&delete_item_, s, Params().Int(key).Int(identifier), &r);
        st < 0) {
      return st;
    }
    *found = std::string_view(Pq().cmdTuples(r.get())) == "1";
    return S_OK;
  }

 private:
  // The batch a reader asks for first (as the Admin Base Object does), and
  // what is held fetched ahead at most.
  static constexpr std::size_t kPrefetchRows = 256;
  static constexpr std::size_t kPrefetchBytes = 256 * 1024;
  static constexpr std::size_t kMaxAheadBytes = 4 << 20;

  // Fetches the first batch of items and of children of each key listed,
  // unless as much as kMaxAheadBytes is held already.
  HRESULT FetchAhead(const std::vector<ChildKey>& keys) {
    if (keys.empty() || ahead_bytes_ >= kMaxAheadBytes || empty_) return S_OK;
    std::string ids = "{";
    for (const ChildKey& k : keys) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(k.id);
    }
    ids += '}';
    static const Statement items{
        "ahead_items",
        "SELECT key, id, ident, attributes, user_type, data_type, data_tag, "
        "value FROM (SELECT *, row_number() OVER w AS n, "
        "sum(length(value)) OVER w AS upto FROM mbport_items "
        "WHERE key = ANY($1::text::bigint[]) "
        "WINDOW w AS (PARTITION BY key ORDER BY id)) AS counted "
        "WHERE n <= $2 AND upto - length(value) < $3 ORDER BY key, id",
        3};
    static const Statement children{
        "ahead_children",
        "SELECT parent, id, name FROM (SELECT *, row_number() OVER "
        "(PARTITION BY parent ORDER BY id) AS n FROM mbport_keys "
        "WHERE parent = ANY($1::text::bigint[])) AS counted "
        "WHERE n <= $2 ORDER BY parent, id",
        2};
    Result r;
    if (HRESULT s =
            Run(&ahead_items_prepared_, items,
                Params().Bytes(ids).Int(kPrefetchRows).Int(kPrefetchBytes), &r);
        s < 0) {
      return s;
    }
    // Every key listed gets its entry, empty when it has no rows.
    for (const ChildKey& k : keys) ahead_items_[k.id].clear();
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      std::vector<StoredItem>& rows =
          ahead_items_[GetInt8(Pq().getvalue(r.get(), i, 0))];
      rows.emplace_back();
      ReadItem(r.get(), i, 1, &rows.back());
      ahead_bytes_ += rows.back().item.value.size();
    }
    if (HRESULT s = Run(&ahead_children_prepared_, children,
                        Params().Bytes(ids).Int(kPrefetchRows), &r);
        s < 0) {
      return s;
    }
    for (const ChildKey& k : keys) ahead_children_[k.id].clear();
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      std::vector<ChildKey>& rows =
          ahead_children_[GetInt8(Pq().getvalue(r.get(), i, 0))];
      rows.emplace_back();
      rows.back().id = GetInt8(Pq().getvalue(r.get(), i, 1));
      Utf16FromLe(Pq().getvalue(r.get(), i, 2),
                  static_cast<std::size_t>(Pq().getlength(r.get(), i, 2)),
                  &rows.back().name);
      ahead_bytes_ += rows.back().name.size() * 2;
    }
    return S_OK;
  }

  // Pending rows are sent once they hold this much, bounding memory.
  static constexpr std::size_t kFlushBytes = 1 << 20;

  // A child's parent (8 bytes) and name bytes, as one hash key.
  static std::string ChildName(KeyId parent, std::u16string_view name) {
    std::string packed(8, '\0');
    PutBigEndian(static_cast<std::uint64_t>(parent), packed.data(), 8);
    packed += Utf16Le(name);
    return packed;
  }

  // Forgets what belongs to the transaction that ends: the writer's own
  // keys and items, and what a reader fetched ahead from its snapshot.
  void ForgetTransaction() {
    ahead_items_.clear();
    ahead_children_.clear();
    ahead_bytes_ = 0;
    fresh_keys_.clear();
    fresh_children_.clear();
  }

  HRESULT FlushIfFull() {
    return key_rows_.bytes() + item_rows_.bytes() < kFlushBytes ? S_OK
                                                                : Flush();
  }

  // Sends the pending keys, then the pending items.
  HRESULT Flush() {
    const std::pair<CopyRows*, const char*> copies[] = {
        {&key_rows_,
         "COPY mbport_keys(id, parent, name) FROM STDIN "
         "(FORMAT binary)"},
        {&item_rows_,
         "COPY mbport_items(id, key, ident, attributes, "
         "user_type, data_type, data_tag, value) FROM STDIN "
         "(FORMAT binary)"}};
    for (auto [rows, sql] : copies) {
      if (rows->empty()) continue;
      const std::string data = rows->Take();
      Result start(Pq().exec(conn_.get(), sql));
      if (Pq().resultStatus(start.get()) != PGRES_COPY_IN) {
        return StatusOf(start.get());
      }
      const bool sent = Pq().putCopyData(conn_.get(), data.data(),
                                         static_cast<int>(data.size())) == 1 &&
                        Pq().putCopyEnd(conn_.get(), nullptr) == 1;
      HRESULT status = sent ? S_OK : E_FAIL;
      while (PGresult* r = Pq().getResult(conn_.get())) {
        if (status >= 0) status = StatusOf(r);
        Pq().clear(r);
      }
      if (status < 0) return status;
    }
    return S_OK;
  }

  HRESULT Connect() {
    if (conn_ && Pq().status(conn_.get()) == CONNECTION_OK) return S_OK;
    // A connection lost since: its transaction is gone, start afresh.
    conn_.reset(Pq().connectdb(uri_.c_str()));
    for (bool* p :
         {&find_child_, &delete_items_, &delete_keys_, &list_children_,
          &list_items_, &find_item_, &item_attributes_, &replace_item_,
          &delete_item_, &ahead_items_prepared_, &ahead_children_prepared_}) {
      *p = false;
    }
    if (Pq().status(conn_.get()) != CONNECTION_OK) {
      conn_.reset();
      return E_FAIL;
    }
    return S_OK;
  }

  // For fixed statements only: nothing from outside is ever part of sql.
  HRESULT Exec(const char* sql) {
    Result r(Pq().exec(conn_.get(), sql));
    return StatusOf(r.get());
  }

  // Takes the store-wide write lock, waiting up to timeout_ms for it.
  HRESULT LockStore(std::uint32_t timeout_ms) {
    const std::string key = std::to_string(kWriteLock);
    const char* lock[] = {key.c_str()};
    if (timeout_ms == 0) {
      // lock_timeout 0 would mean waiting for ever: ask without waiting.
      Result r(Pq().execParams(conn_.get(),
                               "SELECT pg_try_advisory_xact_lock($1::bigint)",
                               1, nullptr, lock, nullptr, nullptr, 0));
      if (HRESULT s = StatusOf(r.get()); s < 0) return s;
      return std::string_view(Pq().getvalue(r.get(), 0, 0)) == "t"
                 ? S_OK
                 : StatusFromError(ERROR_PATH_BUSY);
    }
    const std::string timeout = std::to_string(timeout_ms) + "ms";
    const char* values[] = {timeout.c_str()};
    Result set(Pq().execParams(conn_.get(),
                               "SELECT set_config('lock_timeout', $1, true)", 1,
                               nullptr, values, nullptr, nullptr, 0));
    if (HRESULT s = StatusOf(set.get()); s < 0) return s;
    // Past the time-out the server cancels the wait: 55P03, status 148.
    Result r(Pq().execParams(conn_.get(),
                             "SELECT pg_advisory_xact_lock($1::bigint)::text",
                             1, nullptr, lock, nullptr, nullptr, 0));
    return StatusOf(r.get());
  }

  // Under the write lock: creates the schema in a database without one, or
  // checks the version of the one there.
  HRESULT EnsureSchema() {
    Result exists(
        Pq().exec(conn_.get(), "SELECT to_regclass('mbport_schema') IS NULL"));
    if (HRESULT s = StatusOf(exists.get()); s < 0) return s;
    if (std::string_view(Pq().getvalue(exists.get(), 0, 0)) == "t") {
      if (HRESULT s = Exec(kSchema); s < 0) return s;
      const std::string stamp = "INSERT INTO mbport_schema VALUES(" +
                                std::to_string(kPgSchemaVersion) + ")";
      return Exec(stamp.c_str());
    }
    Result r(Pq().exec(conn_.get(), "SELECT version FROM mbport_schema"));
    if (HRESULT s = StatusOf(r.get()); s < 0) return s;
    return Pq().ntuples(r.get()) == 1 &&
                   std::atoi(Pq().getvalue(r.get(), 0, 0)) <= kPgSchemaVersion
               ? S_OK
               : E_FAIL;
  }

  HRESULT NextIds() {
    Result r(Pq().exec(conn_.get(),
                       "SELECT (SELECT coalesce(max(id), 0) FROM mbport_keys), "
                       "(SELECT coalesce(max(id), 0) FROM mbport_items)"));
    if (HRESULT s = StatusOf(r.get()); s < 0) return s;
    next_key_ = std::atoll(Pq().getvalue(r.get(), 0, 0)) + 1;
    next_item_ = std::atoll(Pq().getvalue(r.get(), 0, 1)) + 1;
    return S_OK;
  }

  // Runs a prepared statement with binary results into *out.
  HRESULT Run(bool* prepared, const Statement& s, const Params& params,
              Result* out) {
    if (!*prepared) {
      Result p(Pq().prepare(conn_.get(), s.name, s.sql, s.params, nullptr));
      if (HRESULT st = StatusOf(p.get()); st < 0) return st;
      *prepared = true;
    }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    params.Arrays(&values, &lengths, &formats);
    out->reset(Pq().execPrepared(conn_.get(), s.name, params.count(),
                                 values.data(), lengths.data(), formats.data(),
                                 1));
    return StatusOf(out->get());
  }

  // Reads the seven item columns that start at column first.
  static void ReadItem(const PGresult* r, int row, int first, StoredItem* out) {
    auto u32 = [&](int col) {
      return static_cast<std::uint32_t>(
          GetInt8(Pq().getvalue(r, row, first + col)));
    };
    out->row = GetInt8(Pq().getvalue(r, row, first));
    Item& item = out->item;
    item.identifier = u32(1);
    item.attributes = u32(2);
    item.userType = u32(3);
    item.dataType = u32(4);
    item.dataTag = u32(5);
    item.value.assign(
        Pq().getvalue(r, row, first + 6),
        static_cast<std::size_t>(Pq().getlength(r, row, first + 6)));
  }

  std::string uri_;
  Conn conn_;
  bool empty_ = true;  // this transaction sees a database with no store yet
  KeyId next_key_ = 1;
  std::int64_t next_item_ = 1;
  bool find_child_ = false, delete_items_ = false, delete_keys_ = false,
       list_children_ = false, list_items_ = false, find_item_ = false,
       item_attributes_ = false, replace_item_ = false, delete_item_ = false;
  // The write transaction's own state: see FindChild.
  bool writing_ = false;
  CopyRows key_rows_, item_rows_;
  std::unordered_set<KeyId> fresh_keys_;                   // made here
  std::unordered_map<std::string, KeyId> fresh_children_;  // ChildName
  // A reader's rows fetched ahead, by key, and their bytes.
  std::unordered_map<KeyId, std::vector<StoredItem>> ahead_items_;
  std::unordered_map<KeyId, std::vector<ChildKey>> ahead_children_;
  std::size_t ahead_bytes_ = 0;
  bool ahead_items_prepared_ = false, ahead_children_prepared_ = false;
};

}  // namespace

HRESULT CheckPgStore(const std::string& uri) {
  if (LoadLibPq() == nullptr) return E_FAIL;  // libpq5 is not installed
  Conn conn(Pq().connectdb(uri.c_str()));
  if (Pq().status(conn.get()) != CONNECTION_OK) return E_FAIL;
  Result r(Pq().exec(conn.get(), "SELECT version FROM mbport_schema"));
  if (Pq().resultStatus(r.get()) == PGRES_TUPLES_OK) {
    return Pq().ntuples(r.get()) == 1 &&
                   std::atoi(Pq().getvalue(r.get(), 0, 0)) <= kPgSchemaVersion
               ? S_OK
               : E_FAIL;
  }
  return IsUndefinedTable(r.get()) ? S_OK : StatusOf(r.get());
}

HRESULT OpenPgSession(const std::string& uri, bool for_write,
                      std::unique_ptr<StoreSession>* out) {
  (void)for_write;  // one kind of session serves both
  if (LoadLibPq() == nullptr) return E_FAIL;
  *out = std::make_unique<PgSession>(uri);
  return S_OK;
}

}  // namespace mb
