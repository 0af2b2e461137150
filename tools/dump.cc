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
  std::string damage;
  const PortRead read = ForEachPortItem(
      file,
      [&](const PortItem& item) {
        const std::string where = std::to_string(item.offset) + " ";
        if (item.code == kRecordCode) {
          ++records;
          // A value larger than any store keeps is not read into memory.
          const std::string shown =
              item.value_held ? RenderItem(item.record, show_secure)
                              : RenderItemFields(item.record) + " (" +
                                    std::to_string(item.data_length) +
                                    " bytes: more than a store keeps)";
          line(where + "record " + shown +
               " tag=" + std::to_string(item.record.dataTag));
        } else {
          const bool key = item.code == kKeyPathCode;
          keys += key;
          line(where + (key ? "key " : "name ") + Utf16ToUtf8(item.text));
        }
        return true;
      },
      &damage);
  if (read == PortRead::kDamaged) {
    line(damage);
    return false;
  }
  line(Counted(keys, "key") + ", " + Counted(records, "record") + ", " +
       Counted(file.offset(), "byte"));
  return true;
}

}  // namespace mb
