// SQLite's integrity check of a store file, for tests that must find a
// file whole after what they did to it.
#ifndef MBPORT_STORE_TESTING_SQLITE_INTEGRITY_H_
#define MBPORT_STORE_TESTING_SQLITE_INTEGRITY_H_

#include <string>

namespace mb {

// The result of SQLite's integrity check of the file at path: "ok" when
// sound, otherwise what it found (or why the file could not be opened).
std::string CheckSqliteIntegrity(const std::string& path);

}  // namespace mb

#endif  // MBPORT_STORE_TESTING_SQLITE_INTEGRITY_H_
