#include "store/sqlite/sqlite_session.h"

#include <sys/stat.h>

#include "metabase/status.h"
#include "store/packed_core.h"
#include "store/sqlite/sqlite_database.h"
#include "store/sqlite/sqlite_engine.h"

namespace mb {
namespace {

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

HRESULT CheckSqliteStore(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return S_OK;
  SqliteDatabase db;
  if (HRESULT s = OpenSqliteToRead(&db, path); s < 0) return s;
  // A store another process holds locked cannot be checked now; each
  // transaction checks it again, and waits as long as it may.
  db.SetWait(kCheckWaitMs);
  int version = 0;
  const HRESULT s = CheckSqliteHeader(db.get(), path, &version);
  if (StatusCode(s) == ERROR_PATH_BUSY ||
      (sqlite3_errcode(db.get()) & 0xFF) == SQLITE_BUSY) {
    ClearErrorDescription();
    return S_OK;
  }
  return s;
}

HRESULT OpenSqliteSession(const std::string& path, bool for_write,
                          std::unique_ptr<StoreSession>* out) {
  *out = std::make_unique<PackedCore>(
      std::make_unique<SqliteEngine>(path, for_write));
  return S_OK;
}

}  // namespace mb
