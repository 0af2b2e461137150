#include "store/sqlite/sqlite_session.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
namespace mb {
namespace {

// 'MBST': marks a database file as a metabase store.
constexpr int kApplicationId = 0x4D425354;

const char kSchema[] =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  name BLOB NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, name);"
    "CREATE INDEX keys_in_order ON keys(parent, id);"
    "CREATE TABLE items("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL,"
    "  ident INTEGER NOT NULL,"
    "  attributes INTEGER NOT NULL,"
    "  user_type INTEGER NOT NULL,"
    "  data_type INTEGER NOT NULL,"
    "  data_tag INTEGER NOT NULL,"
    "  value BLOB NOT NULL);"
    "CREATE UNIQUE INDEX items_by_ident ON items(key, ident);"
    "CREATE INDEX items_in_order ON items(key, id);";

// The history of revisions, new in schema version 2: a store of version 1
// gets it at its first write.
const char kHistorySchema[] =
    "CREATE TABLE history("
    "  revision INTEGER PRIMARY KEY,"
    "  changes BLOB NOT NULL);";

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

// The element of *rows at n, made when rows is not that long yet: list
// results reuse the storage of the rows they replace.
template <typename Row>
Row& RowSlot(std::vector<Row>* rows, std::size_t n) {
  if (n == rows->size()) rows->emplace_back();
  return (*rows)[n];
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
  void BindBlob(int i, const std::string& bytes) {
    // A zero-length blob must still be a blob, not NULL.
    sqlite3_bind_blob(stmt_, i, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(stmt_); }
  void Reset() {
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

class Database {
 public:
  Database() = default;
  ~Database() { sqlite3_close_v2(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Every connection waits out the moments another one holds the file
  // (a writer ending its transaction, a checkpoint), instead of failing.
  [[nodiscard]] int Open(const std::string& path, int flags) {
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

class SqliteSession : public StoreSession {
 public:
  explicit SqliteSession(std::string path, bool for_write)
      : path_(std::move(path)), for_write_(for_write) {}

  HRESULT BeginSnapshot() override {
    empty_ = true;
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
    bool fresh = false;
    HRESULT s = CheckHeader(db_.get(), path_, &fresh, &version_);
    if (s >= 0 && fresh) s = CreateSchema();
    if (s >= 0 && !fresh && version_ < 2) s = UpgradeToHistory();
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
    }
    if (s < 0) Rollback();
    empty_ = false;
    return s;
  }

  HRESULT Commit() override {
    const int rc = Exec("COMMIT");
    if (rc == SQLITE_OK) return S_OK;
    Rollback();
    return Fail(rc);
  }

  void Rollback() override {
    if (db_.get() && !sqlite3_get_autocommit(db_.get())) {
      (void)Exec("ROLLBACK");
    }
  }

  HRESULT FindChild(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    *child = kNoKey;
    if (empty_) return S_OK;
    Statement& s = find_child_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT id FROM keys WHERE parent=?1 AND name=?2");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, parent);
    s.BindBlob(2, Utf16Le(name));
    const int rc = s.Step();
    if (rc == SQLITE_ROW) *child = s.Int(0);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  HRESULT InsertKey(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    *child = kNoKey;
    Statement& s = insert_key_;
    if (int rc = s.Prepare(db_.get(),
                           "INSERT INTO keys(parent, name) VALUES(?1, ?2) "
                           "ON CONFLICT DO NOTHING");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, parent);
    s.BindBlob(2, Utf16Le(name));
    if (int rc = s.Step(); rc != SQLITE_DONE) return Fail(rc);
    if (sqlite3_changes(db_.get()) > 0) {
      *child = sqlite3_last_insert_rowid(db_.get());
    }
    return S_OK;
  }

  HRESULT DeleteSubtree(KeyId key, bool keep_key) override {
    // The subtree's keys: the key itself (?2 = 0) or only its children.
    static const char kItems[] =
        "WITH RECURSIVE sub(id) AS ("
        "SELECT ?1 WHERE ?2 = 0 UNION ALL SELECT id FROM keys "
        "WHERE parent = ?1 AND ?2 != 0 UNION ALL "
        "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
        "DELETE FROM items WHERE key IN (SELECT id FROM sub)";
    static const char kKeys[] =
        "WITH RECURSIVE sub(id) AS ("
        "SELECT ?1 WHERE ?2 = 0 UNION ALL SELECT id FROM keys "
        "WHERE parent = ?1 AND ?2 != 0 UNION ALL "
        "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
        "DELETE FROM keys WHERE id IN (SELECT id FROM sub)";
    for (auto [stmt, sql] :
         {std::pair{&delete_items_, kItems}, std::pair{&delete_keys_, kKeys}}) {
      if (int rc = stmt->Prepare(db_.get(), sql); rc != SQLITE_OK) {
        return Fail(rc);
      }
      StatementUse use(stmt);
      stmt->Bind(1, key);
      stmt->Bind(2, keep_key ? 1 : 0);
      if (int rc = stmt->Step(); rc != SQLITE_DONE) {
        return Fail(rc);
      }
    }
    return S_OK;
  }

  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       std::vector<ChildKey>* out) override {
    if (empty_) return S_OK;
    Statement& s = list_children_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT id, name FROM keys WHERE parent=?1 AND "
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
    }
    out->resize(n);
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
  }

  HRESULT ListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                    std::size_t byte_budget,
                    std::vector<StoredItem>* out) override {
    if (empty_) return S_OK;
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

  HRESULT FindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                   bool* found) override {
    *found = false;
    if (empty_) return S_OK;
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

  HRESULT ListItemAttributes(KeyId key,
                             std::vector<ItemAttributes>* out) override {
    out->clear();
    if (empty_) return S_OK;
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

  HRESULT InsertItem(KeyId key, const Item& item) override {
    return WriteItem(&insert_item_,
                     "INSERT INTO items(key, ident, attributes, user_type, "
                     "data_type, data_tag, value) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     key, item);
  }

  HRESULT ReplaceItem(KeyId key, const Item& item) override {
    return WriteItem(&replace_item_,
                     "UPDATE items SET attributes=?3, user_type=?4, "
                     "data_type=?5, data_tag=?6, value=?7 "
                     "WHERE key=?1 AND ident=?2",
                     key, item);
  }

  HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                     bool* found) override {
    Statement& s = delete_item_;
    if (int rc =
            s.Prepare(db_.get(), "DELETE FROM items WHERE key=?1 AND ident=?2");
        rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(&s);
    s.Bind(1, key);
    s.Bind(2, identifier);
    if (int rc = s.Step(); rc != SQLITE_DONE) return Fail(rc);
    *found = sqlite3_changes(db_.get()) > 0;
    return S_OK;
  }

  // Both scans read one index alone (the rowid is its last column), in its
  // order.
  HRESULT ScanKeys(const KeyRowVisitor& visit) override {
    if (empty_) return S_OK;
    Statement& s = scan_keys_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT id, parent, name FROM keys "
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

  // SQLite's integrity check of the whole file (pages, free list, every
  // index against its table, NOT NULL columns), then the names this engine
  // cannot read as UTF-16LE. Damage that stops the integrity check is one
  // more problem, not a failure.
  HRESULT CheckStorage(std::vector<std::string>* problems) override {
    if (!db_.get()) return S_OK;  // no file: nothing to check
    if (HRESULT s = CheckIntegrity(problems); s < 0) return s;
    if (empty_) return S_OK;
    Statement& s = odd_names_;
    if (int rc = s.Prepare(db_.get(),
                           "SELECT id, typeof(name), length(name) FROM keys "
                           "WHERE typeof(name) != 'blob' OR length(name) % 2 "
                           "ORDER BY id LIMIT 100");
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
    if (rc == SQLITE_DONE || !problems->empty()) return S_OK;
    return Fail(rc);
  }

 private:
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
      s.BindBlob(2, std::string(changes));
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

  // Runs an insert or update of item's columns: ?1 key, ?2 identifier, ?3
  // to ?7 the other fields and the value.
  HRESULT WriteItem(Statement* s, const char* sql, KeyId key,
                    const Item& item) {
    if (int rc = s->Prepare(db_.get(), sql); rc != SQLITE_OK) {
      return Fail(rc);
    }
    StatementUse use(s);
    s->Bind(1, key);
    s->Bind(2, item.identifier);
    s->Bind(3, item.attributes);
    s->Bind(4, item.userType);
    s->Bind(5, item.dataType);
    s->Bind(6, item.dataTag);
    s->BindBlob(7, item.value);
    const int rc = s->Step();
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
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

  // Version 1 to 2, inside the write transaction: the first commit of a
  // build with history makes it; a crash before leaves version 1 whole.
  HRESULT UpgradeToHistory() {
    if (int rc = Exec(kHistorySchema); rc != SQLITE_OK) return Fail(rc);
    const std::string stamp =
        "PRAGMA user_version=" + std::to_string(kSqliteSchemaVersion);
    return Fail(Exec(stamp.c_str()));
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

  HRESULT CreateSchema() {
    if (int rc = Exec(kSchema); rc != SQLITE_OK) return Fail(rc);
    if (int rc = Exec(kHistorySchema); rc != SQLITE_OK) return Fail(rc);
    const std::string stamp =
        "PRAGMA application_id=" + std::to_string(kApplicationId) +
        "; PRAGMA user_version=" + std::to_string(kSqliteSchemaVersion);
    return Fail(Exec(stamp.c_str()));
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
  bool empty_ = true;  // this transaction sees a store with no schema yet
  int version_ = 0;    // of the schema this transaction sees
  // PRAGMA data_version as the last snapshot began; -1 before one has.
  std::int64_t seen_version_ = -1;
  std::uint32_t poll_ms_ = 5;  // WaitForCommit's next pause
  Statement find_child_, insert_key_, delete_items_, delete_keys_,
      list_children_, list_items_, find_item_, list_attributes_, insert_item_,
      replace_item_, delete_item_, scan_keys_, scan_items_, integrity_check_,
      odd_names_, newest_revision_, record_revision_, prune_history_,
      revision_span_, list_revisions_, data_version_;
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
