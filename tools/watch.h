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
  // Replay the revisions after since (checked against its identity when
  // that is known); without it, start from now.
  bool has_since = false;
  RevisionPosition since;
  // When the history under the watch's place was rewritten (1306 from the
  // history): say so and go on from the store's newest revision, instead
  // of ending the watch.
  bool restart_if_rewritten = false;
  // How long one wait for a commit lasts before stop is asked again.
  std::uint32_t wait_ms = 250;
  // How long the watcher tries to connect again once it has lost the store
  // (59 from the history), before it gives up.
  std::uint32_t retry_ms = 300000;
};

// What a watch does besides reading the store, given by its caller.
struct WatchHooks {
  // Called for every revision that changes something at the key or below.
  std::function<void(const StoreRevision&)> line;
  // Asked between the calls to the store; true ends the watch.
  std::function<bool()> stop;
  // Waits ms, or less when a signal cuts it short.
  std::function<void(std::uint32_t ms)> pause;
  // A steady clock, in ms.
  std::function<std::uint64_t()> now_ms;
  // A line for the user, aside from the revisions: the store lost, and
  // back.
  std::function<void(const std::string&)> note;
};

// Pauses between tries to reach a lost store: from the first, doubling to
// the last.
inline constexpr std::uint32_t kWatchFirstRetryPauseMs = 100;
inline constexpr std::uint32_t kWatchLastRetryPauseMs = 5000;

// "42 /A/B /C (and 3 more)": the revision and its changed paths (UTF-8).
std::string RevisionLine(const StoreRevision& revision);
// The same as one line of JSON: {"revision":42,"identity":"0f3a...",
// "paths":["/A/B","/C"],"more":3}; a path holding a lone surrogate is
// {"raw":HEX} of its UTF-16LE code units. The identity is left out of a
// revision recorded before identities were.
std::string RevisionJson(const StoreRevision& revision);

// Calls hooks.line for every revision that changes something at
// request.key or below, in order, each once, until hooks.stop returns true.
// A lost store is tried again, with pauses, for request.retry_ms from the
// first failure (hooks.note says so, and says when the store is back), and
// the watch goes on after the last revision it read, once the store shows
// that revision still has the identity it was read with. A history
// rewritten under the watch's place ends it, or with
// request.restart_if_rewritten is noted and the watch goes on from now.
// Returns the empty text when stopped, else what failed ("watch KEY failed
// (...)"), which for a store lost for good says how long it was tried.
[[nodiscard]] std::string Watch(IMetabaseStoreHistory* history,
                                const WatchRequest& request,
                                const WatchHooks& hooks);

}  // namespace mb

#endif  // MBPORT_TOOLS_WATCH_H_
