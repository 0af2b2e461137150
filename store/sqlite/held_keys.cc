#include "store/sqlite/held_keys.h"

#include <algorithm>
#include <functional>

namespace mb {

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr std::size_t kFirstSlots = 64;

std::uint64_t Slot(std::uint32_t tag, std::uint32_t entry) {
  return static_cast<std::uint64_t>(tag) << 32 | (entry + 1);
}

std::uint32_t TagOf(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot >> 32);
}

}  // namespace

template <typename Match>
std::uint32_t HeldKeys::Index::Find(std::uint32_t tag, Match match) const {
  if (slots_.empty()) return npos;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return npos;
    if (TagOf(slot) == tag) {
      const auto entry = static_cast<std::uint32_t>(slot) - 1;
      if (match(entry)) return entry;
    }
  }
}

void HeldKeys::Index::Insert(std::uint32_t tag, std::uint32_t entry) {
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = tag & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = Slot(tag, entry);
  ++used_;
}

void HeldKeys::Index::Erase(std::uint32_t tag, std::uint32_t entry) {
  if (slots_.empty()) return;
  const std::uint64_t want = Slot(tag, entry);
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = tag & mask;
  while (slots_[hole] != want) {
    if (slots_[hole] == 0) return;
    hole = (hole + 1) & mask;
  }
  // A slot after the hole moves back into it unless its home lies after
  // the hole: then a lookup starting at its home would not pass the hole.
  for (std::size_t at = (hole + 1) & mask; slots_[at] != 0;
       at = (at + 1) & mask) {
    const std::size_t home = TagOf(slots_[at]) & mask;
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      slots_[hole] = slots_[at];
      hole = at;
    }
  }
  slots_[hole] = 0;
  --used_;
}

void HeldKeys::Index::Grow() {
  std::vector<std::uint64_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t at = TagOf(slot) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

std::uint32_t HeldKeys::NameTag(KeyId parent, std::string_view name) {
  const std::uint64_t hash = std::hash<std::string_view>()(name) ^
                             (static_cast<std::uint64_t>(parent) * kGolden);
  return static_cast<std::uint32_t>(hash >> 32);
}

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
  return entry == Index::npos ? kNoKey : entries_[entry].id;
}

const HeldKeys::Key* HeldKeys::Get(KeyId id) const {
  const std::uint32_t entry = by_id_.Find(
      IdTag(id), [&](std::uint32_t e) { return entries_[e].id == id; });
  return entry == Index::npos ? nullptr : &entries_[entry];
}

bool HeldKeys::Remove(KeyId id) {
  const std::uint32_t entry = by_id_.Find(
      IdTag(id), [&](std::uint32_t e) { return entries_[e].id == id; });
  if (entry == Index::npos) return false;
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
