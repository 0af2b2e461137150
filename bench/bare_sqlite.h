// The few pieces of the SQLite C interface the benchmarks' bare limits
// share: an owned database and statement, a failure's text, and binding.
#ifndef MBPORT_BENCH_BARE_SQLITE_H_
#define MBPORT_BENCH_BARE_SQLITE_H_

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace mb::bench {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

inline std::string Error(sqlite3* db, const std::string& what) {
  return what + ": " + sqlite3_errmsg(db);
}

[[nodiscard]] inline bool Prepare(sqlite3* db, const char* sql, Stmt* out) {
  sqlite3_stmt* s = nullptr;
  const bool ok = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s,
                                     nullptr) == SQLITE_OK;
  out->reset(s);
  return ok;
}

// Binds bytes, which must outlive the statement's step; empty bytes are an
// empty blob, never NULL.
inline void BindBlob(sqlite3_stmt* s, int i, std::string_view bytes) {
  sqlite3_bind_blob(s, i, bytes.empty() ? "" : bytes.data(),
                    static_cast<int>(bytes.size()), SQLITE_STATIC);
}

}  // namespace mb::bench

#endif  // MBPORT_BENCH_BARE_SQLITE_H_
