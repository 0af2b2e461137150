/*
 * Replays a port file into the metabase. init connects, opens the root for writing and then the
 * file; importData reads one item code after another and hands each item to an ImportStep; close
 * commits by closing the root handle. importFromFile runs them in that order and calls close even
 * when importData failed, so items applied before the failure are still committed. Failures travel
 * as message text, and the empty text means success.
 */
#include "port/importer.h"

#include <utility>

#include "metabase/connection.h"
#include "metabase/status.h"
#include "platform/format.h"
#include "platform/utf.h"
#include "port/import_step.h"
#include "port/item_reader.h"
#include "port/port_format.h"

namespace mb {
namespace {

constexpr std::uint32_t kRootOpenTimeoutMs = 1000;

}  // namespace

CFile2Metabase::~CFile2Metabase() {
  if (adminBase != nullptr) adminBase->Release();
}

std::u16string CFile2Metabase::init(const std::u16string& fileName) {
  if (std::u16string r = ConnectToMetabase(&adminBase); !r.empty()) return r;
  if (adminBase->OpenKey(METADATA_MASTER_ROOT_HANDLE, u"",
                         METADATA_PERMISSION_WRITE, kRootOpenTimeoutMs,
                         &rootHandle) < 0) {
    // OpenKey gave no handle, so only the connection has to be undone; the file failure below must
    // also close the root handle, and does so while adminBase is still connected.
    DisconnectFromMetabase(&adminBase);
    return u"Cannot open metabase root handle for writing";
  }
  if (!portFile.Open(EncodePathBytes(fileName))) {
    (void)adminBase->CloseKey(rootHandle);
    DisconnectFromMetabase(&adminBase);
    return Format(u"Cannot open file %s for reading", {fileName});
  }
  return u"";
}

std::u16string CFile2Metabase::close() {
  portFile.Close();
  if (adminBase == nullptr) return u"";
  std::u16string result;
  // The import's writes become permanent here; a failure must not pass as
  // success.
  if (HRESULT s = adminBase->CloseKey(rootHandle); s < 0) {
    result = Format(u"CFile2Metabase::close() failed (%s)", {statusText(s)});
  }
  DisconnectFromMetabase(&adminBase);
  return result;
}

bool CFile2Metabase::readString(std::u16string* out) {
  return ReadPortString(portFile, out);
}

bool CFile2Metabase::readRecord(Item* record, METADATA_RECORD* store) {
  std::uint32_t length = 0;
  const RecordRead read = ReadPortRecord(portFile, record, &length);
  *store = StoreRecord(*record, read, length);
  // Only a record cut short fails here. After other outcomes the import goes on, and the status of
  // SetData decides.
  return read != RecordRead::kCutShort;
}

std::u16string CFile2Metabase::importData(const std::u16string& key) {
  ImportStep step(adminBase, rootHandle, key);
  // A key that cannot be made does not stop the import: its message stays
  // the result unless a later failure replaces it.
  auto key_failure = [&](HRESULT s) {
    failureReason_ = TakeErrorDescription();
    return Format(u"Cannot create metabase key %s (%s)",
                  {step.added(), statusText(s)});
  };
  std::u16string result;
  std::u16string text;
  std::u16string line;  // storage reused for each key's line
  Item record;          // the one data buffer, reused record after record
  std::uint32_t code;
  while (ReadPortCode(portFile, &code)) {
    if (code == kKeyPathCode) {
      if (!readString(&text)) {
        result = u"Cannot read key path from the file";
        break;
      }
      // The loop goes on after a refused or failed key path, but a record that then cannot be
      // stored under it ends the import, and its message replaces this one.
      if (HRESULT s = step.KeyPath(text); s < 0) result = key_failure(s);
      line.assign(step.current());
      line += u'\n';
      (void)out_.Print(line);
    } else if (code == kRecordCode) {
      METADATA_RECORD stored;
      if (!readRecord(&record, &stored)) {
        result = u"Cannot read a metadata record from the file";
        break;
      }
      if (HRESULT s = step.Record(stored); s < 0) {
        failureReason_ = TakeErrorDescription();
        result = Format(u"Cannot save metadata record to the metabase (%s)",
                        {statusText(s)});
        break;
      }
    } else if (code == kSubkeyNameCode) {
      if (!readString(&text)) {
        result = u"Cannot read subKeyName from the file";
        break;
      }
      if (HRESULT s = step.Subkey(text); s < 0) result = key_failure(s);
    } else {
      result = u"Invalid code found in the file";
      break;
    }
  }
  return result;
}

std::u16string importFromFile(const std::u16string& key,
                              const std::u16string& fileName, Console& out) {
  CFile2Metabase importer(out);
  if (std::u16string r = importer.init(fileName); !r.empty()) {
    return Format(u"CFile2Metabase::init() failed (%s)", {r});
  }
  std::u16string result = importer.importData(key);
  std::u16string closing = importer.close();
  // A commit failure is returned only when the import itself succeeded; otherwise the earlier
  // failure wins. The description is set after close(), so the calls made while closing cannot
  // replace it.
  if (result.empty()) return closing;
  // What the metabase said of the call that failed, for the caller to take.
  SetErrorDescription(importer.failure_reason());
  return result;
}

}  // namespace mb
