// The one walk of a key's subtree through the Admin Base interface, for
// every tool that shows or compares one (tree, find, diff, plan): keys in
// the order an export writes them, every read failure passed up.
#ifndef MBPORT_TOOLS_SUBTREE_H_
#define MBPORT_TOOLS_SUBTREE_H_

#include <string>
#include <string_view>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/item.h"

namespace mb {

// What a walk calls, key by key: OnKey, OnItem for each of the key's items,
// OnSubkeys with the names of its subkeys, then the same for each subkey's
// subtree in turn. Each returns the empty text to go on, or a failure,
// which ends the walk and is its result.
class SubtreeVisitor {
 public:
  virtual ~SubtreeVisitor() = default;
  // depth is 0 for the key walked, whose name is then empty.
  [[nodiscard]] virtual std::string OnKey(const std::u16string& path,
                                          std::u16string_view name,
                                          int depth) = 0;
  [[nodiscard]] virtual std::string OnItem(const std::u16string& path,
                                           const Item& item) = 0;
  [[nodiscard]] virtual std::string OnSubkeys(
      const std::u16string& /*path*/,
      const std::vector<std::u16string>& /*names*/) {
    return "";
  }
};

// path with its empty parts left out, as the store reads it: "/A//B/" is
// "/A/B", and "", "/" and "//" are all "" (the root).
std::u16string NormalPath(std::u16string_view path);

// Walks the subtree of path through handle h. A child's path is its
// parent's, "/" and its name, as an export builds it. Returns the empty
// text, or the first failure: a visitor's, or a read that failed, as
// "OP PATH failed (status); the store's reason", PATH the key whose read
// failed ("/" for the root). A key's first item is read before OnKey, so
// a key that cannot be read is never reported as visited.
[[nodiscard]] std::string VisitSubtree(IMSAdminBase* base, METADATA_HANDLE h,
                                       const std::u16string& path,
                                       std::string_view op,
                                       SubtreeVisitor& visitor);

}  // namespace mb

#endif  // MBPORT_TOOLS_SUBTREE_H_
