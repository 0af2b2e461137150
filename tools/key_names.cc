/*
 * Follows key path and name items in file order and reports which key paths no earlier name item
 * made. KeyPath tests a path against the hashes in named_, then makes it the current key, under
 * which Name files the names that follow.
 */
#include "tools/key_names.h"

#include <functional>

namespace mb {

std::uint64_t KeyNames::Hash(std::u16string_view path) {
  return std::hash<std::u16string_view>()(path);
}

KeyNames::Need KeyNames::KeyPath(std::u16string_view path,
                                 std::u16string_view* parent,
                                 std::u16string_view* name) {
  // Needs compares the parent with the previous current_, so it must run before the path replaces
  // it.
  const Need need = Needs(path, parent, name);
  current_ = path;
  return need;
}

KeyNames::Need KeyNames::Needs(std::u16string_view path,
                               std::u16string_view* parent,
                               std::u16string_view* name) {
  if (!started_) {
    started_ = true;
    first_ = path;
    return Need::kNothing;  // the import makes the first key itself
  }
  // ... and refuses a path outside it.
  const bool inside = path.size() > first_.size() && path.starts_with(first_) &&
                      path[first_.size()] == u'/';
  if (!inside) return Need::kNothing;
  const std::size_t slash = path.rfind(u'/');
  if (slash + 1 == path.size() || named_.count(Hash(path)) != 0) {
    return Need::kNothing;
  }
  *parent = path.substr(0, slash);
  *name = path.substr(slash + 1);
  // With /A first and still current, /A/B needs a name alone; with /A/C current, its parent /A
  // must be given again.
  return *parent == current_ ? Need::kName : Need::kParentName;
}

void KeyNames::Name(std::u16string_view name) {
  std::u16string path = current_;
  path.push_back(u'/');
  path.append(name);
  named_.insert(Hash(path));
}

}  // namespace mb
