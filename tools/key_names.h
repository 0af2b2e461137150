// Which key path items of a port file the file itself does not name.
//
// An import makes a key when a subkey name item names it under its
// parent's key path; a key path item alone only says where the records
// after it go. So a key added by hand to a JSON document (tools/pack.h)
// needs a name item too. KeyNames follows a file's items in order and
// tells, for each key path item, whether a name item for it came before:
// mbctl pack then adds the name item it implies, and mbctl dump --json
// marks a key path item that a file gives without one ("unnamed":true), so
// that pack makes that file again byte for byte.
//
// Names are remembered as 64-bit hashes of the paths they make, 8 bytes a
// name; dump and pack decide alike, so a collision (about one chance in
// 10^7 for a file of a million keys) can only leave a name out that pack
// would have added, never change a file that dump wrote.
#ifndef MBPORT_TOOLS_KEY_NAMES_H_
#define MBPORT_TOOLS_KEY_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace mb {

class KeyNames {
 public:
  // What a key path item needs for its key to be made.
  enum class Need {
    kNothing,     // the first key path, one named before, one outside the
                  // first, or one whose last name is empty
    kName,        // a name item under the current key path, its parent
    kParentName,  // its parent's key path item again, then a name item
  };

  // A key path item; *parent and *name (views into path) are set for a
  // need. The path is the current key path from now on.
  Need KeyPath(std::u16string_view path, std::u16string_view* parent,
               std::u16string_view* name);
  // A subkey name item, under the current key path.
  void Name(std::u16string_view name);
  // The name that KeyPath found wanting, given in its place.
  void Implied(std::u16string_view path) { named_.insert(Hash(path)); }

 private:
  static std::uint64_t Hash(std::u16string_view path);
  Need Needs(std::u16string_view path, std::u16string_view* parent,
             std::u16string_view* name);

  bool started_ = false;
  std::u16string first_;    // the first key path
  std::u16string current_;  // the latest key path
  std::unordered_set<std::uint64_t> named_;
};

}  // namespace mb

#endif  // MBPORT_TOOLS_KEY_NAMES_H_
