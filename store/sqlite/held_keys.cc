/*
 * Stores keys in one vector and finds them through two indexes that map a 32-bit tag to an entry's
 * position. A tag only narrows the search: lookups compare the entry itself, so keys that share a
 * tag stay apart. Removed entries go on a free list for later adds, so both indexes must drop an
 * entry before it is reused.
 */
#include "store/sqlite/held_keys.h"

#include <algorithm>
#include <functional>

namespace mb {

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

}  // namespace

// The parent is mixed in so that one name under many parents does not give the same tag each time.
std::uint32_t HeldKeys::NameTag(KeyId parent, std::string_view name) {
  const std::uint64_t hash = std::hash<std::string_view>()(name) ^
                             (static_cast<std::uint64_t>(parent) * kGolden);
  return static_cast<std::uint32_t>(hash >> 32);
}

// The product's upper half scatters consecutive ids: 1 gives 0x9E3779B9, 2 gives 0x3C6EF372.
std::uint32_t HeldKeys::IdTag(KeyId id) {
  return static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(id) * kGolden) >> 32);
}

void HeldKeys::Add(KeyId id, KeyId parent, std::string_view name) {
  std::uint32_t entry;
  if (!free_.empty()) {
    entry = free_.back();
    free_.pop_back();
  } else {
    entry = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Key& key = entries_[entry];
  key.id = id;
  key.parent = parent;
  key.name.assign(name.data(), name.size());
  by_name_.Insert(NameTag(parent, name), entry);
  by_id_.Insert(IdTag(id), entry);
  ++size_;
}

KeyId HeldKeys::Find(KeyId parent, std::string_view name) const {
  const std::uint32_t entry =
      by_name_.Find(NameTag(parent, name), [&](std::uint32_t e) {
        const Key& key = entries_[e];
        return key.parent == parent && key.name == name;
      });
  return entry == FlatIndex::npos ? kNoKey : entries_[entry].id;
}

const HeldKeys::Key* HeldKeys::Get(KeyId id) const {
  const std::uint32_t entry = by_id_.Find(
      IdTag(id), [&](std::uint32_t e) { return entries_[e].id == id; });
  return entry == FlatIndex::npos ? nullptr : &entries_[entry];
}

bool HeldKeys::Remove(KeyId id) {
  const std::uint32_t entry = by_id_.Find(
      IdTag(id), [&](std::uint32_t e) { return entries_[e].id == id; });
  if (entry == FlatIndex::npos) return false;
  // The name's tag is computed from the entry's parent and name, so both must still be as Add
  // stored them.
  Key& key = entries_[entry];
  by_id_.Erase(IdTag(id), entry);
  by_name_.Erase(NameTag(key.parent, key.name), entry);
  key.id = kNoKey;  // its name's storage stays, for the next key
  free_.push_back(entry);
  --size_;
  return true;
}

std::vector<KeyId> HeldKeys::Ids() const {
  std::vector<KeyId> ids;
  ids.reserve(size_);
  for (const Key& key : entries_) {
    if (key.id != kNoKey) ids.push_back(key.id);
  }
  // Entries are reused out of order, so their positions say nothing about the order of ids.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void HeldKeys::Clear() {
  // What a large import held is given back, not kept for the next one.
  std::vector<Key>().swap(entries_);
  std::vector<std::uint32_t>().swap(free_);
  by_name_.Clear();
  by_id_.Clear();
  size_ = 0;
}

}  // namespace mb
