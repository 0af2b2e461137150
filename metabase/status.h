// Statuses of Admin Base operations and their texts.
#ifndef MBPORT_METABASE_STATUS_H_
#define MBPORT_METABASE_STATUS_H_

#include <cstdint>
#include <string>

#include "platform/com.h"

namespace mb {

// System error numbers that the store reports in a status's low 16 bits.
enum : std::uint16_t {
  ERROR_SUCCESS = 0,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_DUP_NAME = 52,
  // The store's server could not be reached, or the connection to it was
  // lost: what was not committed is gone. Its text is the unknown error's.
  ERROR_UNEXP_NET_ERR = 59,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_PATH_BUSY = 148,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_NOT_FOUND = 1168,
  // A revision read before is not the one the store now has under its
  // number: the store's history was rewritten since (a failover that lost
  // the commits that had it, a store restored from a backup).
  ERROR_REVISION_MISMATCH = 1306,
  ERROR_FILE_CORRUPT = 1392,
};

// Refused: a value without the secure attribute would replace a secure one.
inline constexpr HRESULT MD_ERROR_CANNOT_REMOVE_SECURE_ATTRIBUTE =
    static_cast<HRESULT>(0x800CC808);

// The failure status that carries system error number n.
constexpr HRESULT StatusFromError(std::uint16_t n) {
  return static_cast<HRESULT>(0x80070000u | n);
}

// The system error number a status carries; the sign and facility bits are
// not looked at.
constexpr std::uint16_t StatusCode(HRESULT status) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(status) &
                                    0xFFFF);
}

// Whether AddKey left the key in place: made it (a success), or found it
// there already (52 or 183).
constexpr bool KeyIsThere(HRESULT addKeyStatus) {
  return addKeyStatus >= 0 || StatusCode(addKeyStatus) == ERROR_DUP_NAME ||
         StatusCode(addKeyStatus) == ERROR_ALREADY_EXISTS;
}

// The English sentence for a status. Never fails; keeps no state.
std::u16string statusText(HRESULT status);

}  // namespace mb

#endif  // MBPORT_METABASE_STATUS_H_
