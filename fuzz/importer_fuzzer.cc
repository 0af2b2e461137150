// Arbitrary bytes imported as a port file into the in-memory metabase.
// Beyond what the sanitizers catch, an import must always give back its
// connection and balance its runtime initialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "platform/com.h"
#include "platform/console.h"
#include "platform/utf.h"
#include "port/importer.h"
#include "store/testing/test_metabase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static mb::FuzzInputFile* input = new mb::FuzzInputFile;
  const std::u16string name = mb::U16(input->Put(data, size));
  mb::TestMetabase metabase;
  metabase.AddKeyDirect(u"/Existing/Key");
  mb::CapturingConsole out;
  (void)mb::importFromFile(u"/Import", name, out);
  if (metabase.open_connections() != 0 ||
      mb::com_testing::InitializeCount() != 0) {
    std::abort();
  }
  return 0;
}
