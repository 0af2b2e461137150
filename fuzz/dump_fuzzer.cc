// Arbitrary bytes read as a port file by mbctl dump's reader, with secure
// values shown and hidden. A malformed file must end with exactly one line
// that says so, and nothing may follow it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "port/file_reader.h"
#include "tools/dump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static mb::FuzzInputFile* input = new mb::FuzzInputFile;
  const std::string& name = input->Put(data, size);
  for (const bool show_secure : {false, true}) {
    mb::PortFileReader reader;
    if (!reader.Open(name)) std::abort();
    std::string last;
    std::size_t lines = 0;
    const bool ok =
        mb::DumpPortFile(reader, show_secure, [&](const std::string& line) {
          last = line;
          ++lines;
        });
    // Either way the dump ends with a line: the summary or the damage.
    if (lines == 0) std::abort();
    if (ok && !last.ends_with(" bytes") && !last.ends_with(" byte")) {
      std::abort();
    }
    if (!ok && !last.starts_with("error at byte ")) std::abort();
  }
  return 0;
}
