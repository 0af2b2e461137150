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
  items_.clear();
  by_identifier_.Clear();
  clear_secure_ = false;
  const bool own = key >= first_new_key_;
  const auto slot = static_cast<std::size_t>(key - first_new_key_);
  if (own) GrowMarks(&written_, slot);
  // A key of this transaction that has had no item written has none.
  if (!own || written_[slot]) {
    if (HRESULT s = engine->ListItemAttributes(key, &items_); s < 0) {
      items_.clear();
      return s;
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

std::uint32_t* WrittenItems::Find(std::uint32_t identifier) {
  const std::uint32_t at = by_identifier_.Find(
      FlatIndex::TagOf(identifier),
      [&](std::uint32_t i) { return items_[i].identifier == identifier; });
  return at == FlatIndex::npos ? nullptr : &items_[at].attributes;
}

void WrittenItems::Add(std::uint32_t identifier, std::uint32_t attributes) {
  by_identifier_.Insert(FlatIndex::TagOf(identifier),
                        static_cast<std::uint32_t>(items_.size()));
  items_.push_back({identifier, attributes});
}

}  // namespace mb
