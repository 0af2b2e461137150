/*
 * Keeps the keys in a vector in the order they were made and copies them into the caller's ring on
 * each successful Read; a failure set by the test is returned before the keys are looked at.
 */
#include "store/testing/test_keys.h"

#include <algorithm>
#include <cstdlib>

namespace mb {

std::string TestKeys::Read(KeyRing* ring, bool* missing) {
  ++reads_;
  ring->Clear();
  *missing = false;
  if (!failure_.empty()) return failure_;
  if (keys_.empty()) {
    *missing = true;
    return "";
  }
  for (const auto& [id, material] : keys_) {
    if (!ring->Add(id, material.data())) std::abort();
  }
  return "";
}

std::string TestKeys::Create(KeyRing* ring) {
  if (!failure_.empty()) return failure_;
  if (keys_.empty()) AddNew();
  bool missing = false;
  // Read below counts itself, so the count is lowered first and ends where it was.
  --reads_;  // not a read of the test's
  return Read(ring, &missing);
}

SealKeyId TestKeys::AddNew() {
  // The new key's identifier differs from those there.
  KeyRing ring;
  for (const auto& [id, material] : keys_) {
    if (!ring.Add(id, material.data())) std::abort();
  }
  SealKeyId id;
  if (!ring.AddNew(&id)) std::abort();
  std::array<unsigned char, kSealKeySize> material;
  const unsigned char* made = ring.Find(id);
  // The ring goes away on return, so the bytes are copied out.
  std::copy(made, made + kSealKeySize, material.begin());
  keys_.emplace_back(id, material);
  return id;
}

void TestKeys::Forget(SealKeyId id) {
  std::erase_if(keys_, [&](const auto& key) { return key.first == id; });
}

void TestKeys::Change(SealKeyId id) {
  for (auto& [key, material] : keys_) {
    // Flips one bit, so a second Change restores the key.
    if (key == id) material[0] ^= 0x01;
  }
}

std::vector<SealKeyId> TestKeys::ids() const {
  std::vector<SealKeyId> ids;
  for (const auto& key : keys_) ids.push_back(key.first);
  return ids;
}

}  // namespace mb
