// The rules every metabase store applies to paths, names and sizes.
#ifndef MBPORT_METABASE_KEY_PATH_H_
#define MBPORT_METABASE_KEY_PATH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mb {

// The deepest key a store accepts, counted in names below the master root.
// It bounds the recursion of every walk over a tree the store holds.
inline constexpr std::size_t kMaxKeyDepth = 128;

// The longest name of a key, in code units.
inline constexpr std::size_t kMaxKeyNameLen = 255;

// The largest value a store accepts for one item.
inline constexpr std::uint32_t kMaxDataLen = 1u << 20;

// Splits a path on '/', skipping empty parts, so "", "/" and "//" all name
// the key the path is relative to. The views point into path. Returns 0, or
// the system error number 123 when a name is longer than kMaxKeyNameLen
// (names cannot be empty, and every other code unit is allowed).
[[nodiscard]] std::uint16_t SplitKeyPath(
    std::u16string_view path, std::vector<std::u16string_view>* names);

}  // namespace mb

#endif  // MBPORT_METABASE_KEY_PATH_H_
