// How every engine keeps a key's name: its UTF-16 code units as
// little-endian bytes, so that any unit but 0 (a lone surrogate too) comes
// back exactly and names compare as exact units.
#ifndef MBPORT_STORE_NAME_BYTES_H_
#define MBPORT_STORE_NAME_BYTES_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace mb {

inline std::string NameBytes(std::u16string_view name) {
  std::string bytes(name.size() * 2, '\0');
  for (std::size_t i = 0; i < name.size(); ++i) {
    bytes[2 * i] = static_cast<char>(name[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(name[i] >> 8);
  }
  return bytes;
}

// Replaces *name with the name size bytes at data hold, reusing its
// storage.
inline void NameFromBytes(const void* data, std::size_t size,
                          std::u16string* name) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  name->resize(size / 2);
  for (std::size_t i = 0; i < name->size(); ++i) {
    (*name)[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
}

}  // namespace mb

#endif  // MBPORT_STORE_NAME_BYTES_H_
