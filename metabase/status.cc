/*
 * Maps a status to its English sentence: one status is matched whole, the others by their low 16
 * bits alone.
 */
#include "metabase/status.h"

namespace mb {

std::u16string statusText(HRESULT status) {
  // Must be matched whole, as the switch sees only the low bits 0xC808: 0x8007C808 shares them but
  // is a different status and gets the unknown text.
  if (status == MD_ERROR_CANNOT_REMOVE_SECURE_ATTRIBUTE) {
    return u"Cannot set data to be not secure when a secure value exists";
  }
  // Sign and facility are dropped, so 3 and 0x80070003 give the same text, and 0x80070000 reads as
  // success.
  switch (StatusCode(status)) {
    case ERROR_SUCCESS:
      return u"The method succeeded.";
    case ERROR_PATH_NOT_FOUND:
      return u"The specified path is not found.";
    case ERROR_ACCESS_DENIED:
      return u"Access is denied. Either the open handle does not have read or "
             u"write permission as needed, or the user does not have "
             u"sufficient permissions to perform the operation.";
    case ERROR_INVALID_HANDLE:
      return u"The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return u"Not enough storage is available to process this command.";
    case ERROR_DUP_NAME:
      return u"A key of that name already exists in the metabase.";
    case ERROR_INVALID_PARAMETER:
      return u"The parameter is incorrect.";
    case ERROR_INVALID_NAME:
      return u"The specified name is invalid.";
    case ERROR_PATH_BUSY:
      return u"The path specified cannot be used at this time because a "
             u"handle to the key, or one of its ancestors or descendents, is "
             u"already open.";
    case ERROR_ALREADY_EXISTS:
      return u"Cannot create a file when that file already exists.";
    case ERROR_NOT_FOUND:
      return u"Element not found.";
    case ERROR_REVISION_MISMATCH:
      return u"Indicates two revision levels are incompatible.";
    case ERROR_FILE_CORRUPT:
      return u"The file or directory is corrupted and unreadable.";
    // Also reached by numbers that status.h names but that have no case here: 59, 122 and 259.
    default:
      return u"Unknown error";
  }
}

}  // namespace mb
