#include "store/settings.h"

#include <cstdlib>

namespace mb {

std::string ParseWaitMs(std::string_view what, std::string_view text,
                        std::uint32_t* out) {
  std::uint64_t ms = 0;
  bool ok = !text.empty() && text.size() <= 7;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok || ms > kMaxWaitMs) {
    std::string shown;
    for (const char c : text.substr(0, 40)) {
      const auto u = static_cast<unsigned char>(c);
      shown += u < 0x20 || u == 0x7F ? '?' : c;
    }
    if (text.size() > 40) shown += "...";
    return std::string(what) + ": \"" + shown +
           "\" is not a number of milliseconds from 0 to " +
           std::to_string(kMaxWaitMs);
  }
  *out = static_cast<std::uint32_t>(ms);
  return "";
}

std::string ReadStoreSettings(StoreSettings* out) {
  StoreSettings read;
  if (const char* wait = std::getenv("METABASE_WAIT_MS");
      wait != nullptr && *wait != '\0') {
    if (std::string r =
            ParseWaitMs("METABASE_WAIT_MS", wait, &read.least_wait_ms);
        !r.empty()) {
      return r;
    }
  }
  *out = read;
  return "";
}

}  // namespace mb
