// Port file bytes built by hand, for tests that must not build their input
// or their expectations with the code under test.
#ifndef MBPORT_TESTS_PORT_BYTES_H_
#define MBPORT_TESTS_PORT_BYTES_H_

#include <cstdint>
#include <string>

namespace mb::port_bytes {

inline std::string U32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A code followed by a 0-terminated UTF-16LE string.
inline std::string StringItem(std::uint32_t code, const std::u16string& text) {
  std::string out = U32(code);
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out + std::string(2, '\0');
}
inline std::string KeyPath(const std::u16string& p) { return StringItem(0, p); }
inline std::string SubkeyName(const std::u16string& n) {
  return StringItem(2, n);
}

struct RecordFields {
  std::uint32_t identifier = 0;
  std::uint32_t attributes = 0;
  std::uint32_t userType = 0;
  std::uint32_t dataType = 3;  // binary
  std::uint32_t dataTag = 0;
  std::uint32_t pointer = 0;  // the data pointer field, ignored on import
};

// A record item: code 1, the 28-byte header, then the value.
inline std::string RecordItem(const RecordFields& f, const std::string& value) {
  return U32(1) + U32(f.identifier) + U32(f.attributes) + U32(f.userType) +
         U32(f.dataType) + U32(static_cast<std::uint32_t>(value.size())) +
         U32(f.pointer) + U32(f.dataTag) + value;
}

}  // namespace mb::port_bytes

#endif  // MBPORT_TESTS_PORT_BYTES_H_
