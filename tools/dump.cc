#include "tools/dump.h"

#include "metabase/admin_base.h"
#include "platform/utf.h"
#include "port/item_reader.h"
#include "port/port_format.h"
#include "tools/render.h"

namespace mb {

bool DumpPortFile(PortFileReader& file, bool show_secure,
                  const std::function<void(const std::string&)>& line) {
  std::uint64_t keys = 0, records = 0;
  std::u16string text;
  std::string data;
  for (;;) {
    const std::uint64_t at = file.offset();
    const std::string where = std::to_string(at) + " ";
    std::uint32_t code;
    if (!ReadPortCode(file, &code)) break;
    std::string problem;
    if (code == kKeyPathCode || code == kSubkeyNameCode) {
      const bool key = code == kKeyPathCode;
      if (!ReadPortString(file, &text)) {
        problem = key ? "key path cut short" : "subkey name cut short";
      } else {
        keys += key;
        line(where + (key ? "key " : "name ") + Utf16ToUtf8(text));
      }
    } else if (code == kRecordCode) {
      METADATA_RECORD record;
      if (!ReadPortRecord(file, &record, &data)) {
        problem = file.offset() < at + kCodeSize + kRecordHeaderSize
                      ? "record header cut short"
                      : "record data (" + std::to_string(record.dataLen) +
                            " bytes) runs past the end of the file";
      } else {
        ++records;
        line(where + "record " +
             RenderItem(record.identifier, record.attributes, record.userType,
                        record.dataType, data, show_secure) +
             " tag=" + std::to_string(record.dataTag));
      }
    } else {
      problem = "invalid code " + std::to_string(code);
    }
    if (!problem.empty()) {
      line("error at byte " + std::to_string(at) + ": " + problem);
      return false;
    }
  }
  line(std::to_string(keys) + " keys, " + std::to_string(records) +
       " records, " + std::to_string(file.offset()) + " bytes");
  return true;
}

}  // namespace mb
