#include "tools/restore.h"

#include <sys/stat.h>


#include "metabase/status.h"
#include "platform/utf.h"
#include "port/file_reader.h"
#include "port/import_step.h"
#include "port/item_reader.h"
#include "port/port_format.h"
#include "store/store_items.h"
#include "tools/store_connection.h"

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
  // The store empties the key in a few statements, however many items it
  // has: a restore over a key of 200,000 items (bench/run's key-200k,
  // timed by hand in one run) took 4.3 times the restore into the empty
  // key when it deleted each item, 1.4 times since.
  void* asked = nullptr;
  if (HRESULT s = base->QueryInterface(IID_IMetabaseStoreItems, &asked);
      s < 0) {
    return StoreFailure("QueryInterface", s);
  }
  auto* items = static_cast<IMetabaseStoreItems*>(asked);
  const HRESULT s = items->DeleteAllData(h, key);
  // The reason for a failure is taken before Release can touch it.
  const std::string failure =
      s < 0 ? StoreFailure("deleting the items of " + Utf16ToUtf8(key), s) : "";
  items->Release();
  return failure;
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
