// Writes the fuzz targets' seed corpus into a folder: the smallest useful
// export, an export holding every data type and a secure item, and damaged
// copies of it (cut short, one byte flipped).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "metabase/admin_base.h"
#include "platform/console.h"
#include "platform/utf.h"
#include "port/exporter.h"
#include "store/testing/test_metabase.h"

namespace mb {
namespace {

// Fields without a parameter are zero; a caller that needs another, such as userType, sets it on
// the returned item.
Item Value(std::uint32_t id, std::uint32_t type, std::string value,
           std::uint32_t attributes = 0) {
  return Item{id, attributes, 0, type, 0, std::move(value)};
}

// An empty result text means success; any other text is the reason, shown on stderr. Progress
// lines go to a console that is dropped.
bool Export(const std::u16string& key, const std::string& file) {
  CapturingConsole out;
  const std::u16string r = exportToFile(key, U16(file), out);
  if (!r.empty()) std::fprintf(stderr, "%s\n", Utf16ToUtf8(r).c_str());
  return r.empty();
}

std::string Read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Write(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing here brings a late write error into the result; the destructor would lose it. A
  // failed open also leaves the stream false.
  return static_cast<bool>(out.flush());
}

int Main(const std::string& dir) {
  TestMetabase fake;
  // The 76-byte example: /A/B with one 4-byte item and subkey 1.
  Item example = Value(7, BINARY_METADATA, "\x01\x02\x03\x04", 1);
  example.userType = 2;
  fake.SetDataDirect(u"/A/B", example);
  fake.AddKeyDirect(u"/A/B/1");

  // Values with zero bytes need an explicit length, since a plain literal would stop at the first
  // one.
  fake.SetDataDirect(u"/T",
                     Value(1, DWORD_METADATA, std::string("\x2a\0\0\0", 4)));
  fake.SetDataDirect(u"/T",
                     Value(2, STRING_METADATA, std::string("h\0i\0\0\0", 6)));
  fake.SetDataDirect(u"/T", Value(3, BINARY_METADATA, ""));
  fake.SetDataDirect(
      u"/T", Value(4, EXPANDSZ_METADATA, std::string("%\0T\0%\0\0\0", 8)));
  // Two strings, each with a 16-bit terminator, then one more ending the list: five units, 10
  // bytes.
  fake.SetDataDirect(
      u"/T", Value(5, MULTISZ_METADATA, std::string("a\0\0\0b\0\0\0\0\0", 10)));
  fake.SetDataDirect(
      u"/T",
      Value(6, STRING_METADATA, std::string("p\0w\0\0\0", 6), METADATA_SECURE));
  // Puts names outside ASCII in the export, one of them a surrogate pair in UTF-16.
  fake.AddKeyDirect(u"/T/\u00e9t\u00e9/\U0001F600");
  fake.AddKeyDirect(u"/T/b");

  const std::string example_file = dir + "/example.dat";
  const std::string types_file = dir + "/every-type.dat";
  if (!Export(u"/A/B", example_file) || !Export(u"/T", types_file)) return 1;
  const std::string types = Read(types_file);
  std::string flipped = types;
  // XOR with 0xFF inverts all eight bits, so the middle byte is sure to change (0x0F becomes 0xF0)
  // while the length stays the same.
  flipped[types.size() / 2] ^= '\xFF';
  const bool ok =
      Write(dir + "/cut-short.dat", types.substr(0, types.size() / 3)) &&
      Write(dir + "/flipped-byte.dat", flipped);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace mb

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    // Status 2 marks a wrong command line, apart from the 1 that Main returns when an export or
    // write fails.
    return 2;
  }
  return mb::Main(argv[1]);
}
