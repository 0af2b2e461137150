#include "store/sqlite/sqlite_session.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "store/packed_items.h"
#include "store/packed_row_items.h"
#include "store/sqlite/held_keys.h"
namespace mb {
namespace {

// 'MBST': marks a database file as a metabase store.
constexpr int kApplicationId = 0x4D425354;

// Keys as schema version 1 made them, and the rows of their items then.
const char kKeysSchema[] =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  name BLOB NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, name);"
    "CREATE INDEX keys_in_order ON keys(parent, id);";

// The history of revisions, new in schema version 2: a store of version 1
// gets it at its first write.
const char kHistorySchema[] =
    "CREATE TABLE history("
    "  revision INTEGER PRIMARY KEY,"
    "  changes BLOB NOT NULL);";

// Version 3: a key's row holds its items, packed (store/packed_items.h), with
// their number and the number of its children; values too large to pack
// have rows of their own. The root, which has no name, gets a row (id 0,
// parent -1) for its items and counts.
const char kPackedSchema[] =
    "ALTER TABLE keys ADD COLUMN subkeys INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE keys ADD COLUMN items INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE keys ADD COLUMN data BLOB NOT NULL DEFAULT x'';"
    "CREATE TABLE large_values("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL,"
    "  value BLOB NOT NULL);"
    "CREATE INDEX large_values_by_key ON large_values(key);"
    "INSERT INTO keys(id, parent, name) VALUES(0, -1, x'');";

// What version 3 drops once the items are packed.
const char kRowPerItemDrop[] = "DROP TABLE items;";

// The id of the root's row in version 3.
constexpr KeyId kRootRow = 0;

// Changes of children counts, and new keys, held back before they are
// written: enough for the widest fan-out an import makes in one go, few
// enough to bound a writer's memory to a few MiB.
constexpr std::size_t kMaxPendingCounts = 4096;
constexpr std::size_t kMaxUnwrittenKeys = 1 << 17;

// Spare rows a snapshot keeps for reuse: a batch of children's, each of
// no more than a few pages.
constexpr std::size_t kBatchOfRows = 256;
constexpr std::size_t kSpareRowBytes = 16 << 10;
// What a snapshot keeps of the rows of children it listed but did not read.
constexpr std::size_t kMostPrefetchedBytes = 4 << 20;

// The status that fits SQLite's result rc.
HRESULT StatusFromSqlite(int rc, int system_errno) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return S_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StatusFromError(ERROR_PATH_BUSY);
    case SQLITE_FULL:
    case SQLITE_NOMEM:
      return StatusFromError(ERROR_NOT_ENOUGH_MEMORY);
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return StatusFromError(ERROR_ACCESS_DENIED);
    case SQLITE_CANTOPEN:
      // Refused, unless the system said otherwise (too many open files).
      return system_errno == 0 || system_errno == EACCES ||
                     system_errno == EPERM || system_errno == EROFS
                 ? StatusFromError(ERROR_ACCESS_DENIED)
                 : E_FAIL;
    default:
      return E_FAIL;
  }
}

// Says why the store at path failed, as the thread's error description.
void SetReason(const std::string& path, const std::string& why) {
  SetErrorDescription(U16("store " + path + ": " + why));
}

// The status for SQLite's result rc on db, having set the reason: SQLite's
// message, the system's error behind it and SQLite's extended code.
HRESULT SqliteFailure(sqlite3* db, int rc, const std::string& path) {
  const int system_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  why += " (";
  if (system_errno != 0) why += std::string(std::strerror(system_errno)) + "; ";
  why += "SQLite code " + std::to_string(code) + ")";
  SetReason(path, why);
  return StatusFromSqlite(rc, system_errno);
}

// The status for a system call that failed with errno, having set why.
HRESULT SystemFailure(const std::string& path, const std::string& what) {
  const int error = errno;
  SetReason(path, what + ": " + std::strerror(error));
  return error == ENOSPC || error == EDQUOT
             ? StatusFromError(ERROR_NOT_ENOUGH_MEMORY)
         : error == EACCES || error == EPERM || error == EROFS
             ? StatusFromError(ERROR_ACCESS_DENIED)
             : E_FAIL;
}

// A file that is not a store of this kind or version.
HRESULT NotAStore(const std::string& path, const std::string& why) {
  SetReason(path, why);
  return E_FAIL;
}

// An owned prepared statement; reset and cleared after every use.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  [[nodiscard]] int Prepare(sqlite3* db, const char* sql) {
    if (stmt_ != nullptr) return SQLITE_OK;
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_,
                              nullptr);
  }
  sqlite3_stmt* get() const { return stmt_; }
  void Bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  // Binds bytes without a copy: they must stay as they are until the
  // statement is reset, which drops the binding.
  void BindBlob(int i, std::string_view bytes) {
    // A zero-length blob must still be a blob, not NULL.
    sqlite3_bind_blob(stmt_, i, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
  int Step() { return sqlite3_step(stmt_); }
  void Reset() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // Replaces *out with the column's bytes, reusing its storage.
  void Blob(int col, std::string* out) const {
    const void* data = sqlite3_column_blob(stmt_, col);
    const int size = sqlite3_column_bytes(stmt_, col);
    if (data == nullptr) {
      out->clear();
    } else {
      out->assign(static_cast<const char*>(data), static_cast<size_t>(size));
    }
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when leaving the scope that used it.
class StatementUse {
 public:
  explicit StatementUse(Statement* s) : s_(s) {}
  ~StatementUse() { s_->Reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  Statement* s_;
};

// Makes every missing folder of path's parent with mode 0700. On failure
// *failed names the folder that could not be made (errno says why).
bool MakeParentFolders(const std::string& path, std::string* failed) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      *failed = folder;
      return false;
    }
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int ReadInt64(sqlite3* db, const char* sql, std::int64_t* value) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int64(stmt, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

int ReadPragma(sqlite3* db, const char* sql, int* value) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int(stmt, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

// How long any statement waits for a lock it needs only briefly.
constexpr int kBusyTimeoutMs = 10000;
// How long the check at connection waits for a lock before leaving the
// check to the transactions.
constexpr int kCheckWaitMs = 100;

}  // namespace

void ConfigureSqliteLibrary() {
  // SQLite counts every allocation under a process-wide mutex unless told
  // otherwise before it starts; the store reads no such count, and keeping
  // it is about a twentieth of an import's instructions.
  static const int refused = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)refused;
}

namespace {

class Database {
 public:
  Database() = default;
  ~Database() { sqlite3_close_v2(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Every connection waits out the moments another one holds the file
  // (a writer ending its transaction, a checkpoint), instead of failing.
  [[nodiscard]] int Open(const std::string& path, int flags) {
    ConfigureSqliteLibrary();
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_handler(db_, &Database::TryAgain, this);
      wait_ms_ = kBusyTimeoutMs;
    }
    return rc;
  }
  sqlite3* get() const { return db_; }

  // How long a statement waits for a lock another connection holds.
  void SetWait(std::uint32_t ms) { wait_ms_ = ms; }
  std::uint32_t wait_ms() const { return wait_ms_; }

 private:
  // SQLite's busy handler: tries again every millisecond until the wait is
  // over. (SQLite's own waits grow to 100 ms between tries, so a writer
  // that has waited long loses the lock, free only for an instant between
  // two writers, to every newcomer: under many writers some fail whose
  // turn it was.)
  static int TryAgain(void* self, int count) {
    auto* db = static_cast<Database*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) db->waiting_since_ = now;
    if (now - db->waiting_since_ >= std::chrono::milliseconds(db->wait_ms_)) {
      return 0;
    }
    usleep(1000);
    return 1;
  }

  sqlite3* db_ = nullptr;
  std::uint32_t wait_ms_ = kBusyTimeoutMs;
  std::chrono::steady_clock::time_point waiting_since_;
};

// Returns S_OK when db holds a store this build can use; *fresh is set when
// it holds nothing yet, and *version to its schema version otherwise.
HRESULT CheckHeader(sqlite3* db, const std::string& path, bool* fresh,
                    int* version_out = nullptr) {
  int app_id = 0, version = 0, tables = 0;
  if (int rc = ReadPragma(db, "PRAGMA application_id", &app_id); rc != 0) {
    return rc == SQLITE_NOTADB
               ? NotAStore(path, "not a metabase store (not a database)")
               : SqliteFailure(db, rc, path);
  }
  if (int rc = ReadPragma(db, "PRAGMA user_version", &version); rc != 0) {
    return SqliteFailure(db, rc, path);
  }
  if (int rc = ReadPragma(db, "SELECT count(*) FROM sqlite_schema", &tables);
      rc != 0) {
    return SqliteFailure(db, rc, path);
  }
  *fresh = tables == 0 && app_id == 0 && version == 0;
  if (*fresh) return S_OK;
  if (app_id != kApplicationId || version < 1) {
    return NotAStore(path, "not a metabase store (another kind of database)");
  }
  if (version > kSqliteSchemaVersion) {
    return NotAStore(path, "a store of schema version " +
                               std::to_string(version) +
                               ", newer than this build reads (" +
                               std::to_string(kSqliteSchemaVersion) + ")");
  }
  if (version_out != nullptr) *version_out = version;
  return S_OK;
}

class SqliteSession : public StoreSession,
                      private PackedRowItems<SqliteSession> {
 public:
  explicit SqliteSession(std::string path, bool for_write)
      : path_(std::move(path)), for_write_(for_write) {}

  HRESULT BeginSnapshot() override {
    empty_ = true;
    read_.key = kNoKey;
    prefetched_.clear();
    prefetched_bytes_ = 0;
    missed_while_full_ = 0;
    if (!db_.get()) {
      if (!FileExists(path_)) return S_OK;  // a missing store is empty
      if (HRESULT s = OpenDb(SQLITE_OPEN_READWRITE); s < 0) return s;
    }
    // Read before the snapshot: a commit between the two only makes a wait
    // for commits return at once.
    if (HRESULT s = ReadDataVersion(&seen_version_); s < 0) return s;
    if (int rc = Exec("BEGIN"); rc != SQLITE_OK) return Fail(rc);
    bool fresh = false;
    // The first read fixes the snapshot.
    if (HRESULT s = CheckHeader(db_.get(), path_, &fresh, &version_); s < 0) {
      Rollback();
      return s;
    }
    empty_ = fresh;
    return S_OK;
  }

  HRESULT BeginWrite(std::uint32_t timeout_ms, KeyId* first_new_key) override {
    if (!db_.get()) {
      if (std::string folder; !MakeParentFolders(path_, &folder)) {
        return SystemFailure(path_, "cannot create the folder " + folder);
      }
      const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return SystemFailure(path_, "cannot create the store file");
      close(fd);
      // Opening for writing takes locks too (setting WAL mode): it waits no
      // longer than the write lock may.
      if (HRESULT s = OpenDb(SQLITE_OPEN_READWRITE, timeout_ms); s < 0) {
        return s;
      }
      // Pages the writer keeps in memory, in KiB: enough for the upper
      // levels of every index of a large tree.
      if (int rc = Exec("PRAGMA cache_size=-16384"); rc != SQLITE_OK) {
        return Fail(rc);
      }
    }
    db_.SetWait(timeout_ms);
    const int rc = Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) {
      HRESULT s;
      if ((rc & 0xFF) == SQLITE_BUSY) {
        SetReason(path_,
                  "busy: another writer holds the store's write lock (waited " +
                      std::to_string(timeout_ms) + " ms)");
        s = StatusFromError(ERROR_PATH_BUSY);
      } else {
        s = Fail(rc);
      }
      db_.SetWait(kBusyTimeoutMs);
      return s;
    }
    db_.SetWait(kBusyTimeoutMs);
    DiscardPending();
    read_.key = kNoKey;
    first_new_key_ = std::numeric_limits<KeyId>::max();
    bool fresh = false;
    HRESULT s = CheckHeader(db_.get(), path_, &fresh, &version_);
    if (s >= 0 && fresh) s = CreateSchema();
    if (s >= 0 && !fresh && version_ < kSqliteSchemaVersion) s = Upgrade();
    DiscardPending();
    if (s >= 0) version_ = kSqliteSchemaVersion;
    // A new key's rowid is one above the largest there: keys from here on
    // are this transaction's.
    if (s >= 0) {
      std::int64_t largest = 0;
      if (int read = ReadInt64(
              db_.get(), "SELECT coalesce(max(id), 0) FROM keys", &largest);
          read != SQLITE_OK) {
        s = Fail(read);
      }
      *first_new_key = largest + 1;
      first_new_key_ = largest + 1;
      next_key_ = largest + 1;
    }
    if (s < 0) Rollback();
    empty_ = false;
    writing_ = s >= 0;
    return s;
  }

  HRESULT Commit() override {
    HRESULT s = WritePending();
    if (s >= 0) {
      const int rc = Exec("COMMIT");
      if (rc == SQLITE_OK) {
        writing_ = false;
        return S_OK;
      }
      s = Fail(rc);
    }
    Rollback();
    return s;
  }

  void Rollback() override {
    DiscardPending();
    writing_ = false;
    read_.key = kNoKey;
    if (db_.get() && !sqlite3_get_autocommit(db_.get())) {
      (void)Exec("ROLLBACK");
    }
  }

  HRESULT FindChild(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    *child = kNoKey;
    // Kept in name_bytes_, which InsertKey writes.
    name_bytes_.clear();
    AppendUtf16Le(name, &name_bytes_);
    if (empty_) return S_OK;
    if (writing_) {
      if (KeyId held = held_.Find(parent, name_bytes_); held != kNoKey) {
        *child = held;
        return S_OK;
      }
      // A key this transaction made has no other children than those.
      if (parent >= first_new_key_ &&
          !Marked(children_written_, parent - first_new_key_)) {
        return S_OK;
      }
    }
    Statement& s = find_child_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT id FROM keys WHERE parent=?1 AND name=?2");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, parent);
    s.BindBlob(2, name_bytes_);
    const int rc = s.Step();
    if (rc == SQLITE_ROW) *child = s.Int(0);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  // A new key's row waits to be written until its items are known, so that
  // it is written once, whole (WriteOpenKey): an import names a key's
  // children before it gives their items. Its id is given now.
  HRESULT InsertKey(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    KeyId there = kNoKey;
    if (HRESULT s = FindChild(parent, name, &there); s < 0) return s;
    *child = kNoKey;
    if (there != kNoKey) return S_OK;
    const KeyId id = next_key_++;
    // Past the bound, a key's row is written at once, and its items later:
    // the keys held back stay so, for they come first.
    if (held_.size() >= kMaxUnwrittenKeys) {
      if (HRESULT s = WriteKeyRow(id, parent, name_bytes_, 0, 0, ""); s < 0) {
        return s;
      }
    } else {
      held_.Add(id, parent, name_bytes_);
    }
    *child = id;
    // The parent's count is written with the parent's row, or at the
    // commit: an import makes a key's children one after the other.
    ++more_subkeys_[parent];
    if (more_subkeys_.size() > kMaxPendingCounts) return WritePending();
    return S_OK;
  }

  HRESULT DeleteSubtree(KeyId key, bool keep_key) override {
    if (HRESULT s = WritePending(); s < 0) return s;
    CloseKey();
    KeyId parent = kNoKey;
    if (!keep_key) {
      if (HRESULT s = ReadParent(key, &parent); s < 0) return s;
    }
    // The subtree's keys: the key itself (?2 = 0) or only its children.
#define MB_SUBTREE                                        \
  "WITH RECURSIVE sub(id) AS ("                           \
  "SELECT ?1 WHERE ?2 = 0 UNION ALL SELECT id FROM keys " \
  "WHERE parent = ?1 AND ?2 != 0 UNION ALL "              \
  "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
    static const char kLarge[] =
        MB_SUBTREE "DELETE FROM large_values WHERE key IN (SELECT id FROM sub)";
    static const char kKeys[] =
        MB_SUBTREE "DELETE FROM keys WHERE id IN (SELECT id FROM sub)";
#undef MB_SUBTREE
    for (auto [stmt, sql] :
         {std::pair{&delete_large_, kLarge}, std::pair{&delete_keys_, kKeys}}) {
      if (int rc = stmt->Prepare(db_.get(), sql); rc != SQLITE_OK) {
        return Fail(rc);
      }
      StatementUse use(stmt);
      stmt->Bind(1, key);
      stmt->Bind(2, keep_key ? 1 : 0);
      if (int rc = stmt->Step(); rc != SQLITE_DONE) return Fail(rc);
    }
    // With keep_key the key has no children left; else its parent has one
    // fewer.
    Statement& s = keep_key ? clear_subkeys_ : one_subkey_less_;
    if (int rc = s.Prepare(
            db_.get(), keep_key
                           ? "UPDATE keys SET subkeys=0 WHERE id=?1"
                           : "UPDATE keys SET subkeys=subkeys-1 WHERE id=?1");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, keep_key ? key : parent);
    if (int rc = s.Step(); rc != SQLITE_DONE) return Fail(rc);
    return S_OK;
  }

  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       std::vector<ChildKey>* out) override {
    if (empty_) return S_OK;
    if (writing_) {
      if (HRESULT s = WritePending(); s < 0) return s;
    }
    // A snapshot's walk reads each child's row next: its row comes with its
    // name, read once (ReadKeyRow takes it from here).
    bool prefetch = !writing_ && version_ >= 3;
    // The row a walk read last is the parent whose children it lists next.
    // Its count decides, as it decides where a listing ends too soon: a key
    // that counts no subkeys costs no search (mbctl check compares every
    // count with the rows).
    if (prefetch && read_.key == parent) {
      if (read_.counts.subkeys == 0) {
        out->clear();
        return S_OK;
      }
      // Children that take more than one listing are listed again, with
      // their rows, as the walk reaches them: this first listing is for
      // their names (an export writes them all before any child).
      if (read_.counts.subkeys > limit) prefetch = false;
    }
    Statement& s = prefetch ? list_children_rows_ : list_children_;
    if (int rc = s.Prepare(
            db_.get(),
            prefetch ? "SELECT id, name, subkeys, items, data FROM keys WHERE "
                       "parent=?1 AND id>?2 ORDER BY id LIMIT ?3"
                     : "SELECT id, name FROM keys WHERE parent=?1 AND "
                       "id>?2 ORDER BY id LIMIT ?3");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, parent);
    s.Bind(2, after);
    s.Bind(3, static_cast<std::int64_t>(limit));
    int rc;
    std::size_t n = 0;
    while ((rc = s.Step()) == SQLITE_ROW) {
      ChildKey& child = RowSlot(out, n++);
      child.id = s.Int(0);
      Utf16FromLe(sqlite3_column_blob(s.get(), 1),
                  static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 1)),
                  &child.name);
      if (prefetch) Prefetch(child.id, s);
    }
    out->resize(n);
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  // Rows of a packed key are positions: the n-th item's row is n, counted
  // from 1. A position stays an item's while the key's items do not
  // change, and every change of them starts its enumeration over.
  HRESULT ListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                    std::size_t byte_budget,
                    std::vector<StoredItem>* out) override {
    if (empty_) return S_OK;
    if (version_ < 3) {
      return ListItemRows(key, after_row, limit, byte_budget, out);
    }
    if (writing_) {
      return ListOpenItems(key, after_row, limit, byte_budget, out);
    }
    std::size_t n = 0, bytes = 0;
    if (HRESULT s = ReadKeyRow(key); s < 0) return s;
    // A read that goes on from where the last one stopped starts there.
    read_.SkipTo(after_row);
    while (n < limit && bytes < byte_budget) {
      if (!read_.reader.Next(&read_.entry, /*copy_value=*/false)) break;
      StoredItem& row = RowSlot(out, n++);
      row.row = ++read_.next_row;
      if (HRESULT s =
              CopyEntry(key, read_.entry, read_.reader.last_value(), &row.item);
          s < 0) {
        return s;
      }
      bytes += row.item.value.size();
    }
    out->resize(n);
    return Cut(key);
  }

  HRESULT FindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                   bool* found) override {
    *found = false;
    if (empty_) return S_OK;
    if (version_ < 3) return FindItemRow(key, identifier, item, found);
    return FindPackedItem(key, identifier, item, found);
  }

  HRESULT ListItemAttributes(KeyId key,
                             std::vector<ItemAttributes>* out) override {
    out->clear();
    if (empty_) return S_OK;
    if (version_ < 3) return ListItemRowAttributes(key, out);
    return ListPackedAttributes(key, out);
  }

  HRESULT InsertItem(KeyId key, const Item& item) override {
    if (HRESULT s = OpenKey(key); s < 0) return s;
    std::int64_t large_row = 0;
    if (HRESULT s = StoreLargeValue(key, item, &large_row); s < 0) return s;
    open_.items.Append(item, large_row);
    open_.changed = true;
    return S_OK;
  }

  HRESULT ReplaceItem(KeyId key, const Item& item) override {
    if (HRESULT s = OpenKey(key); s < 0) return s;
    const std::size_t at = open_.items.Find(item.identifier);
    if (at == PackedItemList::kNotThere) {
      SetReason(path_, "key #" + std::to_string(key) + " has no item #" +
                           std::to_string(item.identifier) + " to replace");
      return E_FAIL;
    }
    if (HRESULT s = DropLargeValue(at); s < 0) return s;
    std::int64_t large_row = 0;
    if (HRESULT s = StoreLargeValue(key, item, &large_row); s < 0) return s;
    open_.items.Replace(at, item, large_row);
    open_.changed = true;
    return S_OK;
  }

  HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                     bool* found) override {
    *found = false;
    if (HRESULT s = OpenKey(key); s < 0) return s;
    const std::size_t at = open_.items.Find(identifier);
    if (at == PackedItemList::kNotThere) return S_OK;
    if (HRESULT s = DropLargeValue(at); s < 0) return s;
    open_.items.Erase(at);
    open_.changed = true;
    *found = true;
    return S_OK;
  }

  HRESULT ReadKeyCounts(KeyId key, KeyCounts* counts, bool* kept) override {
    *kept = false;
    if (empty_ || version_ < 3) return S_OK;
    if (writing_) {
      if (HRESULT s = WritePending(); s < 0) return s;
    } else if (key == read_.key) {
      *counts = read_.counts;
      *kept = true;
      return S_OK;
    }
    Statement& s = read_counts_;
    StatementUse use(&s);
    if (HRESULT st = SeekRow(&s, "SELECT subkeys, items FROM keys WHERE id=?1",
                             key, key);
        st < 0) {
      return st;
    }
    counts->subkeys = static_cast<std::uint64_t>(s.Int(0));
    counts->items = static_cast<std::uint64_t>(s.Int(1));
    *kept = true;
    return S_OK;
  }

  // Both scans read one index alone (the rowid is its last column), in its
  // order. The root's row is not a key's.
  HRESULT ScanKeys(const KeyRowVisitor& visit) override {
    if (empty_) return S_OK;
    Statement& s = scan_keys_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT id, parent, name FROM keys WHERE id != 0 "
                           "ORDER BY parent, name, id");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    std::u16string name;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      Utf16FromLe(sqlite3_column_blob(s.get(), 2),
                  static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 2)),
                  &name);
      visit(s.Int(0), s.Int(1), name);
    }
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  HRESULT ScanItems(const ItemRowVisitor& visit) override {
    if (empty_) return S_OK;
    if (version_ < 3) return ScanItemRows(visit);
    Statement& s = scan_packed_;
    if (int rc = s.Prepare(db_.get(), "SELECT id, data FROM keys ORDER BY id");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    // A key's identifiers in order, duplicates kept: the check finds them.
    std::vector<std::uint32_t> identifiers;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      PackedItemReader reader(ColumnBytes(s, 1));
      identifiers.clear();
      PackedEntry entry;
      while (reader.Next(&entry, /*copy_value=*/false)) {
        identifiers.push_back(entry.item.identifier);
      }
      std::sort(identifiers.begin(), identifiers.end());
      for (std::uint32_t identifier : identifiers) visit(s.Int(0), identifier);
    }
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  // SQLite's integrity check of the whole file (pages, free list, every
  // index against its table, NOT NULL columns), then the names this engine
  // cannot read as UTF-16LE and the key rows whose items or counts do not
  // hold together. Damage that stops the integrity check is one more
  // problem, not a failure.
  HRESULT CheckStorage(std::vector<std::string>* problems) override {
    if (!db_.get()) return S_OK;  // no file: nothing to check
    if (HRESULT s = CheckIntegrity(problems); s < 0) return s;
    if (empty_) return S_OK;
    Statement& s = odd_names_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT id, typeof(name), length(name) FROM keys "
                           "WHERE id != 0 AND (typeof(name) != 'blob' OR "
                           "length(name) % 2) ORDER BY id LIMIT 100");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      const std::string type =
          reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
      problems->push_back(
          "key " + std::to_string(s.Int(0)) + ": " +
          (type == "blob"
               ? "a name of " + std::to_string(s.Int(2)) +
                     " bytes, which UTF-16LE cannot be"
               : "a name kept as " + type + ", not as UTF-16LE bytes"));
    }
    if (rc != SQLITE_DONE && problems->empty()) return Fail(rc);
    if (version_ < 3) return S_OK;
    return CheckPackedRows(problems);
  }

 private:
  friend class PackedRowItems<SqliteSession>;
  // The key whose items a write transaction holds.
  struct OpenItems {
    KeyId key = kNoKey;
    PackedItemList items;
    bool changed = false;  // since the key's row was read
    PackedEntry entry;     // storage reused for reading one of them

    void Clear() {
      key = kNoKey;
      items.Clear();
      changed = false;
    }
  };

  // A key's row, as read.
  struct KeyRow {
    KeyCounts counts;
    std::string data;
  };

  // The key row a snapshot read last, held while its items are read.
  struct ReadRow : PackedRowCursor {
    KeyId key = kNoKey;
    std::string data;
    KeyCounts counts;
  };

  static std::string_view ColumnBytes(const Statement& s, int col) {
    const void* data = sqlite3_column_blob(s.get(), col);
    if (data == nullptr) return {};
    return {static_cast<const char*>(data),
            static_cast<std::size_t>(sqlite3_column_bytes(s.get(), col))};
  }

  // A key row that does not hold together: 1392, with why.
  HRESULT Damaged(KeyId key, const std::string& why) {
    SetReason(path_, "damaged: key #" + std::to_string(key) + ": " + why);
    return StatusFromError(ERROR_FILE_CORRUPT);
  }

  // Prepares s from sql, binds id to its ?1 and steps onto the row: S_OK
  // there, or key's damage when there is none (what is then missing). The
  // caller's StatementUse resets s once the row is read.
  HRESULT SeekRow(Statement* s, const char* sql, std::int64_t id, KeyId key,
                  const std::string& missing = "its row") {
    if (int rc = s->Prepare(db_.get(), sql); rc != SQLITE_OK) return Fail(rc);
    s->Bind(1, id);
    const int rc = s->Step();
    if (rc == SQLITE_ROW) return S_OK;
    return rc == SQLITE_DONE ? Damaged(key, missing + " is missing") : Fail(rc);
  }

  HRESULT ReadParent(KeyId key, KeyId* parent) {
    Statement& s = read_parent_;
    StatementUse use(&s);
    if (HRESULT st =
            SeekRow(&s, "SELECT parent FROM keys WHERE id=?1", key, key);
        st < 0) {
      return st;
    }
    *parent = s.Int(0);
    return S_OK;
  }

  // Reads key's row into read_, unless it is there already.
  HRESULT ReadKeyRow(KeyId key) {
    if (read_.key == key) return S_OK;
    read_.key = kNoKey;
    if (auto it = prefetched_.find(key); it != prefetched_.end()) {
      // The row's bytes change places with those read before, whose
      // storage the next Prefetch reuses, with the map's node.
      auto node = prefetched_.extract(it);
      read_.counts = node.mapped().counts;
      read_.data.swap(node.mapped().data);
      prefetched_bytes_ -= read_.data.size() + sizeof(KeyRow);
      missed_while_full_ = 0;
      // Only small storage is kept: a spare holds what its last row took.
      if (spare_rows_.size() < kBatchOfRows &&
          node.mapped().data.capacity() <= kSpareRowBytes) {
        spare_rows_.push_back(std::move(node));
      }
      read_.Start(read_.data);
      read_.key = key;
      return S_OK;
    }
    // Rows kept that reads keep missing are not what this walk reads.
    if (prefetched_bytes_ > kMostPrefetchedBytes &&
        ++missed_while_full_ > kBatchOfRows) {
      prefetched_.clear();
      prefetched_bytes_ = 0;
      missed_while_full_ = 0;
    }
    Statement& s = read_row_;
    StatementUse use(&s);
    if (HRESULT st = SeekRow(
            &s, "SELECT subkeys, items, data FROM keys WHERE id=?1", key, key);
        st < 0) {
      return st;
    }
    read_.counts.subkeys = static_cast<std::uint64_t>(s.Int(0));
    read_.counts.items = static_cast<std::uint64_t>(s.Int(1));
    s.Blob(2, &read_.data);
    read_.Start(read_.data);
    read_.key = key;
    return S_OK;
  }

  // Keeps the row that s, listing children, stands on (columns subkeys,
  // items, data from 2) for ReadKeyRow. What is kept is bounded: a walk
  // needs the rows of the children of the keys on its path, which it reads
  // in order. Once the bound is reached nothing more is kept until reads
  // take rows out. (A walk that lists a key's many subkeys before it reads
  // them, as an export does, lists them again as it reaches them: their
  // first listing keeps no row, ListChildren.)
  void Prefetch(KeyId key, const Statement& s) {
    auto it = prefetched_.find(key);
    if (it == prefetched_.end() && prefetched_bytes_ > kMostPrefetchedBytes) {
      return;
    }
    if (it != prefetched_.end()) {
      prefetched_bytes_ -= it->second.data.size() + sizeof(KeyRow);
    } else if (!spare_rows_.empty()) {
      auto node = std::move(spare_rows_.back());
      spare_rows_.pop_back();
      node.key() = key;
      it = prefetched_.insert(std::move(node)).position;
    } else {
      it = prefetched_.try_emplace(key).first;
    }
    KeyRow& row = it->second;
    row.counts.subkeys = static_cast<std::uint64_t>(s.Int(2));
    row.counts.items = static_cast<std::uint64_t>(s.Int(3));
    s.Blob(4, &row.data);
    prefetched_bytes_ += row.data.size() + sizeof(KeyRow);
  }

  // The large value of entry, which has size bytes.
  HRESULT ReadLargeValue(KeyId key, const PackedEntry& entry,
                         std::string* value) {
    Statement& s = read_large_;
    StatementUse use(&s);
    const std::string item =
        "the value of item #" + std::to_string(entry.item.identifier);
    if (HRESULT st = SeekRow(&s, "SELECT value FROM large_values WHERE id=?1",
                             entry.large_row, key, item);
        st < 0) {
      return st;
    }
    s.Blob(0, value);
    if (value->size() == entry.large_size) return S_OK;
    return Damaged(key, item + " is " + std::to_string(value->size()) +
                            " bytes, not " + std::to_string(entry.large_size));
  }

  // The item of entry with its value: inline, the bytes given, or else
  // read from its row.
  HRESULT CopyEntry(KeyId key, const PackedEntry& entry,
                    std::string_view inline_value, Item* item) {
    item->identifier = entry.item.identifier;
    item->attributes = entry.item.attributes;
    item->userType = entry.item.userType;
    item->dataType = entry.item.dataType;
    item->dataTag = entry.item.dataTag;
    if (entry.large_row == 0) {
      item->value.assign(inline_value);
      return S_OK;
    }
    return ReadLargeValue(key, entry, &item->value);
  }

  // A large value of item, of key, gets its row now, *row its id; else
  // *row is 0.
  HRESULT StoreLargeValue(KeyId key, const Item& item, std::int64_t* row) {
    *row = 0;
    if (!IsLargeValue(item.value.size())) return S_OK;
    Statement& s = insert_large_;
    if (int rc = s.Prepare(db_.get(),
                           "INSERT INTO large_values(key, value) "
                           "VALUES(?1, ?2)");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, key);
    s.BindBlob(2, item.value);
    if (int rc = s.Step(); rc != SQLITE_DONE) return Fail(rc);
    *row = sqlite3_last_insert_rowid(db_.get());
    return S_OK;
  }

  // Makes key the open one, its items read from its row, having written
  // the row of the one open before.
  HRESULT OpenKey(KeyId key) {
    if (open_.key == key) return S_OK;
    if (HRESULT s = WriteOpenKey(); s < 0) return s;
    open_.Clear();
    open_.key = key;
    // A key this transaction made has no items until it writes some.
    if (key >= first_new_key_ &&
        !Marked(new_with_items_, key - first_new_key_)) {
      return S_OK;
    }
    Statement& s = read_items_;
    StatementUse use(&s);
    if (HRESULT st =
            SeekRow(&s, "SELECT items, data FROM keys WHERE id=?1", key, key);
        st < 0) {
      open_.key = kNoKey;
      return st;
    }
    const bool whole = open_.items.Assign(ColumnBytes(s, 1));
    if (!whole || open_.items.size() != static_cast<std::uint64_t>(s.Int(0))) {
      open_.Clear();
      return Damaged(key, !whole
                              ? "its items' bytes are cut"
                              : "its row counts " + std::to_string(s.Int(0)) +
                                    " items and holds others");
    }
    return S_OK;
  }

  // Writes the open key's row if its items changed, with the change of its
  // children count so far.
  HRESULT WriteOpenKey() {
    if (open_.key == kNoKey || !open_.changed) return S_OK;
    const std::string& packed = open_.items.Bytes();
    std::int64_t more = 0;
    if (auto it = more_subkeys_.find(open_.key); it != more_subkeys_.end()) {
      more = it->second;
      more_subkeys_.erase(it);
    }
    if (HeldKeys::Key held; held_.Get(open_.key, &held)) {
      if (HRESULT s = InsertKeyRow(held, more, open_.items.size(), packed);
          s < 0) {
        return s;
      }
    } else {
      Statement& s = write_items_;
      if (int rc = s.Prepare(db_.get(),
                             "UPDATE keys SET items=?2, data=?3, "
                             "subkeys=subkeys+?4 WHERE id=?1");
          rc != SQLITE_OK) {
        return Fail(rc);
      }
      StatementUse use(&s);
      s.Bind(1, open_.key);
      s.Bind(2, static_cast<std::int64_t>(open_.items.size()));
      s.BindBlob(3, packed);
      s.Bind(4, more);
      if (int rc = s.Step(); rc != SQLITE_DONE) return Fail(rc);
    }
    if (open_.key >= first_new_key_) {
      Mark(&new_with_items_, open_.key - first_new_key_);
    }
    open_.changed = false;
    return S_OK;
  }

  // Writes the changes of children counts not yet written.
  HRESULT WriteCounts() {
    Statement& s = add_subkeys_;
    if (int rc = s.Prepare(db_.get(),
                           "UPDATE keys SET subkeys=subkeys+?2 WHERE id=?1");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    for (auto [key, more] : more_subkeys_) {
      StatementUse use(&s);
      s.Bind(1, key);
      s.Bind(2, more);
      if (int rc = s.Step(); rc != SQLITE_DONE) return Fail(rc);
    }
    more_subkeys_.clear();
    return S_OK;
  }

  // Writes the row of a key not written yet, with more children and these
  // items, and forgets it as unwritten.
  HRESULT InsertKeyRow(const HeldKeys::Key& key, std::int64_t subkeys,
                       std::size_t items, const std::string& data) {
    if (HRESULT s =
            WriteKeyRow(key.id, key.parent, key.name, subkeys, items, data);
        s < 0) {
      return s;
    }
    held_.Remove(key.id);
    return S_OK;
  }

  // Inserts a new key's row; name is its UTF-16LE bytes.
  HRESULT WriteKeyRow(KeyId id, KeyId parent, std::string_view name,
                      std::int64_t subkeys, std::size_t items,
                      std::string_view data) {
    Statement& s = insert_key_;
    if (int rc = s.Prepare(db_.get(),
                           "INSERT INTO keys(id, parent, name, subkeys, items, "
                           "data) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, id);
    s.Bind(2, parent);
    s.BindBlob(3, name);
    s.Bind(4, subkeys);
    s.Bind(5, static_cast<std::int64_t>(items));
    s.BindBlob(6, data);
    if (int rc = s.Step(); rc != SQLITE_DONE) return Fail(rc);
    if (parent >= first_new_key_) {
      Mark(&children_written_, parent - first_new_key_);
    }
    return S_OK;
  }

  // Writes everything the transaction holds back: the open key's row, the
  // rows of new keys, the changes of children counts.
  HRESULT WritePending() {
    if (HRESULT s = WriteOpenKey(); s < 0) return s;
    static const std::string kNoItems;
    // In the order they were made, as the rows' ids go.
    for (KeyId id : held_.Ids()) {
      std::int64_t more = 0;
      if (auto it = more_subkeys_.find(id); it != more_subkeys_.end()) {
        more = it->second;
        more_subkeys_.erase(it);
      }
      HeldKeys::Key held;
      if (!held_.Get(id, &held)) continue;
      if (HRESULT s = InsertKeyRow(held, more, 0, kNoItems); s < 0) return s;
    }
    return WriteCounts();
  }

  void CloseKey() { open_.Clear(); }

  // Marks of the keys this transaction made, by their id less its first.
  static bool Marked(const std::vector<bool>& marks, KeyId slot) {
    return static_cast<std::size_t>(slot) < marks.size() &&
           marks[static_cast<std::size_t>(slot)];
  }
  static void Mark(std::vector<bool>* marks, KeyId slot) {
    const auto at = static_cast<std::size_t>(slot);
    GrowMarks(marks, at);
    (*marks)[at] = true;
  }

  void DiscardPending() {
    open_.Clear();
    more_subkeys_.clear();
    new_with_items_.clear();
    children_written_.clear();
    held_.Clear();
  }

  // Deletes the row of the open key's at-th item's value, if it has one.
  HRESULT DropLargeValue(std::size_t at) {
    std::string_view value;
    open_.items.Get(at, &open_.entry, &value);
    const PackedEntry& entry = open_.entry;
    if (entry.large_row == 0) return S_OK;
    Statement& s = delete_large_value_;
    if (int rc = s.Prepare(db_.get(), "DELETE FROM large_values WHERE id=?1");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, entry.large_row);
    const int rc = s.Step();
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  // The key rows whose packed items are cut short or are not as many as
  // the row counts, and those whose children are not as many as it counts.
  // Damage that stops the reading of the rows is one more problem.
  [[nodiscard]] HRESULT CheckPackedRows(std::vector<std::string>* problems) {
    constexpr std::size_t kMostShown = 100;
    std::size_t shown = 0;
    auto key_row = [](std::int64_t id) {
      return id == kRootRow ? std::string("the root's row")
                            : "key " + std::to_string(id);
    };
    auto stopped = [&](int rc) -> HRESULT {
      if ((rc & 0xFF) != SQLITE_CORRUPT && (rc & 0xFF) != SQLITE_NOTADB) {
        return Fail(rc);
      }
      problems->push_back(
          "the key rows cannot all be checked: " +
          std::string(sqlite3_errmsg(db_.get())) + " (SQLite code " +
          std::to_string(sqlite3_extended_errcode(db_.get())) + ")");
      return S_OK;
    };
    {
      Statement& s = check_items_;
      if (int rc = s.Prepare(db_.get(),
                             "SELECT id, items, data FROM keys ORDER BY id");
          rc != SQLITE_OK) {
        return stopped(rc);
      }
      StatementUse use(&s);
      int rc = SQLITE_DONE;
      while (shown < kMostShown && (rc = s.Step()) == SQLITE_ROW) {
        PackedItemReader reader(ColumnBytes(s, 2));
        PackedEntry entry;
        std::int64_t held = 0;
        while (reader.Next(&entry, /*copy_value=*/false)) ++held;
        if (reader.damaged()) {
          problems->push_back(key_row(s.Int(0)) +
                              ": its items' bytes end inside item " +
                              std::to_string(held + 1));
          ++shown;
        } else if (held != s.Int(1)) {
          problems->push_back(key_row(s.Int(0)) + ": it counts " +
                              std::to_string(s.Int(1)) + " items and holds " +
                              std::to_string(held));
          ++shown;
        }
      }
      if (shown < kMostShown && rc != SQLITE_DONE) return stopped(rc);
    }
    Statement& s = check_subkeys_;
    if (int rc = s.Prepare(
            db_.get(),
            "SELECT k.id, k.subkeys, count(c.id) FROM keys AS k LEFT JOIN "
            "keys AS c ON c.parent = k.id GROUP BY k.id "
            "HAVING k.subkeys != count(c.id) ORDER BY k.id");
        rc != SQLITE_OK) {
      return stopped(rc);
    }
    StatementUse use(&s);
    int rc = SQLITE_DONE;
    while (shown < kMostShown && (rc = s.Step()) == SQLITE_ROW) {
      problems->push_back(key_row(s.Int(0)) + ": it counts " +
                          std::to_string(s.Int(1)) + " subkeys and has " +
                          std::to_string(s.Int(2)));
      ++shown;
    }
    return shown >= kMostShown || rc == SQLITE_DONE ? S_OK : stopped(rc);
  }

  // The reads of the row-per-item layout of versions 1 and 2, for a
  // snapshot of a store not yet upgraded.
  HRESULT ListItemRows(KeyId key, std::int64_t after_row, std::size_t limit,
                       std::size_t byte_budget, std::vector<StoredItem>* out) {
    Statement& s = list_items_;
    if (int rc = s.Prepare(
            db_.get(),
            "SELECT id, ident, attributes, user_type, data_type, data_tag, "
            "value FROM items WHERE key=?1 AND id>?2 ORDER BY id LIMIT ?3");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, key);
    s.Bind(2, after_row);
    s.Bind(3, static_cast<std::int64_t>(limit));
    std::size_t bytes = 0;
    int rc = SQLITE_DONE;
    std::size_t n = 0;
    while (bytes < byte_budget && (rc = s.Step()) == SQLITE_ROW) {
      StoredItem& row = RowSlot(out, n++);
      ReadItem(s, 0, &row);
      bytes += row.item.value.size();
    }
    out->resize(n);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? S_OK : Fail(rc);
  }

  HRESULT FindItemRow(KeyId key, std::uint32_t identifier, StoredItem* item,
                      bool* found) {
    Statement& s = find_item_;
    if (int rc = s.Prepare(
            db_.get(),
            "SELECT id, ident, attributes, user_type, data_type, data_tag, "
            "value FROM items WHERE key=?1 AND ident=?2");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, key);
    s.Bind(2, identifier);
    const int rc = s.Step();
    if (rc == SQLITE_ROW) {
      ReadItem(s, 0, item);
      *found = true;
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  HRESULT ListItemRowAttributes(KeyId key, std::vector<ItemAttributes>* out) {
    Statement& s = list_attributes_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT ident, attributes FROM items WHERE key=?1");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, key);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      out->push_back({static_cast<std::uint32_t>(s.Int(0)),
                      static_cast<std::uint32_t>(s.Int(1))});
    }
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  HRESULT ScanItemRows(const ItemRowVisitor& visit) {
    Statement& s = scan_items_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT key, ident FROM items "
                           "ORDER BY key, ident, id");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      visit(s.Int(0), static_cast<std::uint32_t>(s.Int(1)));
    }
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  static void ReadItem(const Statement& s, int first, StoredItem* row) {
    row->row = s.Int(first);
    Item& item = row->item;
    item.identifier = static_cast<std::uint32_t>(s.Int(first + 1));
    item.attributes = static_cast<std::uint32_t>(s.Int(first + 2));
    item.userType = static_cast<std::uint32_t>(s.Int(first + 3));
    item.dataType = static_cast<std::uint32_t>(s.Int(first + 4));
    item.dataTag = static_cast<std::uint32_t>(s.Int(first + 5));
    s.Blob(first + 6, &item.value);
  }

  // Versions 1 and 2 to 3, inside the write transaction: the first commit
  // of this build makes it whole; a crash before leaves the old version
  // whole.
  HRESULT Upgrade() {
    if (version_ < 2) {
      if (int rc = Exec(kHistorySchema); rc != SQLITE_OK) return Fail(rc);
    }
    if (int rc = Exec(kPackedSchema); rc != SQLITE_OK) return Fail(rc);
    if (HRESULT s = PackItemRows(); s < 0) return s;
    if (int rc = Exec("UPDATE keys SET subkeys = (SELECT count(*) FROM keys "
                      "AS c WHERE c.parent = keys.id)");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    if (int rc = Exec(kRowPerItemDrop); rc != SQLITE_OK) return Fail(rc);
    return Stamp();
  }

  // Packs the item rows of each key, in their order, into its row.
  HRESULT PackItemRows() {
    Statement rows;
    if (int rc = rows.Prepare(
            db_.get(),
            "SELECT id, key, ident, attributes, user_type, data_type, "
            "data_tag, value FROM items ORDER BY key, id");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&rows);
    KeyId key = kNoKey;
    StoredItem row;
    int rc;
    while ((rc = rows.Step()) == SQLITE_ROW) {
      const KeyId of = rows.Int(1);
      if (of != key) {
        if (HRESULT s = WriteOpenKey(); s < 0) return s;
        open_.Clear();
        open_.key = key = of;
      }
      row.row = rows.Int(0);
      Item& item = row.item;
      item.identifier = static_cast<std::uint32_t>(rows.Int(2));
      item.attributes = static_cast<std::uint32_t>(rows.Int(3));
      item.userType = static_cast<std::uint32_t>(rows.Int(4));
      item.dataType = static_cast<std::uint32_t>(rows.Int(5));
      item.dataTag = static_cast<std::uint32_t>(rows.Int(6));
      rows.Blob(7, &item.value);
      std::int64_t large_row = 0;
      if (HRESULT s = StoreLargeValue(key, item, &large_row); s < 0) return s;
      open_.items.Append(item, large_row);
      open_.changed = true;
    }
    if (rc != SQLITE_DONE) return Fail(rc);
    if (HRESULT s = WriteOpenKey(); s < 0) return s;
    open_.Clear();
    // Items of a key that has no row had nowhere to go.
    std::int64_t lost = 0;
    if (int read = ReadInt64(db_.get(),
                             "SELECT count(*) FROM items WHERE key NOT IN "
                             "(SELECT id FROM keys)",
                             &lost);
        read != SQLITE_OK) {
      return Fail(read);
    }
    if (lost > 0) {
      SetReason(path_, "damaged: " + std::to_string(lost) +
                           " item rows belong to no key; the store cannot be "
                           "upgraded without losing them");
      return StatusFromError(ERROR_FILE_CORRUPT);
    }
    return S_OK;
  }

  HRESULT Stamp() {
    const std::string stamp =
        "PRAGMA user_version=" + std::to_string(kSqliteSchemaVersion);
    const int rc = Exec(stamp.c_str());
    return rc == SQLITE_OK ? S_OK : Fail(rc);
  }

  HRESULT CreateSchema() {
    for (const char* sql : {kKeysSchema, kHistorySchema, kPackedSchema}) {
      if (int rc = Exec(sql); rc != SQLITE_OK) return Fail(rc);
    }
    const std::string id =
        "PRAGMA application_id=" + std::to_string(kApplicationId);
    if (int rc = Exec(id.c_str()); rc != SQLITE_OK) return Fail(rc);
    return Stamp();
  }

  // Appends what PRAGMA integrity_check finds. It answers "ok" alone, or
  // rows of what it found, the first headed by a line naming the database,
  // which is left out; damage can stop it early.
  [[nodiscard]] HRESULT CheckIntegrity(std::vector<std::string>* problems) {
    Statement& s = integrity_check_;
    if (int rc = s.Prepare(db_.get(), "PRAGMA integrity_check");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    const std::string kPrefix = "SQLite integrity check: ";
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(s.get(), 0);
      const std::string row =
          text != nullptr ? reinterpret_cast<const char*>(text) : "";
      if (row == "ok") continue;
      for (std::size_t start = 0; start < row.size();) {
        std::size_t end = row.find('\n', start);
        if (end == std::string::npos) end = row.size();
        const std::string line = row.substr(start, end - start);
        if (!line.empty() && !line.starts_with("*** in database")) {
          problems->push_back(kPrefix + line);
        }
        start = end + 1;
      }
    }
    if (rc == SQLITE_DONE) return S_OK;
    if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB) {
      problems->push_back(
          kPrefix + "stopped: " + sqlite3_errmsg(db_.get()) + " (SQLite code " +
          std::to_string(sqlite3_extended_errcode(db_.get())) + ")");
      return S_OK;
    }
    return Fail(rc);
  }

  HRESULT RecordRevision(std::string_view changes, std::uint64_t keep,
                         std::uint64_t* revision) override {
    std::int64_t newest = 0;
    {
      Statement& s = newest_revision_;
      if (int rc = s.Prepare(db_.get(),
                             "SELECT coalesce(max(revision), 0) FROM history");
          rc != SQLITE_OK) {
        return Fail(rc);
      }
      StatementUse use(&s);
      if (int rc = s.Step(); rc != SQLITE_ROW) return Fail(rc);
      newest = s.Int(0);
    }
    const std::int64_t next = newest + 1;
    {
      Statement& s = record_revision_;
      if (int rc = s.Prepare(db_.get(),
                             "INSERT INTO history(revision, changes) "
                             "VALUES(?1, ?2)");
          rc != SQLITE_OK) {
        return Fail(rc);
      }
      StatementUse use(&s);
      s.Bind(1, next);
      s.BindBlob(2, changes);
      if (int rc = s.Step(); rc != SQLITE_DONE) return Fail(rc);
    }
    {
      Statement& s = prune_history_;
      if (int rc =
              s.Prepare(db_.get(), "DELETE FROM history WHERE revision <= ?1");
          rc != SQLITE_OK) {
        return Fail(rc);
      }
      StatementUse use(&s);
      s.Bind(1, next - static_cast<std::int64_t>(keep));
      if (int rc = s.Step(); rc != SQLITE_DONE) return Fail(rc);
    }
    *revision = static_cast<std::uint64_t>(next);
    return S_OK;
  }

  HRESULT ReadRevisionSpan(std::uint64_t* newest,
                           std::uint64_t* oldest) override {
    *newest = 0;
    *oldest = 1;
    if (empty_ || version_ < 2) return S_OK;  // no history kept yet
    Statement& s = revision_span_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT coalesce(max(revision), 0), "
                           "coalesce(min(revision), 0) FROM history");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    if (int rc = s.Step(); rc != SQLITE_ROW) return Fail(rc);
    *newest = static_cast<std::uint64_t>(s.Int(0));
    *oldest = s.Int(1) > 0 ? static_cast<std::uint64_t>(s.Int(1)) : *newest + 1;
    return S_OK;
  }

  HRESULT ListRevisions(std::uint64_t after, std::size_t limit,
                        std::vector<RevisionRecord>* out) override {
    out->clear();
    if (empty_ || version_ < 2) return S_OK;
    Statement& s = list_revisions_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT revision, changes FROM history WHERE "
                           "revision > ?1 ORDER BY revision LIMIT ?2");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, static_cast<std::int64_t>(after));
    s.Bind(2, static_cast<std::int64_t>(limit));
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      RevisionRecord& record = out->emplace_back();
      record.revision = static_cast<std::uint64_t>(s.Int(0));
      s.Blob(1, &record.changes);
    }
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  // Asks SQLite whether another connection has committed, a question its
  // shared memory answers, not the file: every 5 ms after a change, and
  // less often the longer none comes, down to every 40 ms, so that an idle
  // watcher costs next to nothing and a busy one hears at once.
  HRESULT WaitForCommit(std::uint32_t timeout_ms) override {
    constexpr std::uint32_t kFirstPollMs = 5, kLastPollMs = 40;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!db_.get()) {
        // No store yet: its making is a commit.
        if (FileExists(path_)) return S_OK;
      } else {
        std::int64_t version = 0;
        if (HRESULT s = ReadDataVersion(&version); s < 0) return s;
        if (version != seen_version_) {
          poll_ms_ = kFirstPollMs;
          return S_OK;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return S_OK;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      usleep(std::min<std::uint32_t>(
                 poll_ms_, static_cast<std::uint32_t>(left.count()) + 1) *
             1000);
      poll_ms_ = std::min(poll_ms_ * 2, kLastPollMs);
    }
  }

  // Opens the database, waiting up to busy_ms for a lock another process
  // holds while it is set up.
  HRESULT OpenDb(int flags, std::uint32_t busy_ms = kBusyTimeoutMs) {
    if (int rc = db_.Open(path_, flags); rc != SQLITE_OK) {
      return Fail(rc);
    }
    db_.SetWait(busy_ms);
    if (for_write_) {
      // Setting WAL mode reads the header: a file that is not a database
      // fails here.
      if (int rc = Exec("PRAGMA journal_mode=WAL"); rc != SQLITE_OK) {
        return rc == SQLITE_NOTADB
                   ? NotAStore(path_, "not a metabase store (not a database)")
                   : Fail(rc);
      }
    }
    if (int rc = Exec("PRAGMA synchronous=FULL"); rc != SQLITE_OK) {
      return Fail(rc);
    }
    db_.SetWait(kBusyTimeoutMs);
    return S_OK;
  }

  HRESULT ReadDataVersion(std::int64_t* version) {
    Statement& s = data_version_;
    if (int rc = s.Prepare(db_.get(), "PRAGMA data_version"); rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    const int rc = s.Step();
    if (rc != SQLITE_ROW) return Fail(rc);
    *version = s.Int(0);
    return S_OK;
  }

  // The status for rc, with SQLite's reason for it; a lock not had in time
  // is said as that.
  HRESULT Fail(int rc) {
    if ((rc & 0xFF) == SQLITE_BUSY) {
      SetReason(path_, "busy: another process holds the store locked (waited " +
                           std::to_string(db_.wait_ms()) + " ms)");
      return StatusFromError(ERROR_PATH_BUSY);
    }
    return SqliteFailure(db_.get(), rc, path_);
  }

  // For fixed statements only: nothing from outside is ever part of sql.
  int Exec(const char* sql) {
    return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  }

  std::string path_;
  bool for_write_;
  Database db_;
  bool empty_ = true;     // this transaction sees a store with no schema yet
  bool writing_ = false;  // in a write transaction
  int version_ = 0;       // of the schema this transaction sees
  // PRAGMA data_version as the last snapshot began; -1 before one has.
  std::int64_t seen_version_ = -1;
  std::uint32_t poll_ms_ = 5;  // WaitForCommit's next pause
  // Of the write transaction: its first key, the key whose items it
  // holds, the changes of children counts not yet written, which of its
  // own keys have had their row written with items and which have had a
  // child's row written, and the keys it made whose rows wait.
  KeyId first_new_key_ = std::numeric_limits<KeyId>::max();
  OpenItems open_;
  std::map<KeyId, std::int64_t> more_subkeys_;
  std::vector<bool> new_with_items_;
  std::vector<bool> children_written_;  // of the keys it made
  KeyId next_key_ = 1;                  // the id the next key made gets
  HeldKeys held_;
  std::string name_bytes_;  // storage reused for a name's bytes
  ReadRow read_;            // of a snapshot
  // Rows of children listed in a snapshot, not read yet (Prefetch).
  std::unordered_map<KeyId, KeyRow> prefetched_;
  std::size_t prefetched_bytes_ = 0;
  std::size_t missed_while_full_ = 0;  // reads of rows not kept, since a hit
  // Nodes of rows read, their storage kept for the next ones.
  std::vector<std::unordered_map<KeyId, KeyRow>::node_type> spare_rows_;
  Statement find_child_, insert_key_, delete_large_, delete_keys_,
      clear_subkeys_, one_subkey_less_, list_children_, list_children_rows_,
      list_items_, find_item_, list_attributes_, scan_keys_, scan_items_,
      scan_packed_, integrity_check_, odd_names_, check_items_, check_subkeys_,
      newest_revision_, record_revision_, prune_history_, revision_span_,
      list_revisions_, data_version_, read_counts_, read_parent_, read_row_,
      read_large_, insert_large_, read_items_, write_items_, add_subkeys_,
      delete_large_value_;
};

}  // namespace

HRESULT CheckSqliteStore(const std::string& path) {
  if (!FileExists(path)) return S_OK;
  Database db;
  if (int rc = db.Open(path, SQLITE_OPEN_READONLY); rc != SQLITE_OK) {
    return SqliteFailure(db.get(), rc, path);
  }
  // A store another process holds locked cannot be checked now; each
  // transaction checks it again, and waits as long as it may.
  db.SetWait(kCheckWaitMs);
  bool fresh;
  const HRESULT s = CheckHeader(db.get(), path, &fresh);
  if (StatusCode(s) == ERROR_PATH_BUSY ||
      (sqlite3_errcode(db.get()) & 0xFF) == SQLITE_BUSY) {
    ClearErrorDescription();
    return S_OK;
  }
  return s;
}

HRESULT OpenSqliteSession(const std::string& path, bool for_write,
                          std::unique_ptr<StoreSession>* out) {
  *out = std::make_unique<SqliteSession>(path, for_write);
  return S_OK;
}

std::string CheckSqliteIntegrity(const std::string& path) {
  Database db;
  if (db.Open(path, SQLITE_OPEN_READONLY) != SQLITE_OK) {
    return "cannot open " + path;
  }
  sqlite3_stmt* stmt = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!result.empty()) result += "; ";
    result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace mb
