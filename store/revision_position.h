// A place in the store's history, and its text form.
#ifndef MBPORT_STORE_REVISION_POSITION_H_
#define MBPORT_STORE_REVISION_POSITION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace mb {

// A revision and the identity it had when it was read. Every revision is
// given a random identity when it is recorded, so that a number given
// again by another history (a failover that lost the commit that had it, a
// store restored from a backup) is told from the revision it was. Identity
// 0: not known (revision 0, a revision recorded before identities were, a
// place given as a number alone), so not checked.
struct RevisionPosition {
  std::uint64_t revision = 0;
  std::uint64_t identity = 0;
};

// The identity as 16 lowercase hexadecimal digits.
std::string IdentityText(std::uint64_t identity);

// "42@0f3a9c0b2d4e5f61", or "42" when the identity is not known.
std::string PositionText(const RevisionPosition& position);

// Reads PositionText's form: a decimal revision, then optionally '@' and
// the identity's 16 hexadecimal digits (either case). False, leaving
// *position as it was, for anything else.
[[nodiscard]] bool ParsePosition(std::string_view text,
                                 RevisionPosition* position);

}  // namespace mb

#endif  // MBPORT_STORE_REVISION_POSITION_H_
