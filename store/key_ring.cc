#include "store/key_ring.h"

#include <sodium.h>

#include <algorithm>

#include "platform/little_endian.h"

namespace mb {

static_assert(kSealKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

std::string SealKeyIdText(SealKeyId id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) text[i] = kDigits[id & 0xF];
  return text;
}

bool ParseSealKeyId(std::string_view text, SealKeyId* id) {
  if (text.size() != 16) return false;
  SealKeyId value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<SealKeyId>(digit);
  }
  if (value == kNoSealKey) return false;
  *id = value;
  return true;
}

bool SodiumReady() {
  // sodium_init may be called any number of times, from any thread: 1
  // once it has been.
  return sodium_init() >= 0;
}

KeyRing::~KeyRing() {
  // sodium_free wipes what it frees.
  sodium_free(keys_);
}

bool KeyRing::Add(SealKeyId id, const unsigned char* material) {
  if (id == kNoSealKey || ids_.size() == kMaxSealKeys || Find(id) != nullptr ||
      !SodiumReady()) {
    return false;
  }
  if (keys_ == nullptr) {
    keys_ =
        static_cast<unsigned char*>(sodium_malloc(kMaxSealKeys * kSealKeySize));
    if (keys_ == nullptr) return false;
  }
  std::copy(material, material + kSealKeySize,
            keys_ + ids_.size() * kSealKeySize);
  ids_.push_back(id);
  ++generation_;
  return true;
}

bool KeyRing::AddNew(SealKeyId* id) {
  if (!SodiumReady()) return false;
  SealKeyId fresh = kNoSealKey;
  while (fresh == kNoSealKey || Find(fresh) != nullptr) {
    unsigned char bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    fresh = GetLe64(bytes);
  }
  unsigned char* material =
      static_cast<unsigned char*>(sodium_malloc(kSealKeySize));
  if (material == nullptr) return false;
  crypto_aead_xchacha20poly1305_ietf_keygen(material);
  const bool added = Add(fresh, material);
  sodium_free(material);
  if (added) *id = fresh;
  return added;
}

void KeyRing::Clear() {
  if (keys_ != nullptr) sodium_memzero(keys_, kMaxSealKeys * kSealKeySize);
  ids_.clear();
  ++generation_;
}

const unsigned char* KeyRing::Find(SealKeyId id) const {
  auto it = std::find(ids_.begin(), ids_.end(), id);
  return it == ids_.end() ? nullptr : material(it - ids_.begin());
}

}  // namespace mb
