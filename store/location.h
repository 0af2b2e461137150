// Where the metabase store lives.
#ifndef MBPORT_STORE_LOCATION_H_
#define MBPORT_STORE_LOCATION_H_

#include <string>

namespace mb {

// METABASE_DB when set and not empty; otherwise
// $XDG_DATA_HOME/metabase/metabase.db when XDG_DATA_HOME is an absolute
// path; otherwise ~/.local/share/metabase/metabase.db.
std::string DefaultStoreLocation();

}  // namespace mb

#endif  // MBPORT_STORE_LOCATION_H_
