// Arbitrary bytes imported as a port file into a real SQLite store in a
// scratch folder. After each input the file must pass SQLite's integrity
// check, and nothing outside the import's key may have changed: the key is
// then deleted and the tree must be what it was before the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "metabase/item.h"
#include "platform/com.h"
#include "platform/console.h"
#include "platform/utf.h"
#include "port/importer.h"
#include "store/sqlite/sqlite_session.h"
#include "store/testing/sqlite_integrity.h"
#include "store/testing/test_metabase.h"

namespace {

void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static mb::FuzzInputFile* input = new mb::FuzzInputFile;
  // One store for the whole run, holding keys an import must not reach.
  static mb::TestMetabase* metabase = [] {
    auto* m = new mb::TestMetabase(mb::TestEngine::kSqlite);
    m->SetDataDirect(u"/Keep/a",
                     mb::Item{1, 0, 0, 2, 0, std::string("m\0i\0\0\0", 6)});
    m->SetDataDirect(u"/Other",
                     mb::Item{2, 4, 0, 2, 0, std::string("s\0\0\0", 4)});
    return m;
  }();
  static const std::string* before = new std::string(metabase->Dump());

  const std::u16string name = mb::U16(input->Put(data, size));
  metabase->ClearCalls();  // the run is long: its log must not grow
  mb::CapturingConsole out;
  (void)mb::importFromFile(u"/Import", name, out);
  if (metabase->open_connections() != 0 ||
      mb::com_testing::InitializeCount() != 0) {
    Fail("connection", "not given back");
  }
  if (const std::string check = mb::CheckSqliteIntegrity(metabase->location());
      check != "ok") {
    Fail("integrity check", check);
  }
  if (metabase->Dump().find("  Import\n") != std::string::npos) {
    metabase->DeleteKeyDirect(u"/Import");
  }
  if (const std::string after = metabase->Dump(); after != *before) {
    Fail("written outside /Import", after);
  }
  return 0;
}
