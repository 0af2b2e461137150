/*
 * Opens the store file read-only, runs SQLite's integrity check and joins the rows it reports into
 * one string.
 */
#include "store/testing/sqlite_integrity.h"

#include "store/sqlite/sqlite_database.h"

namespace mb {

std::string CheckSqliteIntegrity(const std::string& path) {
  SqliteDatabase db;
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
    // Rows a and b come back as "a; b", while a lone "ok" stays bare.
    if (!result.empty()) result += "; ";
    result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace mb
