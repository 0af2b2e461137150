/*
 * Turns decimal text into bounded numbers and gathers the store's settings from environment
 * variables. The public parsers share one helper, which checks length, digits and range and words
 * the refusal; each of them adds only its limits and its unit. Errors travel as text: an empty
 * result means success, and an output is written only then. ReadStoreSettings fills a fresh set of
 * settings and hands it over at the end, so a caller keeps what it had when a variable is refused.
 */
#include "store/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace mb {

namespace {

// Reads text as a decimal number from least to most; returns the empty
// text, or one line naming the value as what and saying it is not a
// number of unit from least to most.
std::string ParseSetting(std::string_view what, std::string_view text,
                         std::uint64_t least, std::uint64_t most,
                         const char* unit, std::uint64_t* out) {
  std::uint64_t n = 0;
  // Nine digits reach 999999999, above the largest limit used here (86400000). Longer text may
  // wrap n in the loop below, but ok is already false by then. The length counts leading zeros
  // too: "0000000001" is refused.
  bool ok = !text.empty() && text.size() <= 9;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok || n < least || n > most) {
    std::string shown;
    for (const char c : text.substr(0, 40)) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would come out as question marks. Control characters are masked so that the message
      // stays on one line.
      const auto u = static_cast<unsigned char>(c);
      shown += u < 0x20 || u == 0x7F ? '?' : c;
    }
    if (text.size() > 40) shown += "...";
    return std::string(what) + ": \"" + shown + "\" is not a number of " +
           unit + " from " + std::to_string(least) + " to " +
           std::to_string(most);
  }
  *out = n;
  return "";
}

}  // namespace

std::string ParseWaitMs(std::string_view what, std::string_view text,
                        std::uint32_t* out) {
  std::uint64_t ms = 0;
  std::string r = ParseSetting(what, text, 0, kMaxWaitMs, "milliseconds", &ms);
  // The cast loses nothing: an accepted value is at most kMaxWaitMs, which fits in 32 bits.
  if (r.empty()) *out = static_cast<std::uint32_t>(ms);
  return r;
}

std::string ParseRetryMs(std::string_view what, std::string_view text,
                         std::uint32_t* out) {
  std::uint64_t ms = 0;
  std::string r = ParseSetting(what, text, 0, kMaxRetryMs, "milliseconds", &ms);
  if (r.empty()) *out = static_cast<std::uint32_t>(ms);
  return r;
}

std::string ParseReplyMs(std::string_view what, std::string_view text,
                         std::uint32_t* out) {
  std::uint64_t ms = 0;
  std::string r =
      ParseSetting(what, text, kLeastReplyMs, kMaxRetryMs, "milliseconds", &ms);
  if (r.empty()) *out = static_cast<std::uint32_t>(ms);
  return r;
}

std::string ParseHistoryRevisions(std::string_view what, std::string_view text,
                                  std::uint64_t* out) {
  return ParseSetting(what, text, 1, kMaxHistoryRevisions, "revisions", out);
}

std::string UserFolder(const char* xdg_variable, const char* below_home) {
  const char* xdg = std::getenv(xdg_variable);
  // A relative path counts as unset, so the folder never depends on the working directory.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env) {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr) {
    home = pw->pw_dir;
  }
  return home + "/" + below_home;
}

std::string DefaultKeyFile() {
  return UserFolder("XDG_CONFIG_HOME", ".config") + "/mbport/keys";
}

std::string ReadStoreSettings(StoreSettings* out) {
  // Starts from the defaults, not from *out: an unset variable resets its field to the default
  // instead of keeping the caller's earlier value.
  StoreSettings read;
  const char* key_file = std::getenv("METABASE_KEY_FILE");
  read.key_file =
      key_file != nullptr && *key_file != '\0' ? key_file : DefaultKeyFile();
  if (const char* wait = std::getenv("METABASE_WAIT_MS");
      wait != nullptr && *wait != '\0') {
    if (std::string r =
            ParseWaitMs("METABASE_WAIT_MS", wait, &read.least_wait_ms);
        !r.empty()) {
      return r;
    }
  }
  if (const char* keep = std::getenv("METABASE_HISTORY");
      keep != nullptr && *keep != '\0') {
    if (std::string r = ParseHistoryRevisions("METABASE_HISTORY", keep,
                                              &read.history_revisions);
        !r.empty()) {
      return r;
    }
  }
  // Each name is paired with the field of read that it fills; the first refusal ends the whole
  // read.
  for (const auto& [name, field] :
       {std::pair{"METABASE_RETRY_MS", &read.write_retry_ms},
        std::pair{"METABASE_WATCH_RETRY_MS", &read.watch_retry_ms}}) {
    if (const char* text = std::getenv(name);
        text != nullptr && *text != '\0') {
      if (std::string r = ParseRetryMs(name, text, field); !r.empty()) return r;
    }
  }
  if (const char* reply = std::getenv("METABASE_REPLY_MS");
      reply != nullptr && *reply != '\0') {
    if (std::string r =
            ParseReplyMs("METABASE_REPLY_MS", reply, &read.reply_ms);
        !r.empty()) {
      return r;
    }
  }
  *out = read;
  return "";
}

}  // namespace mb
