// A JSON text too long to hold: the parser is given it with the middle of
// each long run of hex digits cut out, and the cut characters are held
// aside, beyond a bound in a temporary file (tools/held_bytes.h), so that
// a value of any size costs a bounded memory to read.
#ifndef MBPORT_TOOLS_CUT_TEXT_H_
#define MBPORT_TOOLS_CUT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/held_bytes.h"

namespace mb {

class CutText {
 public:
  // A cut: length characters, all hex digits, that stand at byte at of the
  // text the parser gave (before its at-th byte).
  struct Cut {
    std::size_t at;
    std::uint64_t length;
  };

  CutText() = default;
  CutText(CutText&&) = default;
  CutText& operator=(CutText&&) = default;

  // Whether any characters were cut; false for a text given whole.
  bool cut() const { return !cuts_.empty(); }
  // The characters of the whole text, those cut included.
  std::uint64_t size(std::string_view kept) const;

  // Called as the text is read: length more characters cut at byte at of
  // what the parser is given; they are passed to Hold.
  void Extend(std::size_t at, std::uint64_t length);
  // Holds cut characters, in order. The first call makes the store, in
  // folder; the first failure stays in failure().
  void Hold(std::string_view characters, const std::string& folder);
  const std::string& failure() const { return failure_; }

  // Passes the whole text, kept (what the parser gave) with the cut
  // characters in their places, to write in pieces. Returns the empty
  // text, or why the cut characters could not be read back.
  [[nodiscard]] std::string ForEach(
      std::string_view kept,
      const std::function<void(std::string_view)>& write) const;

  // Forgets every cut, for the next text.
  void Clear();

 private:
  std::vector<Cut> cuts_;
  std::unique_ptr<HeldBytes> held_;
  std::string failure_;
};

}  // namespace mb

#endif  // MBPORT_TOOLS_CUT_TEXT_H_
