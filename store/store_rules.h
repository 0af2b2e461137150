// The metabase store's rules for paths, names, depth, value sizes and
// secure items, written once: the Admin Base Object applies them, and mbctl
// plan asks them what the store would refuse.
#ifndef MBPORT_STORE_STORE_RULES_H_
#define MBPORT_STORE_STORE_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/status.h"

namespace mb {

// The deepest key a store accepts, counted in names below the master root.
// It bounds the recursion of every walk over a tree the store holds.
inline constexpr std::size_t kMaxKeyDepth = 128;

// The longest name of a key, in code units.
inline constexpr std::size_t kMaxKeyNameLen = 255;

// The largest value a store accepts for one item.
inline constexpr std::uint32_t kMaxDataLen = METADATA_MAX_DATA_LEN;

// Splits a path on '/', skipping empty parts, so "", "/" and "//" all name
// the key the path is relative to. The views point into path. Returns 0, or
// the system error number 123 when a name is longer than kMaxKeyNameLen
// (names cannot be empty, and every other code unit is allowed).
[[nodiscard]] std::uint16_t SplitKeyPath(
    std::u16string_view path, std::vector<std::u16string_view>* names);

// The name rule, for names read back from a store: what is wrong with
// name ("an empty name", "a name of 300 code units", "a name with a 0 code
// unit", "a name with a '/'"), or empty when it can be a key's.
[[nodiscard]] std::string KeyNameProblem(std::u16string_view name);
// Whether KeyNameProblem finds nothing, without saying what it finds: the
// test made of every name a walk reads.
inline bool IsSoundKeyName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLen) return false;
  for (char16_t unit : name) {
    if (unit == 0 || unit == u'/') return false;
  }
  return true;
}

// The depth rule: 0, or 87 when a key would lie more than kMaxKeyDepth
// names below the master root.
constexpr std::uint16_t CheckKeyDepth(std::size_t depth) {
  return depth > kMaxKeyDepth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// The size rule: 0, or 87 for a value larger than the store keeps or a
// record that claims data it does not point at.
constexpr std::uint16_t CheckItemValue(std::uint32_t dataLen,
                                       const void* data) {
  return dataLen > kMaxDataLen || (data == nullptr && dataLen > 0)
             ? ERROR_INVALID_PARAMETER
             : ERROR_SUCCESS;
}

// The secure rule: an item with the secure attribute is replaced only by
// one that has it too. True when a write of given attributes over stored
// ones is refused.
constexpr bool SecureRuleRefuses(std::uint32_t stored, std::uint32_t given) {
  return (stored & METADATA_SECURE) != 0 && (given & METADATA_SECURE) == 0;
}

}  // namespace mb

#endif  // MBPORT_STORE_STORE_RULES_H_
