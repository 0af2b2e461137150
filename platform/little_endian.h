// Little-endian coding of numbers and of UTF-16 text, the one byte order of
// everything this system keeps outside memory: port files, the stores'
// names, the values mbctl builds and shows.
#ifndef MBPORT_PLATFORM_LITTLE_ENDIAN_H_
#define MBPORT_PLATFORM_LITTLE_ENDIAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mb {

inline void PutLe16(char16_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline char16_t GetLe16(const unsigned char* p) {
  return static_cast<char16_t>(p[0] | p[1] << 8);
}

inline void PutLe32(std::uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline std::uint32_t GetLe32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) |
         static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

inline void PutLe64(std::uint64_t v, unsigned char* p) {
  PutLe32(static_cast<std::uint32_t>(v), p);
  PutLe32(static_cast<std::uint32_t>(v >> 32), p + 4);
}

inline std::uint64_t GetLe64(const unsigned char* p) {
  return static_cast<std::uint64_t>(GetLe32(p)) |
         static_cast<std::uint64_t>(GetLe32(p + 4)) << 32;
}

// Appends text's code units, two bytes each, with no terminator.
inline void AppendUtf16Le(std::u16string_view text, std::string* out) {
  const std::size_t start = out->size();
  out->resize(start + text.size() * 2);
  auto* p = reinterpret_cast<unsigned char*>(out->data()) + start;
  for (char16_t unit : text) {
    PutLe16(unit, p);
    p += 2;
  }
}

inline std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  AppendUtf16Le(text, &bytes);
  return bytes;
}

// Appends the code units of size bytes at data to *text (an odd last byte
// is dropped).
inline void AppendUtf16FromLe(const void* data, std::size_t size,
                              std::u16string* text) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t start = text->size();
  text->resize(start + size / 2);
  for (std::size_t i = 0; i < size / 2; ++i) {
    (*text)[start + i] = GetLe16(bytes + 2 * i);
  }
}

// Replaces *text with the code units of size bytes at data (an odd last
// byte is dropped), reusing its storage.
inline void Utf16FromLe(const void* data, std::size_t size,
                        std::u16string* text) {
  text->clear();
  AppendUtf16FromLe(data, size, text);
}

}  // namespace mb

#endif  // MBPORT_PLATFORM_LITTLE_ENDIAN_H_
