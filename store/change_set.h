// What one write transaction changed, as the key paths where it changed
// something; the store keeps it with the transaction's revision, and a
// watcher of a key asks it what changed at that key or below.
//
// A path is given as names from the master root joined by '/', "" for the
// root itself. A path that covers its subtree stands for everything at it
// and below (a key made or deleted, a key's subkeys deleted); one that does
// not, for the key's own items.
//
// The set is bounded: past kMaxChangePaths paths, the deepest are replaced
// by their parents, covering their subtrees, until the set fits, and every
// later path is cut to that depth. A watcher of a key beside a changed one
// may then hear of a change that was not its own, but never misses one.
//
// The encoded form, little-endian:
//
//   u32 count
//   count times: u8 flags (1: covers its subtree), u32 units,
//                units UTF-16 code units of the path
#ifndef MBPORT_STORE_CHANGE_SET_H_
#define MBPORT_STORE_CHANGE_SET_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mb {

inline constexpr std::size_t kMaxChangePaths = 1000;

class ChangeSet {
 public:
  void Clear();
  bool empty() const { return paths_.empty(); }
  std::size_t size() const { return paths_.size(); }

  // Notes a change at path; covers_subtree as above.
  void Add(std::u16string_view path, bool covers_subtree);

  [[nodiscard]] std::string Encode() const;
  // Replaces *out with the set bytes encode; false, leaving *out empty, when
  // they are not such a set.
  [[nodiscard]] static bool Decode(std::string_view bytes, ChangeSet* out);

  // Replaces *out with the top-most paths at key or below where something
  // changed, in the order of their code units: a changed path at or below
  // key is itself, a covering path above key is key. A path is left out
  // when another of them lies above it.
  void Under(std::u16string_view key, std::vector<std::u16string>* out) const;

 private:
  // Whether path or a path above it is in the set covering its subtree.
  bool Covered(std::u16string_view path) const;
  void Insert(std::u16string path, bool covers_subtree);
  // Insert of a path known not to be covered.
  void InsertUncovered(std::u16string path, bool covers_subtree);
  // Cuts the deepest paths to their parents until the set fits.
  void Coarsen();

  // Path -> whether it covers its subtree. No path lies below a covering
  // one, and none is deeper than depth_limit_.
  std::map<std::u16string, bool, std::less<>> paths_;
  std::size_t depth_limit_ = SIZE_MAX;
};

}  // namespace mb

#endif  // MBPORT_STORE_CHANGE_SET_H_
