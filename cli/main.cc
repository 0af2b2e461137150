// mbport: moves a metabase subtree to and from a port file.
#include <string>
#include <vector>

#include "cli/driver.h"
#include "platform/startup.h"
#include "platform/utf.h"
#include "port/exporter.h"
#include "port/importer.h"
#include "store/location.h"
#include "store/registration.h"

int main(int argc, char** argv) {
  const bool framework_ok = mb::InitApplicationFramework();
  const std::string store = mb::DefaultStoreLocation();
  mb::RegisterMetabaseStore(store);
  const std::vector<std::string> args(argv, argv + argc);
  mb::Console& err = mb::StderrConsole();
  mb::Transfers transfers;
  transfers.importFromFile = [](const std::u16string& key,
                                const std::u16string& file, mb::Console& text) {
    return mb::importFromFile(key, file, text);
  };
  transfers.exportToFile = [&](const std::u16string& key,
                               const std::u16string& file, mb::Console& text) {
    std::u16string result = mb::exportToFile(key, file, text);
    // A mistyped store name reads as an empty metabase: say so, beside the
    // result that stays as it is.
    if (mb::StoreFileMissing(store)) {
      (void)err.Print(u"mbport: " + mb::U16(mb::MissingStoreHint(store)) +
                      u"\n");
    }
    return result;
  };
  const int status =
      mb::RunMbport(args, framework_ok, transfers, mb::StdoutConsole(), err);
  (void)err.Flush();
  return status;
}
