#include "store/location.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace mb {

std::string DefaultStoreLocation() {
  const char* db = std::getenv("METABASE_DB");
  if (db != nullptr && *db != '\0') return db;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/metabase/metabase.db";
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env) {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr) {
    home = pw->pw_dir;
  }
  return home + "/.local/share/metabase/metabase.db";
}

}  // namespace mb
