/*
 * Opens SQLite connections to a store file, turns SQLite and system errors into an HRESULT with a
 * description, and decides whether an opened file is a store this build can use. The
 * SqliteDatabase methods return raw SQLite codes; a failed one goes to SqliteFailure, which takes
 * its message from the connection's last error, so no other call may run on that connection in
 * between. Opening does not judge what the file holds: CheckSqliteHeader does, on a connection
 * that is already open.
 */
#include "store/sqlite/sqlite_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/row_engine.h"
#include "store/sqlite/sqlite_session.h"

namespace mb {
namespace {

// The status that fits SQLite's result rc.
HRESULT StatusFromSqlite(int rc, int system_errno) {
  // The low byte is the primary code: an extended one such as 517 (5 + 2 * 256) counts as
  // SQLITE_BUSY, which is 5.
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

// Reads the integer that fixed SQL gives first on db.
int ReadFirstInt(sqlite3* db, const char* sql, std::int64_t* value) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int64(stmt, 0);
      // A row counts as success. With no row, rc stays SQLITE_DONE and *value is untouched;
      // callers take that as a failure, since it is not SQLITE_OK.
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

}  // namespace

void SetSqliteReason(const std::string& path, const std::string& why) {
  SetErrorDescription(U16("store " + path + ": " + why));
}

HRESULT SqliteFailure(sqlite3* db, int rc, const std::string& path) {
  const int system_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  why += " (";
  if (system_errno != 0) why += std::string(std::strerror(system_errno)) + "; ";
  why += "SQLite code " + std::to_string(code) + ")";
  SetSqliteReason(path, why);
  return StatusFromSqlite(rc, system_errno);
}

HRESULT SqliteSystemFailure(const std::string& path, const std::string& what) {
  // Taken first, since the string work below may change errno.
  const int error = errno;
  SetSqliteReason(path, what + ": " + std::strerror(error));
  // A full disk or quota gets the same status as SQLITE_FULL does in StatusFromSqlite.
  return error == ENOSPC || error == EDQUOT
             ? StatusFromError(ERROR_NOT_ENOUGH_MEMORY)
         : error == EACCES || error == EPERM || error == EROFS
             ? StatusFromError(ERROR_ACCESS_DENIED)
             : E_FAIL;
}

HRESULT NotAStore(const std::string& path, const std::string& why) {
  SetSqliteReason(path, why);
  return E_FAIL;
}

int SqliteDatabase::Open(const std::string& path, int flags) {
  ConfigureSqliteLibrary();
  // db_ is kept on failure too: SQLite usually hands back a handle even then, which holds the
  // message and must be closed.
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    // SQLite keeps this pointer, so the object must stay where it is while the connection is open.
    sqlite3_busy_handler(db_, &SqliteDatabase::TryAgain, this);
    // Opening resets the wait, so SetWait has to come after it.
    wait_ms_ = kSqliteBusyTimeoutMs;
  }
  return rc;
}

int SqliteDatabase::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int SqliteDatabase::ReadInt(const char* sql, std::int64_t* value) {
  return ReadFirstInt(db_, sql, value);
}

int SqliteDatabase::TryAgain(void* self, int count) {
  auto* db = static_cast<SqliteDatabase*>(self);
  const auto now = std::chrono::steady_clock::now();
  // SQLite passes 0 on the first call for a lock, so each wait is timed from its own start.
  if (count == 0) db->waiting_since_ = now;
  if (now - db->waiting_since_ >= std::chrono::milliseconds(db->wait_ms_)) {
    // Zero makes SQLite give up with SQLITE_BUSY; a wait of 0 ms ends at the first call.
    return 0;
  }
  usleep(1000);
  return 1;
}

namespace {

// Whether the database file at path says it is in WAL mode: the header's
// read and write versions (bytes 18 and 19) are 2 then.
bool InWalMode(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char versions[2] = {0, 0};
  // A file too short to hold both bytes counts as not in WAL mode, as does one that cannot be
  // opened.
  const bool read = pread(fd, versions, 2, 18) == 2;
  close(fd);
  return read && versions[0] == 2 && versions[1] == 2;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

int KeepWalFiles(SqliteDatabase* db) {
  int persist = 1;
  if (int rc = sqlite3_file_control(db->get(), "main", SQLITE_FCNTL_PERSIST_WAL,
                                    &persist);
      rc != SQLITE_OK) {
    return rc;
  }
  // Without the limit, the -wal file that is kept would stay at its grown size after the last
  // close.
  return db->Exec("PRAGMA journal_size_limit=0");
}

HRESULT OpenSqliteToRead(SqliteDatabase* db, const std::string& path) {
  struct stat st;
  const bool owned = stat(path.c_str(), &st) == 0 && st.st_uid == geteuid();
  // The owner's own reads open the store as its writes do.
  if (owned && access(path.c_str(), W_OK) == 0) {
    int rc = db->Open(path, SQLITE_OPEN_READWRITE);
    // This connection may be the last to close, and would then delete the files other readers
    // need.
    if (rc == SQLITE_OK) rc = KeepWalFiles(db);
    return rc == SQLITE_OK ? S_OK : SqliteFailure(db->get(), rc, path);
  }
  // One missing file is enough to refuse. An owner without write access skips this test and opens
  // read-only below.
  if (!owned && InWalMode(path) &&
      !(Exists(path + "-wal") && Exists(path + "-shm"))) {
    SetSqliteReason(
        path,
        "its -wal and -shm files are missing, which only the store's owner "
        "makes (a reader's would keep the owner from writing); the owner's "
        "next write with this build makes them");
    return StatusFromError(ERROR_ACCESS_DENIED);
  }
  if (int rc = db->Open(path, SQLITE_OPEN_READONLY); rc != SQLITE_OK) {
    return SqliteFailure(db->get(), rc, path);
  }
  return S_OK;
}

HRESULT CheckSqliteHeader(sqlite3* db, const std::string& path, int* version) {
  std::int64_t app_id = 0, stamped = 0, tables = 0;
  auto read = [db](const char* sql, std::int64_t* value) {
    return ReadFirstInt(db, sql, value);
  };
  if (int rc = read("PRAGMA application_id", &app_id); rc != SQLITE_OK) {
    return rc == SQLITE_NOTADB
               ? NotAStore(path, "not a metabase store (not a database)")
               : SqliteFailure(db, rc, path);
  }
  if (int rc = read("PRAGMA user_version", &stamped); rc != SQLITE_OK) {
    return SqliteFailure(db, rc, path);
  }
  if (int rc = read("SELECT count(*) FROM sqlite_schema", &tables);
      rc != SQLITE_OK) {
    return SqliteFailure(db, rc, path);
  }
  *version = 0;
  // All three must be zero: a file with tables but no application id is another program's and is
  // refused below.
  if (tables == 0 && app_id == 0 && stamped == 0) return S_OK;  // fresh
  if (app_id != kSqliteApplicationId || stamped < 1) {
    return NotAStore(path, "not a metabase store (another kind of database)");
  }
  // Older versions pass, and *version tells the caller which one the file has.
  if (stamped > kSchemaVersion) {
    return NotAStore(path, "a store of schema version " +
                               std::to_string(stamped) +
                               ", newer than this build reads (" +
                               std::to_string(kSchemaVersion) + ")");
  }
  *version = static_cast<int>(stamped);
  return S_OK;
}

}  // namespace mb
