// mbport: moves a metabase subtree to and from a port file.
#include <string>
#include <vector>

#include "cli/driver.h"
#include "platform/startup.h"
#include "port/exporter.h"
#include "port/importer.h"
#include "store/registration.h"

int main(int argc, char** argv) {
  const bool framework_ok = mb::InitApplicationFramework();
  mb::RegisterMetabaseStore();
  const std::vector<std::string> args(argv, argv + argc);
  mb::Transfers transfers;
  transfers.importFromFile = [](const std::u16string& key,
                                const std::u16string& file) {
    return mb::importFromFile(key, file);
  };
  transfers.exportToFile = [](const std::u16string& key,
                              const std::u16string& file) {
    return mb::exportToFile(key, file);
  };
  return mb::RunMbport(args, framework_ok, transfers, mb::StdoutConsole());
}
