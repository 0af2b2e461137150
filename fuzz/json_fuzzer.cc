// Arbitrary bytes, first read as a port file: mbctl dump --json then mbctl
// pack must give the same bytes back whenever the dump found no damage,
// and refuse the document when it did. Then the same bytes read as a JSON
// document by mbctl pack: it is packed or refused with one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "port/file_reader.h"
#include "tools/dump.h"
#include "tools/pack.h"

namespace {

std::string Pack(const std::string& json, std::string* bytes) {
  std::size_t at = 0;
  return mb::PackItems(
      [&](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, json.size() - at);
        std::memcpy(buffer, json.data() + at, n);
        at += n;
        return n;
      },
      [&](std::string_view more) {
        bytes->append(more);
        return std::string();
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static mb::FuzzInputFile* input = new mb::FuzzInputFile;
  const std::string& name = input->Put(data, size);
  const std::string given(reinterpret_cast<const char*>(data), size);
  mb::PortFileReader reader;
  if (!reader.Open(name)) std::abort();
  std::string json, damage;
  const bool whole = mb::DumpPortFileJson(
      reader, true, [&](std::string_view text) { json += text; }, &damage);
  std::string packed;
  const std::string error = Pack(json, &packed);
  if (whole && (!error.empty() || packed != given)) std::abort();
  if (!whole && error.find("is damaged") == std::string::npos) std::abort();

  packed.clear();
  const std::string refused = Pack(given, &packed);
  if (refused.find('\n') != std::string::npos) std::abort();
  return 0;
}
