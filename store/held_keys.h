#ifndef MBPORT_STORE_HELD_KEYS_H_
#define MBPORT_STORE_HELD_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/flat_index.h"
#include "store/store_rows.h"

namespace mb {

// The keys a write transaction made whose rows wait to be written, found by
// id or by parent and name.
//
// An import names a key's children before it gives their items, so a wide
// key holds back a hundred thousand siblings and then meets each of them
// once by name and once by id. Node-based maps cost several cache misses a
// lookup there, and an allocation or two a key; here the two flat indexes
// cost one slot each, a key's entry is 24 bytes reused by the next key
// held, and the names lie end to end in one buffer.
class HeldKeys {
 public:
  struct Key {
    KeyId id = kNoKey;
    KeyId parent = kNoKey;
    // UTF-16LE; valid until the next Add or Clear, or the key's Remove.
    std::string_view name;
  };

  HeldKeys() = default;
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

  // Holds key id. No key held has that id, nor that parent and name.
  void Add(KeyId id, KeyId parent, std::string_view name);
  // The held key of that parent and name, or kNoKey.
  KeyId Find(KeyId parent, std::string_view name) const;
  // The held key of that id into *key; false when it is not held.
  bool Get(KeyId id, Key* key) const;
  // Forgets key id; false when it was not held.
  bool Remove(KeyId id);
  std::size_t size() const { return by_id_.size(); }
  // The ids held, ascending.
  std::vector<KeyId> Ids() const;
  void Clear();

 private:
  struct Entry {
    KeyId id = kNoKey;  // kNoKey: free
    KeyId parent = kNoKey;
    std::uint32_t name_at = 0;  // in names_
    std::uint32_t name_size = 0;
  };

  static std::uint32_t NameTag(KeyId parent, std::string_view name);
  std::string_view NameOf(const Entry& entry) const {
    return std::string_view(names_).substr(entry.name_at, entry.name_size);
  }
  std::uint32_t EntryOf(KeyId id) const;
  // The entry at *hint or after it that match accepts, which *hint is set
  // to; npos if neither.
  template <typename Match>
  std::uint32_t Hinted(std::uint32_t* hint, Match match) const {
    for (std::uint32_t e = *hint; e < entries_.size() && e <= *hint + 1; ++e) {
      if (entries_[e].id != kNoKey && match(entries_[e])) return *hint = e;
    }
    return FlatIndex::npos;
  }
  // Copies the names of the keys held to a new buffer, without the gaps
  // the keys forgotten left.
  void Compact();

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;  // entries to reuse
  FlatIndex by_name_, by_id_;
  std::string names_;
  std::size_t forgotten_bytes_ = 0;  // of names_, by keys no longer held
  // The entries met last by name and by id. A wide import meets its held
  // keys in the order it made them, by name one key ahead of by id: the
  // entry met last and the one after it are tried before an index, whose
  // slots are a cache miss each. The instructions are the same either way;
  // the time is not: a wide import 0.91x as long (bench/compare, nine
  // runs).
  mutable std::uint32_t name_hint_ = 0;
  mutable std::uint32_t id_hint_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_HELD_KEYS_H_
