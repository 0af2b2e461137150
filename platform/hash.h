// The hashes of the in-memory indexes, one of each kind for the whole
// tree: FNV-1a over bytes or 16-bit units, which a caller can extend one
// unit at a time (the key resolver hashes every prefix of a path in one
// pass), and the mix of 64 bits into the 32-bit tag an open-addressing
// table (store/flat_index.h) takes its slot from, so that keys that follow
// one another (ids, identifiers) spread over the slots.
#ifndef MBPORT_PLATFORM_HASH_H_
#define MBPORT_PLATFORM_HASH_H_

#include <cstdint>
#include <string_view>

namespace mb {

inline constexpr std::uint64_t kHashStart = 0xCBF29CE484222325ull;

// hash extended by one unit (a byte, or a UTF-16 code unit).
constexpr std::uint64_t HashStep(std::uint64_t hash, std::uint32_t unit) {
  return (hash ^ unit) * 0x100000001B3ull;
}

constexpr std::uint64_t HashBytes(std::string_view bytes,
                                  std::uint64_t hash = kHashStart) {
  for (unsigned char byte : bytes) hash = HashStep(hash, byte);
  return hash;
}

constexpr std::uint32_t HashTag(std::uint64_t key) {
  return static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace mb

#endif  // MBPORT_PLATFORM_HASH_H_
