// The class and interface identifiers of the Admin Base Object.
#ifndef MBPORT_PLATFORM_GUIDS_H_
#define MBPORT_PLATFORM_GUIDS_H_

#include "platform/com.h"

namespace mb {

// {A9E69610-B80D-11D0-B9B9-00A0C922E750}
inline constexpr CLSID CLSID_MSAdminBase = {
    0xA9E69610,
    0xB80D,
    0x11D0,
    {0xB9, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0xE7, 0x50}};

// The wide-character interface: {70B51430-B6CA-11D0-B9B9-00A0C922E750}
inline constexpr IID IID_IMSAdminBase = {
    0x70B51430,
    0xB6CA,
    0x11D0,
    {0xB9, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0xE7, 0x50}};

}  // namespace mb

#endif  // MBPORT_PLATFORM_GUIDS_H_
