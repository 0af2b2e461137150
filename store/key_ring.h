// The keys that seal and open secure items (item_sealer.h), as a key file
// holds them (key_file.h): each with its identifier, in the order they
// were made; the newest seals, every one opens.
//
// The key material lives in memory from libsodium's guarded allocator
// (sodium_malloc: guard pages around it, kept out of swap where the system
// allows) and is wiped when the ring is cleared or goes. It is never
// copied out: callers get a pointer into the ring, valid while the ring
// lives and is not changed.
#ifndef MBPORT_STORE_KEY_RING_H_
#define MBPORT_STORE_KEY_RING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mb {

// A key's identifier: 64 random bits, so that keys made apart (on two
// machines that each made a key file) are told apart. 0 is no key.
using SealKeyId = std::uint64_t;
inline constexpr SealKeyId kNoSealKey = 0;

// The bytes of one key: XChaCha20-Poly1305's.
inline constexpr std::size_t kSealKeySize = 32;
// The most keys a ring holds, and so a key file.
inline constexpr std::size_t kMaxSealKeys = 256;

// The identifier as key files and messages show it: 16 lowercase hex
// digits.
std::string SealKeyIdText(SealKeyId id);
// Reads 16 hex digits (either case) as an identifier other than 0.
[[nodiscard]] bool ParseSealKeyId(std::string_view text, SealKeyId* id);

// Whether libsodium is ready (it is initialised at the first call); false
// only when it cannot be, on a system without a source of randomness.
[[nodiscard]] bool SodiumReady();

class KeyRing {
 public:
  KeyRing() = default;
  ~KeyRing();
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  // Adds the key (kSealKeySize bytes) as the newest. False, and the ring
  // unchanged, when it has a key of that identifier already, the
  // identifier is 0, the ring is full, or no guarded memory is had.
  [[nodiscard]] bool Add(SealKeyId id, const unsigned char* material);
  // Adds a new random key with a new random identifier as the newest; its
  // identifier goes to *id. False as Add is.
  [[nodiscard]] bool AddNew(SealKeyId* id);
  // Wipes and forgets every key.
  void Clear();

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // The identifiers, oldest first.
  const std::vector<SealKeyId>& ids() const { return ids_; }
  // The newest key's identifier, kNoSealKey when the ring is empty.
  SealKeyId newest() const { return ids_.empty() ? kNoSealKey : ids_.back(); }
  // The key of that identifier, or null.
  const unsigned char* Find(SealKeyId id) const;
  // Changes with every Add and Clear: what was made from the ring's keys
  // at one generation holds while it stays.
  std::uint64_t generation() const { return generation_; }
  // The at-th key, oldest first.
  const unsigned char* material(std::size_t at) const {
    return keys_ + at * kSealKeySize;
  }

 private:
  std::vector<SealKeyId> ids_;
  unsigned char* keys_ = nullptr;  // kMaxSealKeys keys, guarded; owned
  std::uint64_t generation_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_KEY_RING_H_
