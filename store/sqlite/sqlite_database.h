// The SQLite connection of the store's SQLite engine, its statements, and
// the statuses and reasons of SQLite's failures.
#ifndef MBPORT_STORE_SQLITE_SQLITE_DATABASE_H_
#define MBPORT_STORE_SQLITE_SQLITE_DATABASE_H_

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace mb {

// 'MBST': marks a database file as a metabase store.
inline constexpr int kSqliteApplicationId = 0x4D425354;
// How long any statement waits for a lock it needs only briefly.
inline constexpr int kSqliteBusyTimeoutMs = 10000;

// Says why the store at path failed, as the thread's error description.
void SetSqliteReason(const std::string& path, const std::string& why);
// The status for SQLite's result rc on db, having set the reason: SQLite's
// message, the system's error behind it and SQLite's extended code.
[[nodiscard]] HRESULT SqliteFailure(sqlite3* db, int rc,
                                    const std::string& path);
// The status for a system call on the store at path that failed with
// errno, having set the reason, what failed and the system's message.
[[nodiscard]] HRESULT SqliteSystemFailure(const std::string& path,
                                          const std::string& what);
// A file that is not a store of this kind or version: E_FAIL, and why.
[[nodiscard]] HRESULT NotAStore(const std::string& path,
                                const std::string& why);

// One connection. Every connection waits out the moments another one holds
// the file (a writer ending its transaction, a checkpoint), instead of
// failing.
class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  ~SqliteDatabase() { sqlite3_close_v2(db_); }
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Opens path with flags (the library's mutex left out: one thread).
  [[nodiscard]] int Open(const std::string& path, int flags);
  sqlite3* get() const { return db_; }
  // Runs fixed SQL: nothing from outside is ever part of it.
  [[nodiscard]] int Exec(const char* sql);
  // Reads the integer that fixed SQL gives first.
  [[nodiscard]] int ReadInt(const char* sql, std::int64_t* value);

  // How long a statement waits for a lock another connection holds.
  void SetWait(std::uint32_t ms) { wait_ms_ = ms; }
  std::uint32_t wait_ms() const { return wait_ms_; }

 private:
  // SQLite's busy handler: tries again every millisecond until the wait is
  // over. (SQLite's own waits grow to 100 ms between tries, so a writer
  // that has waited long loses the lock, free only for an instant between
  // two writers, to every newcomer: under many writers some fail whose
  // turn it was.)
  static int TryAgain(void* self, int count);

  sqlite3* db_ = nullptr;
  std::uint32_t wait_ms_ = kSqliteBusyTimeoutMs;
  std::chrono::steady_clock::time_point waiting_since_;
};

// An owned prepared statement, prepared at its first use and kept, with
// its plan, for the connection's life.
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

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One use of a statement: prepared if it is not yet, its parameters bound,
// its rows stepped through, and reset when the use ends, which drops the
// bindings (they may point at the caller's bytes).
class StatementUse {
 public:
  // Binds args to ?1, ?2, ... in order: an integer as an integer, bytes (a
  // std::string_view or std::string) as a blob, without a copy, so they
  // must stay as they are until the use ends. rc() says whether the
  // statement could be prepared.
  template <typename... Args>
  StatementUse(sqlite3* db, Statement* s, const char* sql, const Args&... args)
      : s_(s), rc_(s->Prepare(db, sql)) {
    if (rc_ != SQLITE_OK) return;
    int i = 0;
    (Bind(++i, args), ...);
  }
  ~StatementUse() {
    if (s_->get() == nullptr) return;
    sqlite3_reset(s_->get());
    sqlite3_clear_bindings(s_->get());
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  int rc() const { return rc_; }
  int Step() { return sqlite3_step(s_->get()); }
  // Steps to the end of a statement that gives no rows: SQLITE_DONE.
  int Run() {
    int rc;
    while ((rc = Step()) == SQLITE_ROW) {
    }
    return rc;
  }

  std::int64_t Int(int col) const {
    return sqlite3_column_int64(s_->get(), col);
  }
  // The column's bytes, valid until the next Step or the use's end.
  std::string_view Bytes(int col) const {
    const void* data = sqlite3_column_blob(s_->get(), col);
    if (data == nullptr) return {};
    return {static_cast<const char*>(data),
            static_cast<std::size_t>(sqlite3_column_bytes(s_->get(), col))};
  }
  // Whether the column holds a value of that SQLite type: a column holds
  // whatever was put there, and a damaged or edited file may hold another.
  bool Is(int col, int type) const {
    return sqlite3_column_type(s_->get(), col) == type;
  }

 private:
  template <std::integral T>
  void Bind(int i, T v) {
    sqlite3_bind_int64(s_->get(), i, static_cast<sqlite3_int64>(v));
  }
  void Bind(int i, std::string_view bytes) {
    // A zero-length blob must still be a blob, not NULL.
    sqlite3_bind_blob(s_->get(), i, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
  void Bind(int i, const std::string& bytes) {
    Bind(i, std::string_view(bytes));
  }

  Statement* s_;
  int rc_;
};

// Makes db, opened for writing, leave the -wal and -shm files of a store in
// WAL mode when it is the last connection to close (the -wal emptied), so
// that a reader who may not make them, or should not, finds them there.
[[nodiscard]] int KeepWalFiles(SqliteDatabase* db);

// Opens the store at path to read it: as its owner who may write it opens
// it for writing too, else read-only. A store in WAL mode is read with the
// -wal and -shm files beside it; a reader who does not own the store never
// makes them, for they would be the reader's and could keep the owner from
// writing: when they are missing it is refused (access denied), saying so.
// A writer of this build keeps them.
[[nodiscard]] HRESULT OpenSqliteToRead(SqliteDatabase* db,
                                       const std::string& path);

// Returns S_OK when db holds a store this build can use, having set
// *version to its schema version, 0 when it holds nothing yet.
[[nodiscard]] HRESULT CheckSqliteHeader(sqlite3* db, const std::string& path,
                                        int* version);

}  // namespace mb

#endif  // MBPORT_STORE_SQLITE_SQLITE_DATABASE_H_
