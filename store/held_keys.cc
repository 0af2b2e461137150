/*
 * Keeps keys in a vector of entries and enters each entry's number in two flat indexes, one by
 * parent and name, one by id. A lookup tries a hint, then an index, and compares the entry itself,
 * since different keys may share a tag. Removing a key frees its entry for reuse but leaves its
 * name's bytes behind until a later Add compacts the buffer.
 */
#include "store/held_keys.h"

#include <algorithm>
#include <functional>

#include "platform/hash.h"

namespace mb {

namespace {

// Names of forgotten keys are dropped from the buffer once they are more
// than this and more than half of it.
constexpr std::size_t kLeastCompacted = 64 * 1024;

}  // namespace

std::uint32_t HeldKeys::NameTag(KeyId parent, std::string_view name) {
  return FlatIndex::TagOf(HashBytes(name) ^
                          static_cast<std::uint64_t>(parent));
}

void HeldKeys::Add(KeyId id, KeyId parent, std::string_view name) {
  // Both bounds must be passed: with 200,000 bytes of names, 100,000 forgotten ones stay and
  // 100,001 are compacted away. Since names move here, name must not point into names_.
  if (forgotten_bytes_ > kLeastCompacted &&
      forgotten_bytes_ > names_.size() / 2) {
    Compact();
  }
  std::uint32_t entry;
  if (!free_.empty()) {
    entry = free_.back();
    free_.pop_back();
  } else {
    entry = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& held = entries_[entry];
  held.id = id;
  held.parent = parent;
  held.name_at = static_cast<std::uint32_t>(names_.size());
  held.name_size = static_cast<std::uint32_t>(name.size());
  names_.append(name);
  by_name_.Insert(NameTag(parent, name), entry);
  by_id_.Insert(FlatIndex::TagOf(static_cast<std::uint64_t>(id)), entry);
}

KeyId HeldKeys::Find(KeyId parent, std::string_view name) const {
  auto match = [&](const Entry& held) {
    return held.parent == parent && NameOf(held) == name;
  };
  std::uint32_t entry = Hinted(&name_hint_, match);
  if (entry == FlatIndex::npos) {
    entry = by_name_.Find(NameTag(parent, name),
                          [&](std::uint32_t e) { return match(entries_[e]); });
    // A miss leaves the hint where it was.
    if (entry == FlatIndex::npos) return kNoKey;
    name_hint_ = entry;
  }
  return entries_[entry].id;
}

std::uint32_t HeldKeys::EntryOf(KeyId id) const {
  auto match = [&](const Entry& held) { return held.id == id; };
  std::uint32_t entry = Hinted(&id_hint_, match);
  if (entry == FlatIndex::npos) {
    entry = by_id_.Find(FlatIndex::TagOf(static_cast<std::uint64_t>(id)),
                        [&](std::uint32_t e) { return match(entries_[e]); });
    if (entry != FlatIndex::npos) id_hint_ = entry;
  }
  return entry;
}

bool HeldKeys::Get(KeyId id, Key* key) const {
  const std::uint32_t entry = EntryOf(id);
  if (entry == FlatIndex::npos) return false;
  const Entry& held = entries_[entry];
  *key = {held.id, held.parent, NameOf(held)};
  return true;
}

bool HeldKeys::Remove(KeyId id) {
  const std::uint32_t entry = EntryOf(id);
  if (entry == FlatIndex::npos) return false;
  Entry& held = entries_[entry];
  by_id_.Erase(FlatIndex::TagOf(static_cast<std::uint64_t>(id)), entry);
  // The tag comes from the entry's own parent and name, so this has to run before the entry is
  // reset.
  by_name_.Erase(NameTag(held.parent, NameOf(held)), entry);
  forgotten_bytes_ += held.name_size;
  // The reset id, kNoKey, is what makes Hinted, Compact and Ids pass over a free entry.
  held = Entry{};
  free_.push_back(entry);
  if (size() == 0) {
    // Nothing held: the buffer starts over where it stands.
    names_.clear();
    forgotten_bytes_ = 0;
  }
  return true;
}

void HeldKeys::Compact() {
  std::string kept;
  kept.reserve(names_.size() - forgotten_bytes_);
  for (Entry& held : entries_) {
    if (held.id == kNoKey) continue;
    // The view is taken before name_at changes and reads the old buffer, which stays whole until
    // the swap. Entry numbers and tags do not change, so neither index is touched.
    const std::string_view name = NameOf(held);
    held.name_at = static_cast<std::uint32_t>(kept.size());
    kept.append(name);
  }
  names_.swap(kept);
  forgotten_bytes_ = 0;
}

std::vector<KeyId> HeldKeys::Ids() const {
  std::vector<KeyId> ids;
  ids.reserve(size());
  for (const Entry& held : entries_) {
    if (held.id != kNoKey) ids.push_back(held.id);
  }
  // Reuse breaks the order of adding: after 10, 11 and 12, removing 10 and adding 13 leaves 13,
  // 11, 12 in the entries.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The hints can stay as they are, because Hinted checks them against the number of entries.
void HeldKeys::Clear() {
  // What a large import held is given back, not kept for the next one.
  std::vector<Entry>().swap(entries_);
  std::vector<std::uint32_t>().swap(free_);
  std::string().swap(names_);
  forgotten_bytes_ = 0;
  by_name_.Clear();
  by_id_.Clear();
}

}  // namespace mb
