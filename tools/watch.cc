/*
 * Formats store revisions as text or JSON and runs the loop that follows a store's changes. Until
 * it has a place, a turn of the loop takes the store's newest revision as one; after that it reads
 * what lies past the place, hands it to the line hook and waits for a commit only when the read
 * moved nothing. The turn's status then decides: success or a permitted restart goes round again,
 * a lost connection is paused on and tried again, and any other failure ends the watch. The place
 * moves only on a successful call, so a retry resumes where the last good read ended.
 */
#include "tools/watch.h"

#include <algorithm>
#include <vector>

#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "tools/json_form.h"
#include "tools/render.h"
#include "tools/store_connection.h"

namespace mb {

std::string RevisionLine(const StoreRevision& revision) {
  std::string line = std::to_string(revision.revision);
  for (const std::u16string& path : revision.paths) {
    line += ' ';
    // An empty path would leave an empty field between two spaces, so it is written as "/";
    // RevisionJson keeps it as "".
    line += path.empty() ? std::string("/") : EscapedField(path);
  }
  if (revision.more > 0) {
    line += " (and " + std::to_string(revision.more) + " more)";
  }
  return line;
}

std::string RevisionJson(const StoreRevision& revision) {
  std::string line = "{\"revision\":" + std::to_string(revision.revision);
  if (revision.identity != 0) {
    line += ",\"identity\":\"" + IdentityText(revision.identity) + '"';
  }
  line += ",\"paths\":[";
  for (std::size_t i = 0; i < revision.paths.size(); ++i) {
    if (i > 0) line += ',';
    // The object goes exactly where the string would have gone, so this relies on a refused path
    // leaving line as it was.
    if (!AppendJsonText(revision.paths[i], &line)) {
      line += "{\"raw\":\"";
      AppendHex(Utf16Le(revision.paths[i]), &line);
      line += "\"}";
    }
  }
  return line + "],\"more\":" + std::to_string(revision.more) + "}";
}

std::string Watch(IMetabaseStoreHistory* history, const WatchRequest& request,
                  const WatchHooks& hooks) {
  const std::string what =
      "watch " +
      (request.key.empty() ? std::string("/") : Utf16ToUtf8(request.key));
  bool started = request.has_since;
  RevisionPosition after = request.since;
  bool lost = false;
  std::uint64_t lost_at = 0;
  std::uint64_t lost_after = 0;  // the watch's place when it lost the store
  std::uint32_t pause_ms = kWatchFirstRetryPauseMs;
  std::vector<StoreRevision> revisions;
  // Why the watch starts again from now, till it has.
  std::string rewritten;
  while (!hooks.stop()) {
    HRESULT s = S_OK;
    bool read_more = false;
    if (!started) {
      RevisionSpan span;
      s = history->GetRevisions(&span);
      if (s >= 0) {
        after = RevisionPosition{span.newest, span.identity};
        started = true;
        // Said once the new place is had: what is committed after the
        // note is shown.
        if (!rewritten.empty()) {
          hooks.note(what + ": " + rewritten + "; going on after revision " +
                     std::to_string(after.revision) + ", the store's newest");
          rewritten.clear();
        }
      }
    } else {
      // A copy, so that a failed read cannot move the watch's own place.
      RevisionPosition reached = after;
      s = history->ReadChanges(request.key, after, kWatchedPathsShown,
                               &revisions, &reached);
      if (s >= 0) {
        for (const StoreRevision& r : revisions) hooks.line(r);
        // There may be more to read at once.
        read_more = reached.revision != after.revision;
        after = reached;
        // The wait's status replaces the read's, so a connection lost while waiting is handled
        // below like one lost while reading.
        if (!read_more) s = history->WaitForCommit(request.wait_ms);
      }
    }
    const bool restart = StatusCode(s) == ERROR_REVISION_MISMATCH &&
                         request.restart_if_rewritten;
    // A mismatch also shows that the store answers again, so it ends the lost state and resets the
    // pause. Its note names no revision, because the old place no longer holds.
    if (s >= 0 || restart) {
      if (lost) {
        hooks.note(what + ": the store is back" +
                   (restart ? std::string()
                            : "; going on after revision " +
                                  std::to_string(lost_after)));
        lost = false;
        pause_ms = kWatchFirstRetryPauseMs;
      }
      if (restart) {
        // Kept here rather than noted at once: GetRevisions may itself fail and be retried for
        // several turns before there is a new place to name.
        rewritten = Utf16ToUtf8(TakeErrorDescription());
        started = false;
      }
      continue;
    }
    if (StatusCode(s) != ERROR_UNEXP_NET_ERR) return StoreFailure(what, s);
    const std::uint64_t now = hooks.now_ms();
    if (!lost) {
      lost = true;
      lost_at = now;
      lost_after = after.revision;
      // The reason stays for the failure, should the store not come back.
      const std::u16string why = TakeErrorDescription();
      hooks.note(what + ": lost the store (" + Utf16ToUtf8(why) +
                 "); trying again for up to " +
                 std::to_string(request.retry_ms) + " ms");
      SetErrorDescription(why);
    }
    // Checked before the pause, so the subtraction below stays above zero. With retry_ms 0 the
    // first loss is noted and ends the watch.
    if (now - lost_at >= request.retry_ms) {
      return StoreFailure(what + " after trying again for " +
                              std::to_string(request.retry_ms) + " ms",
                          s);
    }
    ClearErrorDescription();
    // The last pause is cut to the time left: with retry_ms 1000 the pauses are 100, 200, 400 and
    // then 300 instead of 800, which leaves one more try right at the limit.
    hooks.pause(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(pause_ms, request.retry_ms - (now - lost_at))));
    pause_ms = std::min(pause_ms * 2, kWatchLastRetryPauseMs);
  }
  return "";
}

}  // namespace mb
