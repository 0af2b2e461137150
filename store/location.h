// Where the metabase store lives, and how its name is read.
#ifndef MBPORT_STORE_LOCATION_H_
#define MBPORT_STORE_LOCATION_H_

#include <string>
#include <string_view>

namespace mb {

enum class StoreEngine { kSqlite, kPostgres };

// A store location as read: the engine, and what that engine is given (a
// libpq connection URI, or the path of a SQLite file).
struct StoreLocation {
  StoreEngine engine = StoreEngine::kSqlite;
  std::string value;
};

// METABASE_DB when set and not empty; otherwise
// $XDG_DATA_HOME/metabase/metabase.db when XDG_DATA_HOME is an absolute
// path; otherwise ~/.local/share/metabase/metabase.db.
std::string DefaultStoreLocation();

// Reads text (METABASE_DB's or --db's value) as a store location: the empty
// text and *out set, or one line saying why the value is refused, naming it
// with any password masked; *out is then left as it was. A PostgreSQL
// store is named only by a postgresql:// or postgres:// URI, its scheme in
// any case (lower-cased for libpq, which knows no other); anything else
// must be a plain file path: not empty, not blank at either end, nothing
// SQLite reads specially, no other URI, no libpq keyword string, and not
// something that exists and is not a regular file once symbolic links are
// followed. Touches no file or folder (it may stat).
[[nodiscard]] std::string ParseStoreLocation(const std::string& text,
                                             StoreLocation* out);

// The text as messages show it: any password masked ("****"), whatever
// shape the text has, and control characters escaped so that a message
// stays one line.
std::string ShownStoreLocation(const std::string& text);

// The text with any password masked ("****"), whatever shape the text has,
// and nothing else changed.
std::string MaskedPasswords(const std::string& text);

// Whether location is a libpq connection URI: "postgresql://" or
// "postgres://", the scheme in any case.
bool IsPgUri(std::string_view location);

// The URI with any password in it (its user information, a password=
// parameter) replaced by "****".
std::string MaskedPgUri(std::string_view uri);

// text with every password of location in it, as written or as libpq
// decodes it, replaced by "****": for messages that come from elsewhere (a
// server, a library) about the store at location.
std::string WithoutPasswords(std::string text, std::string_view location);

// Whether location names a store file that is not there (yet): reads find
// an empty metabase, and the first write creates it. False for a location
// that ParseStoreLocation refuses.
[[nodiscard]] bool StoreFileMissing(const std::string& location);
[[nodiscard]] bool StoreFileMissing(const StoreLocation& location);

// The one-line hint for a store that is missing: "no metabase store at
// PATH; the first write creates it".
std::string MissingStoreHint(const std::string& location);

// What to check when the store at location cannot be opened.
std::string StoreOpenHint(const std::string& location);
std::string StoreOpenHint(const StoreLocation& location);

}  // namespace mb

#endif  // MBPORT_STORE_LOCATION_H_
