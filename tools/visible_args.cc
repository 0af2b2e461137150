#include "tools/visible_args.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "store/location.h"

namespace mb {
namespace {

// Overwrites the NUL-terminated value in place with its masked form; true
// when it held a password.
bool Hide(char* value) {
  const std::size_t length = std::strlen(value);
  const std::string masked = MaskedPasswords(std::string(value, length));
  if (masked == std::string_view(value, length)) return false;
  const std::size_t kept = std::min(length, masked.size());
  std::memcpy(value, masked.data(), kept);
  std::memset(value + kept, 0, length - kept);
  return true;
}

}  // namespace

bool HidePasswordsInArgs(int argc, char** argv) {
  constexpr std::string_view kDb = "--db", kDbIs = "--db=";
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;  // what follows is no option
    if (word == kDb && i + 1 < argc) {
      hidden |= Hide(argv[++i]);
    } else if (word.starts_with(kDbIs)) {
      hidden |= Hide(argv[i] + kDbIs.size());
    }
  }
  return hidden;
}

}  // namespace mb
