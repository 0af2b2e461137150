// Export: the subtree under a metabase key, written as a port file.
#ifndef MBPORT_PORT_EXPORTER_H_
#define MBPORT_PORT_EXPORTER_H_

#include <string>

#include "platform/console.h"
#include "port/file_writer.h"
#include "port/port_format.h"
#include "walker/metabase_walker.h"

namespace mb {

// A walker whose visits write port file items: a key path item per key, a
// record item per data item and a subkey name item per subkey, printing
// each subkey's path as its name item is written.
class CMatabase2File : public CMetabaseWalker {
 public:
  // out receives the progress lines; it must outlive the object.
  explicit CMatabase2File(Console& out) : out_(out) {}

  // Connects to the metabase and opens the port file. On failure returns
  // the message and holds nothing.
  [[nodiscard]] std::u16string init(const std::u16string& fileName);

  // Closes the port file, putting it in the target's place when keep is
  // set and discarding it otherwise, then disconnects. Returns the empty
  // text, or the failure of keeping the file.
  [[nodiscard]] std::u16string close(bool keep);

 protected:
  using CMetabaseWalker::onKey;
  bool beforeKey(const std::u16string& path) override;
  std::u16string onData(const std::u16string& path,
                        const METADATA_RECORD& record) override;
  std::u16string onKey(const std::u16string& path,
                       const char16_t* subKeyName) override;

 private:
  // Writes a code and a string as one item.
  [[nodiscard]] bool WriteStringItem(PortCode code, std::u16string_view text);

  Console& out_;
  PortFileWriter portFile;
  std::u16string fileName_;
  std::string scratch_;  // an item's bytes, reused between items
  std::u16string line_;  // a printed line, reused between lines
};

// The transfer operation for -e: exports the subtree under key to fileName
// and returns the result text (empty on success). The file is replaced
// only by a complete export.
[[nodiscard]] std::u16string exportToFile(const std::u16string& key,
                                          const std::u16string& fileName,
                                          Console& out = StdoutConsole());

}  // namespace mb

#endif  // MBPORT_PORT_EXPORTER_H_
