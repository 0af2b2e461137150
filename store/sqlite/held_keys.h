#ifndef MBPORT_STORE_SQLITE_HELD_KEYS_H_
#define MBPORT_STORE_SQLITE_HELD_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/flat_index.h"
#include "store/store_session.h"

namespace mb {

// The keys a write transaction made whose rows wait to be written, found by
// id or by parent and name.
//
// An import names a key's children before it gives their items, so a wide
// key holds back a hundred thousand siblings and then meets each of them
// once by name and once by id. Node-based maps cost several cache misses a
// lookup there; the two flat indexes cost one slot each, and a key's own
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
  static std::uint32_t NameTag(KeyId parent, std::string_view name);
  static std::uint32_t IdTag(KeyId id);

  std::vector<Key> entries_;         // held or free (id kNoKey)
  std::vector<std::uint32_t> free_;  // entries to reuse
  FlatIndex by_name_, by_id_;
  std::size_t size_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_SQLITE_HELD_KEYS_H_
