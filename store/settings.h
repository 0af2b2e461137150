// The store's settings beside its location: read from the environment of
// the process that opens the store, as METABASE_DB is, so that whoever runs
// the store sets them once for every tool.
#ifndef MBPORT_STORE_SETTINGS_H_
#define MBPORT_STORE_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace mb {

inline constexpr std::uint64_t kDefaultHistoryRevisions = 1000;
// A watcher that lost its store tries to connect again for five minutes.
inline constexpr std::uint32_t kDefaultWatchRetryMs = 300000;
// The longest either retry, or the wait for a reply, may be set to: a day.
inline constexpr std::uint32_t kMaxRetryMs = 86400000;
// How long a PostgreSQL store waits for its server to answer a statement,
// beyond the lock waits the statement was given: a minute. The server may
// be silent that long for good reasons of its own, flushing a large
// commit's log to a slow disk or stalled by a checkpoint's writes, which
// take seconds, not a minute; a frozen server takes no longer than that
// to fail the write, twice libpq's tcp_user_timeout for a lost host.
inline constexpr std::uint32_t kDefaultReplyMs = 60000;
// The shortest wait for a reply: less fails statements that are merely
// slow.
inline constexpr std::uint32_t kLeastReplyMs = 1000;
inline constexpr std::uint64_t kMaxHistoryRevisions = 1000000;

struct StoreSettings {
  // A writer waits at least this long for another writer's lock, however
  // short a wait its caller asks for (METABASE_WAIT_MS).
  std::uint32_t least_wait_ms = 0;
  // How many of the newest revisions' changes the store keeps for its
  // watchers; a writer drops older ones (METABASE_HISTORY).
  std::uint64_t history_revisions = kDefaultHistoryRevisions;
  // How long a write whose connection could not be made, or was lost
  // before its transaction began, tries again (a failover's new primary
  // may take that long to accept writes); 0: it fails at once
  // (METABASE_RETRY_MS). A write whose connection goes once it has begun
  // is never tried again: what it sent is gone, and a commit's outcome may
  // be unknown.
  std::uint32_t write_retry_ms = 0;
  // How long a watcher that lost its store tries to connect again before
  // it gives up (METABASE_WATCH_RETRY_MS); 0: it gives up at once.
  std::uint32_t watch_retry_ms = kDefaultWatchRetryMs;
  // The key file that seals and opens secure items (key_file.h):
  // METABASE_KEY_FILE, else DefaultKeyFile(). Empty: no key file, and
  // secure items can be neither written nor read.
  std::string key_file;
  // How long a PostgreSQL store waits for its server's reply to a
  // statement, beyond the lock waits the statement was given, before it
  // closes the connection and fails the statement (METABASE_REPLY_MS): a
  // server whose process is stopped still has its kernel acknowledge what
  // it is sent, so nothing else ends the wait.
  std::uint32_t reply_ms = kDefaultReplyMs;
};

// The user's folder that the variable xdg_variable names when it is an
// absolute path; otherwise below_home in the home folder ($HOME, else the
// user's entry).
std::string UserFolder(const char* xdg_variable, const char* below_home);

// $XDG_CONFIG_HOME/mbport/keys, as UserFolder finds it (else
// ~/.config/mbport/keys).
std::string DefaultKeyFile();

// The longest wait a setting or an option may ask for: ten minutes.
inline constexpr std::uint32_t kMaxWaitMs = 600000;

// Reads text as a wait: decimal digits only, at most kMaxWaitMs. Returns
// the empty text and sets *out, or one line saying why not that names the
// value as what.
[[nodiscard]] std::string ParseWaitMs(std::string_view what,
                                      std::string_view text,
                                      std::uint32_t* out);

// Reads text as a number of revisions to keep: decimal digits only, 1 to
// kMaxHistoryRevisions; as ParseWaitMs otherwise.
[[nodiscard]] std::string ParseHistoryRevisions(std::string_view what,
                                                std::string_view text,
                                                std::uint64_t* out);

// Reads text as a retry's time: decimal digits only, at most kMaxRetryMs;
// as ParseWaitMs otherwise.
[[nodiscard]] std::string ParseRetryMs(std::string_view what,
                                       std::string_view text,
                                       std::uint32_t* out);

// Reads text as a wait for a reply: decimal digits only, kLeastReplyMs to
// kMaxRetryMs; as ParseWaitMs otherwise.
[[nodiscard]] std::string ParseReplyMs(std::string_view what,
                                       std::string_view text,
                                       std::uint32_t* out);

// Reads the settings from the environment (an empty variable is unset);
// the key file is METABASE_KEY_FILE, else DefaultKeyFile().
// Returns the empty text, or why a setting is refused.
[[nodiscard]] std::string ReadStoreSettings(StoreSettings* out);

}  // namespace mb

#endif  // MBPORT_STORE_SETTINGS_H_
