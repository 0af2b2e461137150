// Where the metabase store lives.
#ifndef MBPORT_STORE_LOCATION_H_
#define MBPORT_STORE_LOCATION_H_

#include <string>

namespace mb {

// METABASE_DB when set and not empty; otherwise
// $XDG_DATA_HOME/metabase/metabase.db when XDG_DATA_HOME is an absolute
// path; otherwise ~/.local/share/metabase/metabase.db.
std::string DefaultStoreLocation();

// The location as messages show it: a database URI with its password
// masked, a file path as it is.
std::string ShownStoreLocation(const std::string& location);

// Whether location names a store file that is not there (yet): reads find
// an empty metabase, and the first write creates it.
[[nodiscard]] bool StoreFileMissing(const std::string& location);

// The one-line hint for a store that is missing: "no metabase store at
// PATH; the first write creates it".
std::string MissingStoreHint(const std::string& location);

// What to check when the store at location cannot be opened.
std::string StoreOpenHint(const std::string& location);

}  // namespace mb

#endif  // MBPORT_STORE_LOCATION_H_
