// A secure item's value as the store keeps it: sealed with an AEAD
// (libsodium's XChaCha20-Poly1305, IETF construction) under the newest key
// of a key ring (key_ring.h), with a nonce of its own for every seal: 16
// random bytes a sealer draws once (again in a forked child) and a count.
//
//   sealed := form(1) = 1, key(8), nonce(24), ciphertext(n), tag(16)
//   bound  := form(1), key(8), identifier(4), attributes(4), user type(4),
//             data type(4), data tag(4), path
//
// key is the identifier of the key that sealed it, n the size of the value
// in the clear; numbers are little-endian. bound is the associated data:
// path is the item's key's path from the master root, its names joined by
// '/' (no leading one), as UTF-16LE code units. A sealed value opens only
// for the item (identifier and fields) and the key it was sealed for: one
// moved to another item or key, or whose item's fields were changed, fails
// to open as a changed one does.
//
// Only the clear value is secret; the form says which key sealed it. The
// sealer keeps no key but a subkey of the newest, made from it and the
// nonces' random part; it uses the ring's, which must outlive it.
#ifndef MBPORT_STORE_ITEM_SEALER_H_
#define MBPORT_STORE_ITEM_SEALER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metabase/item.h"
#include "store/key_ring.h"

namespace mb {

inline constexpr unsigned char kSealedForm = 1;
inline constexpr std::size_t kSealNonceSize = 24;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kSealedHeadSize = 1 + 8 + kSealNonceSize;
// What sealing adds to a value's size.
inline constexpr std::size_t kSealOverhead = kSealedHeadSize + kSealTagSize;

// What a sealed value says of itself.
struct SealedForm {
  SealKeyId key = kNoSealKey;
  std::size_t clear_size = 0;
};

// Reads the form of sealed; false when it is shorter than a sealed value
// or of another form.
[[nodiscard]] bool ReadSealedForm(std::string_view sealed, SealedForm* form);

class ItemSealer {
 public:
  explicit ItemSealer(const KeyRing& ring) : ring_(ring) {}
  ~ItemSealer();
  ItemSealer(const ItemSealer&) = delete;
  ItemSealer& operator=(const ItemSealer&) = delete;

  // Replaces *sealed with clear sealed for item (its fields; its value is
  // not looked at) of the key at path, under the ring's newest key. False
  // when the ring has no key.
  [[nodiscard]] bool Seal(const Item& item, std::u16string_view path,
                          std::string_view clear, std::string* sealed);

  enum class Opened {
    kOpened,
    kNoKey,    // the ring lacks the key that sealed it
    kRefused,  // it does not open: changed, moved, or another key's
    kDamaged,  // it is not a sealed value (ReadSealedForm)
  };
  // Opens sealed, the value of item of the key at path, into out, which
  // holds its clear size (ReadSealedForm) in bytes. *key is set to the
  // key that sealed it (kNoSealKey when damaged). Only kOpened writes out
  // anything but zeros.
  [[nodiscard]] Opened Open(const Item& item, std::u16string_view path,
                            std::string_view sealed, unsigned char* out,
                            SealKeyId* key);

 private:
  // Makes bound_ the associated data of item at path sealed by key.
  void Bind(const Item& item, std::u16string_view path, SealKeyId key);
  // Maps page_ at the first call; false when no page can be had.
  [[nodiscard]] bool MapPage();

  const KeyRing& ring_;
  std::string bound_;  // storage reused by each seal and open
  // What the seals share (item_sealer.cc): the nonces' random part and
  // count, and the subkey; null until the first seal, or where no such
  // page can be had. Owned.
  static constexpr std::size_t kPageSize = 4096;
  struct SealPage;
  SealPage* page_ = nullptr;
  bool page_tried_ = false;
};

}  // namespace mb

#endif  // MBPORT_STORE_ITEM_SEALER_H_
