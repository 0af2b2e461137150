// Bytes that are secret (key material as text, a value opened from its
// sealed form), kept in libsodium's guarded memory and wiped when they are
// given up: nothing of them stays behind in memory that is freed.
#ifndef MBPORT_STORE_SECRET_BYTES_H_
#define MBPORT_STORE_SECRET_BYTES_H_

#include <cstddef>
#include <string_view>

namespace mb {

class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // Makes room for size bytes, wiping what was held; false when no memory
  // could be had, and nothing is held then.
  [[nodiscard]] bool Resize(std::size_t size);
  // Wipes and keeps only the first size bytes (size <= size()).
  void Shrink(std::size_t size);

  unsigned char* data() { return data_; }
  char* chars() { return reinterpret_cast<char*>(data_); }
  std::size_t size() const { return size_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }

 private:
  void Free();

  unsigned char* data_ = nullptr;  // guarded, owned; null when empty
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_SECRET_BYTES_H_
