// The SQLite engine's connection and transactions.
#include "store/sqlite/sqlite_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "metabase/status.h"

namespace mb {
namespace {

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

}  // namespace

HRESULT SqliteEngine::BeginSnapshot(int* version) {
  *version = 0;
  version_ = 0;
  if (!db_.get()) {
    if (!FileExists(path_)) return S_OK;  // a missing store is empty
    // A reader may have no right to write the store, or the folder it is
    // in: it opens it read-only.
    if (HRESULT s = OpenSqliteToRead(&db_, path_); s < 0) return s;
  }
  // Read before the snapshot: a commit between the two only makes a wait
  // for commits return at once.
  if (HRESULT s = ReadDataVersion(&seen_version_); s < 0) return s;
  if (int rc = db_.Exec("BEGIN"); rc != SQLITE_OK) return Fail(rc);
  // The first read fixes the snapshot.
  if (HRESULT s = CheckSqliteHeader(db_.get(), path_, version); s < 0) {
    Rollback();
    return s;
  }
  version_ = *version;
  return S_OK;
}

HRESULT SqliteEngine::BeginWrite(std::uint32_t timeout_ms, int* version) {
  *version = 0;
  version_ = 0;
  if (!db_.get()) {
    if (std::string folder; !MakeParentFolders(path_, &folder)) {
      return SqliteSystemFailure(path_, "cannot create the folder " + folder);
    }
    const bool exists = FileExists(path_);
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return SqliteSystemFailure(path_, exists
                                            ? "cannot open the store file "
                                              "for writing"
                                            : "cannot create the store file");
    }
    close(fd);
    // Opening for writing takes locks too (setting WAL mode): it waits no
    // longer than the write lock may.
    if (HRESULT s = OpenDb(SQLITE_OPEN_READWRITE, timeout_ms); s < 0) return s;
    // Pages the writer keeps in memory, in KiB: enough for the upper
    // levels of every index of a large tree.
    if (int rc = db_.Exec("PRAGMA cache_size=-16384"); rc != SQLITE_OK) {
      return Fail(rc);
    }
  }
  db_.SetWait(timeout_ms);
  const int rc = db_.Exec("BEGIN IMMEDIATE");
  db_.SetWait(kSqliteBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    if ((rc & 0xFF) != SQLITE_BUSY) return Fail(rc);
    SetSqliteReason(
        path_, "busy: another writer holds the store's write lock (waited " +
                   std::to_string(timeout_ms) + " ms)");
    return StatusFromError(ERROR_PATH_BUSY);
  }
  if (HRESULT s = CheckSqliteHeader(db_.get(), path_, version); s < 0) {
    Rollback();
    return s;
  }
  version_ = *version;
  return S_OK;
}

HRESULT SqliteEngine::Commit() {
  const int rc = db_.Exec("COMMIT");
  if (rc == SQLITE_OK) return S_OK;
  const HRESULT s = Fail(rc);
  Rollback();
  return s;
}

void SqliteEngine::Rollback() {
  if (db_.get() && !sqlite3_get_autocommit(db_.get())) {
    (void)db_.Exec("ROLLBACK");
  }
}

HRESULT SqliteEngine::OpenDb(int flags, std::uint32_t busy_ms) {
  if (int rc = db_.Open(path_, flags); rc != SQLITE_OK) return Fail(rc);
  db_.SetWait(busy_ms);
  if (for_write_) {
    // Setting WAL mode reads the header: a file that is not a database
    // fails here.
    if (int rc = db_.Exec("PRAGMA journal_mode=WAL"); rc != SQLITE_OK) {
      return rc == SQLITE_NOTADB
                 ? NotAStore(path_, "not a metabase store (not a database)")
                 : Fail(rc);
    }
    if (int rc = KeepWalFiles(&db_); rc != SQLITE_OK) return Fail(rc);
  }
  if (int rc = db_.Exec("PRAGMA synchronous=FULL"); rc != SQLITE_OK) {
    return Fail(rc);
  }
  db_.SetWait(kSqliteBusyTimeoutMs);
  return S_OK;
}

HRESULT SqliteEngine::Fail(int rc) {
  if ((rc & 0xFF) == SQLITE_BUSY) {
    SetSqliteReason(path_,
                    "busy: another process holds the store locked (waited " +
                        std::to_string(db_.wait_ms()) + " ms)");
    return StatusFromError(ERROR_PATH_BUSY);
  }
  return SqliteFailure(db_.get(), rc, path_);
}

}  // namespace mb
