// Reading keys and items through the Admin Base interface, for the tools.
#ifndef MBPORT_TOOLS_STORE_VIEW_H_
#define MBPORT_TOOLS_STORE_VIEW_H_

#include <cstdint>
#include <string>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/item.h"

namespace mb {

// Reads the index-th item of path through h into *out, whatever the size
// of its value, reusing out's storage. Returns S_OK, the end of the
// enumeration (259) or a failure.
[[nodiscard]] HRESULT ReadItemAt(IMSAdminBase* base, METADATA_HANDLE h,
                                 std::u16string_view path, std::uint32_t index,
                                 Item* out);

// Reads the item of path whose identifier is identifier (the key's own,
// not inherited) through h into *out, as ReadItemAt does. Returns S_OK, 3
// when the key or the item is not there, or a failure.
[[nodiscard]] HRESULT ReadItem(IMSAdminBase* base, METADATA_HANDLE h,
                               std::u16string_view path,
                               std::uint32_t identifier, Item* out);

// Replaces *names with the names of the subkeys of path, in order.
[[nodiscard]] HRESULT ReadSubkeys(IMSAdminBase* base, METADATA_HANDLE h,
                                  std::u16string_view path,
                                  std::vector<std::u16string>* names);

}  // namespace mb

#endif  // MBPORT_TOOLS_STORE_VIEW_H_
