#include "store/location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "store/pg_session.h"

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

std::string ShownStoreLocation(const std::string& location) {
  return IsPgUri(location) ? MaskedPgUri(location) : location;
}

bool StoreFileMissing(const std::string& location) {
  struct stat st;
  return !IsPgUri(location) && stat(location.c_str(), &st) != 0 &&
         errno == ENOENT;
}

std::string MissingStoreHint(const std::string& location) {
  return "no metabase store at " + location + "; the first write creates it";
}

std::string StoreOpenHint(const std::string& location) {
  return IsPgUri(location) ? "is the server up, and are the credentials in "
                             "the password file?"
                           : "is the file a store of this version?";
}

}  // namespace mb
