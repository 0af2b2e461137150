#include "store/secret_bytes.h"

#include <sodium.h>

#include "store/key_ring.h"

namespace mb {

SecretBytes::~SecretBytes() { Free(); }

void SecretBytes::Free() {
  // sodium_free wipes what it frees.
  sodium_free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool SecretBytes::Resize(std::size_t size) {
  if (size <= capacity_) {
    sodium_memzero(data_, capacity_);
    size_ = size;
    return true;
  }
  Free();
  if (!SodiumReady()) return false;
  // Rounded up to whole pages, which the guarded allocator takes anyway,
  // so that a run of values of growing sizes reallocates seldom.
  const std::size_t capacity = (size + 4095) / 4096 * 4096;
  data_ = static_cast<unsigned char*>(sodium_malloc(capacity));
  if (data_ == nullptr) return false;
  capacity_ = capacity;
  size_ = size;
  sodium_memzero(data_, capacity_);
  return true;
}

void SecretBytes::Shrink(std::size_t size) {
  if (size >= size_) return;
  sodium_memzero(data_ + size, size_ - size);
  size_ = size;
}

}  // namespace mb
