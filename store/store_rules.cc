/*
 * Splits key paths into names and words what is wrong with a name, counting lengths in UTF-16 code
 * units.
 */
#include "store/store_rules.h"

#include "metabase/status.h"

namespace mb {

std::uint16_t SplitKeyPath(std::u16string_view path,
                           std::vector<std::u16string_view>* names) {
  names->clear();
  size_t start = 0;
  // Takes "A/" through a last round at 2, whose empty part adds nothing; start then becomes 3 and
  // the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(u'/', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      if (end - start > kMaxKeyNameLen) {
        // Drops the names already split, so a failure leaves none.
        names->clear();
        return ERROR_INVALID_NAME;
      }
      names->push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

std::string KeyNameProblem(std::u16string_view name) {
  if (name.empty()) return "an empty name";
  if (name.size() > kMaxKeyNameLen) {
    return "a name of " + std::to_string(name.size()) + " code units";
  }
  if (name.find(u'\0') != std::u16string_view::npos) {
    return "a name with a 0 code unit";
  }
  if (name.find(u'/') != std::u16string_view::npos) return "a name with a '/'";
  return "";
}

}  // namespace mb
