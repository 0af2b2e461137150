#include "store/key_resolver.h"

namespace mb {

HRESULT KeyResolver::Resolve(StoreSession* engine,
                             const std::u16string& base_path, KeyId base_key,
                             const std::vector<std::u16string_view>& names,
                             bool create, EnumCursors<ChildKey>* children,
                             KeyId* key, bool* created,
                             std::size_t* first_made) {
  if (created != nullptr) *created = false;

  // full_.substr(0, ends_[i]) names the key after the first i names.
  full_ = base_path;
  ends_.clear();
  ends_.push_back(full_.size());
  for (std::u16string_view name : names) {
    if (!full_.empty()) full_.push_back(u'/');
    full_.append(name);
    ends_.push_back(full_.size());
  }
  const std::u16string_view path = full_;

  // Start from the deepest prefix already known.
  std::size_t known = 0;
  KeyId id = base_key;
  for (std::size_t i = ends_.size(); i-- > 1;) {
    auto it = keys_.find(path.substr(0, ends_[i]));
    if (it != keys_.end()) {
      known = i;
      id = it->second;
      break;
    }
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
    if (keys_.size() >= kMaxCachedKeys) keys_.clear();
    keys_.emplace(path.substr(0, ends_[i + 1]), child);
    id = child;
  }
  if (created != nullptr) *created = made;
  *key = id;
  return S_OK;
}

}  // namespace mb
