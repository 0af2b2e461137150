// mbport: moves a metabase subtree to and from a port file.
#include <string>
#include <vector>

#include "cli/driver.h"
#include "platform/com.h"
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
  // The store's own reason for a failure, what its status cannot say, goes
  // to standard error as one line; the result line stays as it is.
  auto say_why = [&](const std::u16string& result) {
    const std::u16string why = mb::TakeErrorDescription();
    if (!result.empty() && !why.empty()) {
      (void)err.Print(u"mbport: " + why + u"\n");
    }
  };
  mb::Transfers transfers;
  transfers.importFromFile = [&](const std::u16string& key,
                                 const std::u16string& file,
                                 mb::Console& text) {
    std::u16string result = mb::importFromFile(key, file, text);
    say_why(result);
    return result;
  };
  transfers.exportToFile = [&](const std::u16string& key,
                               const std::u16string& file, mb::Console& text) {
    std::u16string result = mb::exportToFile(key, file, text);
    say_why(result);
    // A mistyped store name reads as an empty metabase: say so too.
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
