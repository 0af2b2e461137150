// Keys for the tests' metabase, in place of a key file: held in memory,
// changed by the test as a key file is (a key added, one taken out, one
// whose bytes were changed), and made to fail as a key file that cannot
// be read does.
#ifndef MBPORT_STORE_TESTING_TEST_KEYS_H_
#define MBPORT_STORE_TESTING_TEST_KEYS_H_

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "store/key_ring.h"
#include "store/key_source.h"

namespace mb {

class TestKeys final : public KeySource {
 public:
  // No key yet: the first seal makes one, as with a key file.
  TestKeys() = default;

  std::string Read(KeyRing* ring, bool* missing) override;
  std::string Create(KeyRing* ring) override;
  const std::string& shown() const override { return shown_; }

  // Adds a new key, the newest, and returns its identifier.
  SealKeyId AddNew();
  // Takes the key out, as a key file that no longer holds it.
  void Forget(SealKeyId id);
  // Gives the key other bytes under the same identifier.
  void Change(SealKeyId id);
  // Makes every Read and Create fail with reason (empty: succeed again).
  void FailWith(std::string reason) { failure_ = std::move(reason); }

  std::vector<SealKeyId> ids() const;
  // How many times Read was called.
  int reads() const { return reads_; }

 private:
  std::vector<std::pair<SealKeyId, std::array<unsigned char, kSealKeySize>>>
      keys_;
  std::string failure_;
  std::string shown_ = "the test's keys";
  int reads_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_TESTING_TEST_KEYS_H_
