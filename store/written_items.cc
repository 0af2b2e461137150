#include "store/written_items.h"

namespace mb {

void WrittenItems::Start(KeyId first_new_key) {
  first_new_key_ = first_new_key;
  written_.clear();
  key_ = kNoKey;
}

HRESULT WrittenItems::Of(StoreSession* engine, KeyId key) {
  if (key == key_) return S_OK;
  key_ = kNoKey;
  asked_ = false;
  items_.clear();
  by_identifier_.Clear();
  clear_secure_ = false;
  const bool own = key >= first_new_key_;
  const auto slot = static_cast<std::size_t>(key - first_new_key_);
  if (own) GrowMarks(&written_, slot);
  // A key of this transaction that has had no item written has none.
  if (!own || written_[slot]) {
    bool complete = false;
    if (HRESULT s =
            engine->ListItemAttributes(key, kMostKnown, &items_, &complete);
        s < 0) {
      items_.clear();
      return s;
    }
    asked_ = !complete;
    // Of a key too large to list, the engine knows whether it may hold
    // items kept in the clear without reading them.
    if (asked_) {
      if (HRESULT s = engine->MayHoldClearItems(key, &clear_secure_); s < 0) {
        return s;
      }
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
      by_identifier_.Insert(FlatIndex::TagOf(items_[i].identifier),
                            static_cast<std::uint32_t>(i));
      if ((items_[i].attributes & METADATA_SECURE) != 0 && !items_[i].sealed) {
        clear_secure_ = true;
      }
    }
  }
  if (own) written_[slot] = true;
  key_ = key;
  return S_OK;
}

HRESULT WrittenItems::Find(StoreSession* engine, std::uint32_t identifier,
                           std::uint32_t** stored) {
  *stored = nullptr;
  if (asked_) {
    bool found = false;
    if (HRESULT s = engine->FindItemAttributes(key_, identifier,
                                               &asked_attributes_, &found);
        s < 0) {
      return s;
    }
    if (found) *stored = &asked_attributes_;
    return S_OK;
  }
  const std::uint32_t at = by_identifier_.Find(
      FlatIndex::TagOf(identifier),
      [&](std::uint32_t i) { return items_[i].identifier == identifier; });
  if (at != FlatIndex::npos) *stored = &items_[at].attributes;
  return S_OK;
}

void WrittenItems::Add(std::uint32_t identifier, std::uint32_t attributes) {
  if (asked_) return;
  if (items_.size() == kMostKnown) {
    // One more than is kept: from now on each is asked for.
    asked_ = true;
    items_.clear();
    by_identifier_.Clear();
    return;
  }
  by_identifier_.Insert(FlatIndex::TagOf(identifier),
                        static_cast<std::uint32_t>(items_.size()));
  items_.push_back({identifier, attributes});
}

}  // namespace mb
