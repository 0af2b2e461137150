// Import: a port file replayed into the metabase.
#ifndef MBPORT_PORT_IMPORTER_H_
#define MBPORT_PORT_IMPORTER_H_

#include <string>

#include "metabase/admin_base.h"
#include "metabase/item.h"
#include "platform/console.h"
#include "port/file_reader.h"

namespace mb {

// Creates the subkeys a port file names and stores each record under the
// key path before it, all through one write handle on the root.
class CFile2Metabase {
 public:
  // out receives a line per key path item; it must outlive the object.
  explicit CFile2Metabase(Console& out) : out_(out) {}
  // Releases an interface pointer still held (without CoUninitialize).
  ~CFile2Metabase();
  CFile2Metabase(const CFile2Metabase&) = delete;
  CFile2Metabase& operator=(const CFile2Metabase&) = delete;

  // Connects, opens the root for writing and opens the port file; on
  // failure undoes what it did and returns the message.
  [[nodiscard]] std::u16string init(const std::u16string& fileName);
  // Reads and applies the whole file; key is where the import goes.
  [[nodiscard]] std::u16string importData(const std::u16string& key);
  // Closes the port file, then commits and gives up the root handle and the
  // connection. Returns the empty text, or the failure to commit.
  [[nodiscard]] std::u16string close();

  // The metabase's own description of the failed call behind importData's
  // result (platform/com.h), taken when it failed; empty when none.
  const std::u16string& failure_reason() const { return failureReason_; }

 private:
  [[nodiscard]] bool readString(std::u16string* out);
  // Reads a record into *record (its value passed over when larger than any
  // store accepts) and sets *store to what the store is given.
  [[nodiscard]] bool readRecord(Item* record, METADATA_RECORD* store);

  Console& out_;
  IMSAdminBase* adminBase = nullptr;  // one reference, init to close
  METADATA_HANDLE rootHandle = 0;
  PortFileReader portFile;
  std::u16string failureReason_;
};

// The transfer operation for -i: imports fileName under key and returns the
// result text (empty on success).
[[nodiscard]] std::u16string importFromFile(const std::u16string& key,
                                            const std::u16string& fileName,
                                            Console& out = StdoutConsole());

}  // namespace mb

#endif  // MBPORT_PORT_IMPORTER_H_
