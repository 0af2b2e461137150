// Arbitrary bytes, first read as a port file: mbctl dump --json then mbctl
// pack must give the same bytes back whenever the dump found no damage,
// and refuse the document when it did. Then the same bytes read as a JSON
// document by mbctl pack: it is packed or refused with one line. The quick
// reading of the lines takes every whole dump, and whatever it takes, the
// full reading packs to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "port/file_reader.h"
#include "tools/dump.h"
#include "tools/pack.h"
#include "tools/pack_lines.h"

namespace {

mb::JsonRead From(const std::string& json, std::size_t* at) {
  return [&json, at](char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, json.size() - *at);
    std::memcpy(buffer, json.data() + *at, n);
    *at += n;
    return n;
  };
}

mb::PortWrite Into(std::string* bytes) {
  return [bytes](std::string_view more) {
    bytes->append(more);
    return std::string();
  };
}

std::string Pack(const std::string& json, std::string* bytes) {
  std::size_t at = 0;
  return mb::PackItems(From(json, &at), Into(bytes));
}

// Whether the quick reading took json, its bytes in *bytes.
bool Quick(const std::string& json, std::string* bytes) {
  std::size_t at = 0;
  std::string error;
  return mb::PackLines(From(json, &at), Into(bytes), &error) ==
         mb::LinesRead::kPacked;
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
  std::string quick;
  // Inputs are far shorter than the longest line the quick reading takes.
  if (Quick(json, &quick) != whole || (whole && quick != given)) std::abort();

  packed.clear();
  const std::string refused = Pack(given, &packed);
  if (refused.find('\n') != std::string::npos) std::abort();
  quick.clear();
  if (Quick(given, &quick) && (!refused.empty() || quick != packed)) {
    std::abort();
  }
  return 0;
}
