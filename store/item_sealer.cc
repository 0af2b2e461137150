#include "store/item_sealer.h"

#include <sodium.h>
#include <sys/mman.h>

#include <cstring>

#include "platform/little_endian.h"

namespace mb {

static_assert(kSealNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kSealTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(crypto_core_hchacha20_INPUTBYTES == 16 &&
              crypto_core_hchacha20_OUTPUTBYTES == kSealKeySize);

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

// What the seals of one sealer share, in a page of its own. An
// XChaCha20-Poly1305 nonce is 24 bytes: the first 16 make, with the key, a
// subkey (HChaCha20), under which the value is sealed with ChaCha20-Poly1305
// and the last 8. Here the first 16 are drawn once and the last 8 count
// the seals, so that the subkey is made once a key. On a bushy-tenth
// import with every tenth item secure, a getrandom a seal took 4.5% of the
// samples (perf), and HChaCha20 a seal 12.1M of the 61.0M instructions
// sealing added (callgrind: 48.9M without). Nonces still never repeat, the
// 16 bytes being random and the count never given twice. The page is
// wiped in a child the process forks (MADV_WIPEONFORK): the child finds no
// count and draws its own 16 bytes, so that parent and child never seal
// with the same nonce; it is kept out of swap and core dumps where the
// system allows, as the subkey is key material.
struct ItemSealer::SealPage {
  std::uint64_t count;      // the last 8 bytes of the next nonce; 0: none drawn
  std::uint64_t subkey_of;  // the ring generation it was made for
  SealKeyId subkey_key;     // and the key; kNoSealKey: none made
  unsigned char prefix[16];  // the first 16 bytes of every nonce
  unsigned char subkey[kSealKeySize];
};

ItemSealer::~ItemSealer() {
  if (page_ != nullptr) {
    sodium_memzero(page_, sizeof *page_);
    munlock(page_, kPageSize);
    munmap(page_, kPageSize);
  }
}

bool ItemSealer::MapPage() {
  if (page_tried_) return page_ != nullptr;
  page_tried_ = true;
  static_assert(sizeof(SealPage) <= kPageSize);
  void* page = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  // Without a wipe on fork (a kernel before 4.14), no page: each seal
  // draws its whole nonce.
  if (madvise(page, kPageSize, MADV_WIPEONFORK) != 0) {
    munmap(page, kPageSize);
    return false;
  }
  (void)madvise(page, kPageSize, MADV_DONTDUMP);  // where it can be
  (void)mlock(page, kPageSize);
  page_ = static_cast<SealPage*>(page);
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
  const auto* m = reinterpret_cast<const unsigned char*>(clear.data());
  const auto* ad = reinterpret_cast<const unsigned char*>(bound_.data());
  unsigned long long written = 0;
  if (!MapPage()) {
    randombytes_buf(nonce, kSealNonceSize);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + kSealedHeadSize, &written, m, clear.size(), ad, bound_.size(),
        nullptr, nonce, ring_.Find(key));
    return true;
  }
  SealPage& page = *page_;
  if (page.count == 0 || page.count == ~std::uint64_t{0}) {
    randombytes_buf(page.prefix, sizeof page.prefix);
    page.count = 1;
    page.subkey_key = kNoSealKey;
  }
  if (page.subkey_key != key || page.subkey_of != ring_.generation()) {
    crypto_core_hchacha20(page.subkey, page.prefix, ring_.Find(key), nullptr);
    page.subkey_key = key;
    page.subkey_of = ring_.generation();
  }
  std::memcpy(nonce, page.prefix, sizeof page.prefix);
  PutLe64(page.count++, nonce + sizeof page.prefix);
  // ChaCha20-Poly1305's nonce: 4 zero bytes, then the last 8 of ours.
  unsigned char inner[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::memcpy(inner + 4, nonce + sizeof page.prefix, 8);
  crypto_aead_chacha20poly1305_ietf_encrypt(out + kSealedHeadSize, &written, m,
                                            clear.size(), ad, bound_.size(),
                                            nullptr, inner, page.subkey);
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
