#ifndef MBPORT_STORE_FLAT_INDEX_H_
#define MBPORT_STORE_FLAT_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hash.h"

namespace mb {

// An open-addressing table of entry numbers under 32-bit tags, for the
// in-memory lookups an import makes once or more per key or item, where a
// node-based map costs an allocation and a few cache misses each. The
// entries live with the caller, who gives each one's tag (a hash of its
// key) and decides, in Find, which entry under a tag is the one wanted.
//
// A slot holds tag << 32 | (entry + 1), 0 when empty; a tag's home slot is
// its low bits, so growing needs no entry. Linear probing, at most half
// full; an erase shifts the slots after it back, leaving no tombstone.
class FlatIndex {
 public:
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;

  // The tag of a key of up to 64 bits (an id, an identifier, a hash).
  static std::uint32_t TagOf(std::uint64_t key) { return HashTag(key); }

  // The entry under tag for which match(entry) holds, or npos.
  template <typename Match>
  std::uint32_t Find(std::uint32_t tag, Match match) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) return npos;
      if (static_cast<std::uint32_t>(slot >> 32) == tag) {
        const auto entry = static_cast<std::uint32_t>(slot) - 1;
        if (match(entry)) return entry;
      }
    }
  }
  // Adds entry (below npos) under tag.
  void Insert(std::uint32_t tag, std::uint32_t entry);
  // Removes entry from under tag, if it is there.
  void Erase(std::uint32_t tag, std::uint32_t entry);
  // Empties the table. A small one keeps its storage for what comes next;
  // a large one gives it back.
  void Clear();
  std::size_t size() const { return used_; }

 private:
  void Grow();
  std::vector<std::uint64_t> slots_;  // empty, or a power of two
  std::size_t used_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_FLAT_INDEX_H_
