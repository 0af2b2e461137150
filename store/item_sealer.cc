#include "store/item_sealer.h"

#include <sodium.h>

#include <cstring>

#include "platform/little_endian.h"

namespace mb {

static_assert(kSealNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

bool ReadSealedForm(std::string_view sealed, SealedForm* form) {
  if (sealed.size() < kSealOverhead ||
      static_cast<unsigned char>(sealed[0]) != kSealedForm) {
    return false;
  }
  form->key =
      GetLe64(reinterpret_cast<const unsigned char*>(sealed.data()) + 1);
  form->clear_size = sealed.size() - kSealOverhead;
  return true;
}

void ItemSealer::Bind(const Item& item, std::u16string_view path,
                      SealKeyId key) {
  bound_.resize(1 + 8 + 5 * 4);
  auto* p = reinterpret_cast<unsigned char*>(bound_.data());
  p[0] = kSealedForm;
  PutLe64(key, p + 1);
  PutLe32(item.identifier, p + 9);
  PutLe32(item.attributes, p + 13);
  PutLe32(item.userType, p + 17);
  PutLe32(item.dataType, p + 21);
  PutLe32(item.dataTag, p + 25);
  AppendUtf16Le(path, &bound_);
}

bool ItemSealer::Seal(const Item& item, std::u16string_view path,
                      std::string_view clear, std::string* sealed) {
  const SealKeyId key = ring_.newest();
  if (key == kNoSealKey || !SodiumReady()) return false;
  Bind(item, path, key);
  sealed->resize(kSealOverhead + clear.size());
  auto* out = reinterpret_cast<unsigned char*>(sealed->data());
  out[0] = kSealedForm;
  PutLe64(key, out + 1);
  unsigned char* nonce = out + 9;
  randombytes_buf(nonce, kSealNonceSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kSealedHeadSize, &written,
      reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
      reinterpret_cast<const unsigned char*>(bound_.data()), bound_.size(),
      nullptr, nonce, ring_.Find(key));
  return true;
}

ItemSealer::Opened ItemSealer::Open(const Item& item, std::u16string_view path,
                                    std::string_view sealed, unsigned char* out,
                                    SealKeyId* key) {
  *key = kNoSealKey;
  SealedForm form;
  if (!ReadSealedForm(sealed, &form)) return Opened::kDamaged;
  *key = form.key;
  if (form.clear_size > 0) std::memset(out, 0, form.clear_size);
  const unsigned char* material = ring_.Find(form.key);
  if (material == nullptr) return Opened::kNoKey;
  if (!SodiumReady()) return Opened::kRefused;
  Bind(item, path, form.key);
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  unsigned long long opened = 0;
  // Nothing is written to out unless the tag holds.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out, &opened, nullptr, in + kSealedHeadSize,
          sealed.size() - kSealedHeadSize,
          reinterpret_cast<const unsigned char*>(bound_.data()), bound_.size(),
          in + 9, material) != 0) {
    return Opened::kRefused;
  }
  return Opened::kOpened;
}

}  // namespace mb
