#include "tools/restore.h"

#include <sys/stat.h>

#include <vector>

#include "metabase/status.h"
#include "platform/utf.h"
#include "port/file_reader.h"
#include "port/import_step.h"
#include "port/item_reader.h"
#include "port/port_format.h"
#include "tools/store_connection.h"
#include "tools/store_view.h"

namespace mb {
namespace {

// An item or key the store refused, as plan's error lines say it:
// "WHERE: the status's text", with the store's reason.
std::string Refused(const std::string& where, HRESULT status) {
  return WithStoreReason(where + ": " + Utf16ToUtf8(statusText(status)));
}

// Deletes the subkeys and items of key, keeping the key itself (and so its
// place among its siblings).
std::string EmptyKey(IMSAdminBase* base, METADATA_HANDLE h,
                     const std::u16string& key) {
  if (HRESULT s = base->DeleteChildKeys(h, key); s < 0) {
    return StatusCode(s) == ERROR_PATH_NOT_FOUND
               ? ""
               : StoreFailure("deleting the subkeys of " + Utf16ToUtf8(key), s);
  }
  // From the last item to the first, a batch of identifiers at a time:
  // the store takes a key's last item out without moving the others, so
  // that emptying a key of n items costs O(n), where the first item first
  // cost O(n) each; and what is held is a batch, whatever the key holds.
  constexpr std::uint32_t kBatch = 4096;
  const std::string unread = "reading the items of " + Utf16ToUtf8(key);
  Item v;
  std::uint32_t count = 0;
  for (;; ++count) {
    const HRESULT s = ReadItemAt(base, h, key, count, &v);
    if (StatusCode(s) == ERROR_NO_MORE_ITEMS) break;
    // An item left behind would pass for one the file put there.
    if (s < 0) return StoreFailure(unread, s);
  }
  std::vector<std::uint32_t> ids;
  while (count > 0) {
    const std::uint32_t first = count > kBatch ? count - kBatch : 0;
    ids.clear();
    for (std::uint32_t i = first; i < count; ++i) {
      if (HRESULT s = ReadItemAt(base, h, key, i, &v); s != S_OK) {
        return StoreFailure(unread, s);
      }
      ids.push_back(v.identifier);
    }
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      if (HRESULT s = base->DeleteData(h, key, *it); s < 0) {
        return StoreFailure("deleting item #" + std::to_string(*it), s);
      }
    }
    count = first;
  }
  return "";
}

// The import of file under key, stopping at the first thing refused.
std::string Import(IMSAdminBase* base, METADATA_HANDLE h,
                   const std::u16string& key, PortFileReader& file,
                   Progress* progress) {
  ImportStep step(base, h, key);
  std::string failure;
  std::string damage;
  const PortRead read = ForEachPortItem(
      file,
      [&](const PortItem& item) {
        if (progress != nullptr) progress->Update(item.offset);
        HRESULT s = S_OK;
        if (item.code == kKeyPathCode) {
          if ((s = step.KeyPath(item.text)) < 0) {
            failure = Refused("key " + Utf16ToUtf8(step.added()), s);
          }
        } else if (item.code == kRecordCode) {
          if ((s = step.Record(StoreRecord(item))) < 0) {
            failure = Refused("item " + Utf16ToUtf8(step.current()) + " #" +
                                  std::to_string(item.record.identifier),
                              s);
          }
        } else if ((s = step.Subkey(item.text)) < 0) {
          failure = Refused("key " + Utf16ToUtf8(step.added()), s);
        }
        return failure.empty();
      },
      &damage);
  return read == PortRead::kDamaged ? damage : failure;
}

}  // namespace

std::string RestoreSubtree(IMSAdminBase* base, METADATA_HANDLE write,
                           const std::u16string& key, const std::string& file,
                           PlanCounts* counts, Progress* progress,
                           std::uint64_t (*hash)(std::string_view)) {
  // Opened anew, standard input is read from its start again when it is a
  // regular file.
  const std::string path = file == "-" ? "/dev/stdin" : file;
  const std::string shown = file == "-" ? "standard input" : file;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return shown + " is not a regular file";
  }
  PortFileReader first;
  if (!first.Open(path)) return "cannot open " + shown;
  if (progress != nullptr) {
    progress->Start("restore: checking", Progress::Unit::kBytes, first.size());
  }
  *counts = PlanImport(
      base, write, key, first,
      {.replace = true, .quiet = true, .progress = progress, .hash = hash},
      [](const std::string&) {});
  if (counts->errors > 0) return counts->first_error;
  PortFileReader second;
  if (!second.Open(path)) return "cannot open " + shown;
  if (progress != nullptr) {
    progress->Start("restore: writing", Progress::Unit::kBytes, second.size());
  }
  if (std::string r = EmptyKey(base, write, key); !r.empty()) return r;
  return Import(base, write, key, second, progress);
}

}  // namespace mb
