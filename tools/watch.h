// mbctl watch: the store's committed changes at a key or below, a line per
// revision, as they happen.
#ifndef MBPORT_TOOLS_WATCH_H_
#define MBPORT_TOOLS_WATCH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store/store_history.h"

namespace mb {

// The most changed paths a line lists; it says how many more there were.
inline constexpr std::size_t kWatchedPathsShown = 100;

struct WatchRequest {
  std::u16string key;  // from the master root
  // Replay the revisions after since; without it, start from now.
  bool has_since = false;
  std::uint64_t since = 0;
  // How long one wait for a commit lasts before stop is asked again.
  std::uint32_t wait_ms = 250;
};

// "42 /A/B /C (and 3 more)": the revision and its changed paths (UTF-8).
std::string RevisionLine(const StoreRevision& revision);
// The same as one line of JSON: {"revision":42,"paths":["/A/B","/C"],
// "more":3}; a path holding a lone surrogate is {"raw":HEX} of its UTF-16LE
// code units.
std::string RevisionJson(const StoreRevision& revision);

// Calls line for every revision that changes something at request.key or
// below, in order, each once, until stop returns true (asked between
// waits, which a signal cuts short). Returns the empty text when stopped,
// else what failed ("watch KEY failed (...)").
[[nodiscard]] std::string Watch(
    IMetabaseStoreHistory* history, const WatchRequest& request,
    const std::function<void(const StoreRevision&)>& line,
    const std::function<bool()>& stop);

}  // namespace mb

#endif  // MBPORT_TOOLS_WATCH_H_
