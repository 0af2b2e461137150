// Where the Admin Base Object gets the keys that seal and open secure
// items: the narrow interface over the key file (key_file.h), which tests
// replace with keys of their own or wrap to make fail.
#ifndef MBPORT_STORE_KEY_SOURCE_H_
#define MBPORT_STORE_KEY_SOURCE_H_

#include <string>

#include "store/key_ring.h"

namespace mb {

class KeySource {
 public:
  virtual ~KeySource() = default;

  // Replaces *ring with the keys there are. With no keys made yet (no key
  // file), *missing is set and *ring left empty: that is not a failure.
  // Returns the empty text, or one line saying why the keys cannot be had
  // (it never holds key material); *ring is empty then.
  [[nodiscard]] virtual std::string Read(KeyRing* ring, bool* missing) = 0;
  // Makes the first key, for a seal that finds none: *ring then holds the
  // keys there are, the new one or those another process made meanwhile.
  // Returns as Read does.
  [[nodiscard]] virtual std::string Create(KeyRing* ring) = 0;
  // Where the keys are, as messages name it.
  virtual const std::string& shown() const = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_KEY_SOURCE_H_
