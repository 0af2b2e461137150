#include "store/key_resolver.h"

#include "platform/hash.h"

namespace mb {

KeyId KeyResolver::Cached(std::size_t i) {
  if (slots_.empty()) return kNoKey;
  const Slot& slot = SlotOf(hashes_[i]);
  if (slot.generation != generation_ || slot.hash != hashes_[i] ||
      std::u16string_view(full_).substr(0, ends_[i]) != slot.path) {
    return kNoKey;
  }
  return slot.key;
}

void KeyResolver::Learn(std::size_t i, KeyId key) {
  if (slots_.empty()) slots_.resize(kCacheSlots);
  Slot& slot = SlotOf(hashes_[i]);
  slot.generation = generation_;
  slot.hash = hashes_[i];
  slot.key = key;
  slot.path.assign(full_, 0, ends_[i]);
}

HRESULT KeyResolver::Resolve(StoreSession* engine,
                             const std::u16string& base_path, KeyId base_key,
                             const std::vector<std::u16string_view>& names,
                             bool create, EnumCursors<ChildKey>* children,
                             KeyId* key, bool* created, std::size_t* first_made,
                             std::optional<std::uint32_t> item) {
  if (created != nullptr) *created = false;

  // full_.substr(0, ends_[i]) names the key after the first i names;
  // hashes_[i] is its hash, each prefix's computed as the path is built.
  full_ = base_path;
  ends_.clear();
  hashes_.clear();
  std::uint64_t hash = kHashStart;
  // Over the path's UTF-16 units, so that every prefix's hash falls out
  // of one pass; SlotOf mixes the bits it uses.
  for (char16_t unit : full_) hash = HashStep(hash, unit);
  ends_.push_back(full_.size());
  hashes_.push_back(hash);
  for (std::u16string_view name : names) {
    if (!full_.empty()) {
      full_.push_back(u'/');
      hash = HashStep(hash, u'/');
    }
    full_.append(name);
    for (char16_t unit : name) hash = HashStep(hash, unit);
    ends_.push_back(full_.size());
    hashes_.push_back(hash);
  }

  // Start from the deepest prefix already known.
  std::size_t known = 0;
  KeyId id = base_key;
  for (std::size_t i = ends_.size(); i-- > 1;) {
    if (KeyId cached = Cached(i); cached != kNoKey) {
      known = i;
      id = cached;
      break;
    }
  }

  if (!create) {
    *key = kNoKey;
    if (known == names.size()) {
      *key = id;
      return S_OK;
    }
    const std::span<const std::u16string_view> rest(names.begin() + known,
                                                    names.end());
    if (HRESULT s = engine->FindPath(id, rest, item, &found_); s < 0) {
      return s;
    }
    for (std::size_t i = 0; i < found_.size() && i < rest.size(); ++i) {
      Learn(known + i + 1, found_[i]);
    }
    if (found_.size() == rest.size()) *key = found_.back();
    return S_OK;
  }

  bool made = false;
  for (std::size_t i = known; i < names.size(); ++i) {
    KeyId child = kNoKey;
    // The last name of a path to create is usually new (an import adds
    // each key once): try to insert it first, and look it up only when it
    // is there already. Keys above it usually exist: look them up first.
    const bool last = i + 1 == names.size();
    if (create && last && !made) {
      if (HRESULT s = engine->InsertKey(id, names[i], &child); s < 0) {
        return s;
      }
      made = child != kNoKey;
      if (made) {
        children->Forget(id);
        if (first_made != nullptr) *first_made = i;
      }
    }
    if (child == kNoKey && !made) {
      if (HRESULT s = engine->FindChild(id, names[i], &child); s < 0) {
        return s;
      }
    }
    if (child == kNoKey) {
      if (!create) {
        *key = kNoKey;
        return S_OK;
      }
      if (HRESULT s = engine->InsertKey(id, names[i], &child); s < 0) {
        return s;
      }
      if (child == kNoKey) return E_FAIL;  // FindChild said it was not there
      children->Forget(id);
      if (!made && first_made != nullptr) *first_made = i;
      made = true;
    }
    Learn(i + 1, child);
    id = child;
  }
  if (created != nullptr) *created = made;
  *key = id;
  return S_OK;
}

}  // namespace mb
