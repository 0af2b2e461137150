// Bytes held until they are wanted, in memory up to a bound and beyond it
// in a temporary file of their own, so that holding them costs no more
// memory however many they are: a document shown whole or not at all, the
// characters of a text too long to hold (tools/cut_text.h).
#ifndef MBPORT_TOOLS_HELD_BYTES_H_
#define MBPORT_TOOLS_HELD_BYTES_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mb {

class HeldBytes {
 public:
  // What is held in memory before the rest goes to a file: 1 MiB, the
  // size of one item's value.
  static constexpr std::size_t kMemoryBound = std::size_t{1} << 20;

  // The file, when one is needed, is made in folder (unlinked at once, so
  // that nothing is left behind whatever ends the process).
  explicit HeldBytes(std::string folder, std::size_t bound = kMemoryBound);
  ~HeldBytes();
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Holds text after what is held already. After a failure (failure())
  // nothing more is held.
  void Append(std::string_view text);

  // The first failure to hold the bytes ("cannot keep a temporary file in
  // FOLDER (creating it: reason)", or writing or reading it back), or the
  // empty text.
  const std::string& failure() const { return failure_; }

  // Passes everything held, in order, to write, in pieces of at most the
  // bound. Returns the empty text, or why it could not be read back.
  [[nodiscard]] std::string PassOn(
      const std::function<void(std::string_view)>& write);

  // The folder for temporary files: $TMPDIR when it is set and not empty,
  // else /tmp.
  static std::string TemporaryFolder();

 private:
  void Fail(const char* what);
  // Moves what memory holds to the file, making it first.
  void Spill();

  const std::string folder_;
  const std::size_t bound_;
  std::string memory_;
  int fd_ = -1;  // the file, once made
  std::string failure_;
};

}  // namespace mb

#endif  // MBPORT_TOOLS_HELD_BYTES_H_
