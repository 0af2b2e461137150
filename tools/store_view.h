// Reading keys and items through the Admin Base interface, for the tools.
#ifndef MBPORT_TOOLS_STORE_VIEW_H_
#define MBPORT_TOOLS_STORE_VIEW_H_

#include <cstdint>
#include <string>
#include <vector>

#include "metabase/admin_base.h"

namespace mb {

// An item as read: record.data points nowhere useful; bytes holds it.
struct StoredValue {
  METADATA_RECORD record;
  std::string bytes;
};

// Reads the index-th item of path through h into *out, growing the buffer
// as needed. Returns S_OK, the end of the enumeration (259) or a failure.
[[nodiscard]] HRESULT ReadItemAt(IMSAdminBase* base, METADATA_HANDLE h,
                                 std::u16string_view path, std::uint32_t index,
                                 StoredValue* out);

// Replaces *names with the names of the subkeys of path, in order.
[[nodiscard]] HRESULT ReadSubkeys(IMSAdminBase* base, METADATA_HANDLE h,
                                  std::u16string_view path,
                                  std::vector<std::u16string>* names);

}  // namespace mb

#endif  // MBPORT_TOOLS_STORE_VIEW_H_
