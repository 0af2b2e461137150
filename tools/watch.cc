#include "tools/watch.h"

#include <vector>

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
    line += path.empty() ? std::string("/") : EscapedField(path);
  }
  if (revision.more > 0) {
    line += " (and " + std::to_string(revision.more) + " more)";
  }
  return line;
}

std::string RevisionJson(const StoreRevision& revision) {
  std::string line =
      "{\"revision\":" + std::to_string(revision.revision) + ",\"paths\":[";
  for (std::size_t i = 0; i < revision.paths.size(); ++i) {
    if (i > 0) line += ',';
    if (!AppendJsonText(revision.paths[i], &line)) {
      line += "{\"raw\":\"";
      AppendHex(Utf16Le(revision.paths[i]), &line);
      line += "\"}";
    }
  }
  return line + "],\"more\":" + std::to_string(revision.more) + "}";
}

std::string Watch(IMetabaseStoreHistory* history, const WatchRequest& request,
                  const std::function<void(const StoreRevision&)>& line,
                  const std::function<bool()>& stop) {
  const std::string what =
      "watch " +
      (request.key.empty() ? std::string("/") : Utf16ToUtf8(request.key));
  std::uint64_t after = request.since;
  if (!request.has_since) {
    RevisionSpan span;
    if (HRESULT s = history->GetRevisions(&span); s < 0) {
      return StoreFailure(what, s);
    }
    after = span.newest;
  }
  std::vector<StoreRevision> revisions;
  while (!stop()) {
    std::uint64_t reached = after;
    if (HRESULT s = history->ReadChanges(request.key, after, kWatchedPathsShown,
                                         &revisions, &reached);
        s < 0) {
      return StoreFailure(what, s);
    }
    for (const StoreRevision& r : revisions) line(r);
    if (reached != after) {
      after = reached;  // there may be more to read at once
      continue;
    }
    if (HRESULT s = history->WaitForCommit(request.wait_ms); s < 0) {
      return StoreFailure(what, s);
    }
  }
  return "";
}

}  // namespace mb
