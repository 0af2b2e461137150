#ifndef MBPORT_STORE_SQLITE_HELD_KEYS_H_
#define MBPORT_STORE_SQLITE_HELD_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_session.h"

namespace mb {

// The keys a write transaction made whose rows wait to be written, found by
// id or by parent and name.
//
// An import names a key's children before it gives their items, so a wide
// key holds back a hundred thousand siblings and then meets each of them
// once by name and once by id. Node-based maps cost several cache misses a
// lookup there; these two flat tables cost one slot each, and a key's own
// entry, whose storage (and its name's) is reused by the next key held.
class HeldKeys {
 public:
  struct Key {
    KeyId id = kNoKey;
    KeyId parent = kNoKey;
    std::string name;  // UTF-16LE
  };

  HeldKeys() = default;
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

  // Holds key id. No key held has that id, nor that parent and name.
  void Add(KeyId id, KeyId parent, std::string_view name);
  // The held key of that parent and name, or kNoKey.
  KeyId Find(KeyId parent, std::string_view name) const;
  // The held key of that id, or null. Valid until the next Add, Remove or
  // Clear.
  const Key* Get(KeyId id) const;
  // Forgets key id; false when it was not held.
  bool Remove(KeyId id);
  std::size_t size() const { return size_; }
  // The ids held, ascending.
  std::vector<KeyId> Ids() const;
  void Clear();

 private:
  // An open-addressing table of entry numbers under 32-bit tags. A slot
  // holds tag << 32 | (entry + 1), 0 when empty; a tag's home slot is its
  // low bits, so growing needs no entry. Linear probing, at most half
  // full; a removal shifts the slots after it back, leaving no tombstone.
  class Index {
   public:
    // The entry under tag that matches, or npos; match(entry) decides.
    template <typename Match>
    std::uint32_t Find(std::uint32_t tag, Match match) const;
    void Insert(std::uint32_t tag, std::uint32_t entry);
    void Erase(std::uint32_t tag, std::uint32_t entry);
    void Clear() {
      std::vector<std::uint64_t>().swap(slots_);
      used_ = 0;
    }

    static constexpr std::uint32_t npos = 0xFFFFFFFFu;

   private:
    void Grow();
    std::vector<std::uint64_t> slots_;  // empty, or a power of two
    std::size_t used_ = 0;
  };

  static std::uint32_t NameTag(KeyId parent, std::string_view name);
  static std::uint32_t IdTag(KeyId id);

  std::vector<Key> entries_;         // held or free (id kNoKey)
  std::vector<std::uint32_t> free_;  // entries to reuse
  Index by_name_, by_id_;
  std::size_t size_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_SQLITE_HELD_KEYS_H_
