/*
 * Converts a revision position to text and back. PositionText leaves out an identity of 0, and
 * ParsePosition refuses a written one, so each position has one meaning in text.
 */
#include "store/revision_position.h"

#include <limits>

namespace mb {

std::string IdentityText(std::uint64_t identity) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(16, '0');
  // Fills from the last place, four bits a step, so leading zeros remain: 1 gives fifteen zeros
  // and a 1.
  for (int i = 15; i >= 0; --i, identity >>= 4) hex[i] = kDigits[identity & 15];
  return hex;
}

std::string PositionText(const RevisionPosition& position) {
  std::string text = std::to_string(position.revision);
  if (position.identity != 0) text += '@' + IdentityText(position.identity);
  return text;
}

bool ParsePosition(std::string_view text, RevisionPosition* position) {
  const std::size_t at = text.find('@');
  const std::string_view number = text.substr(0, at);
  if (number.empty()) return false;
  std::uint64_t revision = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. After
    // 1844674407370955161, a 5 just fits, but for a 6 the limit is 1844674407370955160, so it is
    // refused.
    if (revision > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return false;
    }
    revision = revision * 10 + digit;
  }
  std::uint64_t identity = 0;
  if (at != std::string_view::npos) {
    const std::string_view hex = text.substr(at + 1);
    // Sixteen digits fill exactly 64 bits, so the shifts below lose none.
    if (hex.size() != 16) return false;
    for (char c : hex) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      identity = identity << 4 | static_cast<std::uint64_t>(digit);
    }
    // Identities are never 0, and revision 0 has none.
    if (identity == 0 || revision == 0) return false;
  }
  // Written only after every check, so a refusal leaves *position unchanged.
  position->revision = revision;
  position->identity = identity;
  return true;
}

}  // namespace mb
