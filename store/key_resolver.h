// Paths to key ids in one session's view of the store, remembering the
// keys found so that a walk or an import, which names the same keys again
// and again, asks the engine once per key.
#ifndef MBPORT_STORE_KEY_RESOLVER_H_
#define MBPORT_STORE_KEY_RESOLVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/enum_cursor.h"
#include "store/store_session.h"

namespace mb {

class KeyResolver {
 public:
  // The key named by names below base_key (whose normalised path from the
  // master root is base_path, "" for the root) into *key: kNoKey when it is
  // not there. With create, missing keys are inserted through engine, each
  // new child's parent is forgotten in children (its enumeration changed),
  // *created, if given, tells whether any key was made, and *first_made,
  // if given, is then set to the index in names of the first key made.
  [[nodiscard]] HRESULT Resolve(StoreSession* engine,
                                const std::u16string& base_path, KeyId base_key,
                                const std::vector<std::u16string_view>& names,
                                bool create, EnumCursors<ChildKey>* children,
                                KeyId* key, bool* created = nullptr,
                                std::size_t* first_made = nullptr);

  // Forgets every id learnt: ids of deleted keys may be given out again.
  void Clear() {
    ++generation_;
    keys_.clear();
  }
  // Counts Clear calls, so that what was learnt before one is known to be
  // stale.
  std::uint64_t generation() const { return generation_; }

 private:
  // Keys learnt before the cache starts over: a walk needs only the keys
  // on its current path; the rest bounds memory.
  static constexpr std::size_t kMaxCachedKeys = 1 << 12;

  // Lets the cache be searched with views of a path, without copies.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view path) const {
      return std::hash<std::u16string_view>()(path);
    }
  };

  // Key ids by normalised path ("A/B"; "" is the root). Only keys known to
  // exist in this session's view are kept.
  std::unordered_map<std::u16string, KeyId, PathHash, std::equal_to<>> keys_;
  std::uint64_t generation_ = 0;
  // Reused by every Resolve: the normalised path, and where each prefix of
  // it ends.
  std::u16string full_;
  std::vector<std::size_t> ends_;
};

}  // namespace mb

#endif  // MBPORT_STORE_KEY_RESOLVER_H_
