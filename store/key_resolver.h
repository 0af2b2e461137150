// Paths to key ids in one session's view of the store, remembering the
// keys found so that a walk or an import, which names the same keys again
// and again, asks the engine once per key.
#ifndef MBPORT_STORE_KEY_RESOLVER_H_
#define MBPORT_STORE_KEY_RESOLVER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/enum_cursor.h"
#include "store/flat_index.h"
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
  // Without create, the names not known are looked up together
  // (StoreSession::FindPath), item, when given, being the identifier of
  // the key's item the caller reads next.
  [[nodiscard]] HRESULT Resolve(StoreSession* engine,
                                const std::u16string& base_path, KeyId base_key,
                                const std::vector<std::u16string_view>& names,
                                bool create, EnumCursors<ChildKey>* children,
                                KeyId* key, bool* created = nullptr,
                                std::size_t* first_made = nullptr,
                                std::optional<std::uint32_t> item = {});

  // Forgets every id learnt: ids of deleted keys may be given out again.
  void Clear() { ++generation_; }
  // Counts Clear calls, so that what was learnt before one is known to be
  // stale.
  std::uint64_t generation() const { return generation_; }

 private:
  // The cache spares an import a search for each key of the path of every
  // item it writes: a bushy-tenth import takes 37% fewer instructions
  // (bench/instructions: 314.1M against 502.4M).
  //
  // It is direct-mapped: a key learnt takes the slot of its path's hash
  // from whatever was there. A walk needs only the keys on its
  // current path and an import the keys it just made, so a collision
  // costs one more engine lookup at worst, and a slot's path storage is
  // reused, not freed: no allocation once the slots are warm.
  static constexpr int kSlotBits = 12;
  static constexpr std::size_t kCacheSlots = std::size_t{1} << kSlotBits;

  struct Slot {
    std::uint64_t generation = kEmpty;  // generation_ when learnt
    std::uint64_t hash = 0;
    KeyId key = kNoKey;
    std::u16string path;  // normalised ("A/B"; "" is the root)
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  // The slot for a path of that hash.
  Slot& SlotOf(std::uint64_t hash) {
    return slots_[FlatIndex::TagOf(hash) >> (32 - kSlotBits)];
  }
  // The id learnt for full_'s first i names, or kNoKey.
  KeyId Cached(std::size_t i);
  void Learn(std::size_t i, KeyId key);

  std::vector<Slot> slots_;  // kCacheSlots of them once anything is learnt
  std::uint64_t generation_ = 0;
  // Reused by every Resolve: the normalised path, where each prefix of it
  // ends, and each prefix's hash.
  std::u16string full_;
  std::vector<std::size_t> ends_;
  std::vector<std::uint64_t> hashes_;
  std::vector<KeyId> found_;  // what FindPath found
};

}  // namespace mb

#endif  // MBPORT_STORE_KEY_RESOLVER_H_
