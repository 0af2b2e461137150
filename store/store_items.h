// The store's own interface for emptying a key of its items at once: what
// a restore does before it imports a file's items over a key's, whatever
// the number of items the key has.
#ifndef MBPORT_STORE_STORE_ITEMS_H_
#define MBPORT_STORE_STORE_ITEMS_H_

#include <string_view>

#include "metabase/admin_base.h"
#include "platform/com.h"

namespace mb {

// {8C413BA8-5620-42DE-9008-1EC94E238BAA}
inline constexpr IID IID_IMetabaseStoreItems = {
    0x8C413BA8,
    0x5620,
    0x42DE,
    {0x90, 0x08, 0x1E, 0xC9, 0x4E, 0x23, 0x8B, 0xAA}};

// The Admin Base Object's fifth interface, had from its IMSAdminBase with
// QueryInterface. Slots 0 to 2 are IUnknown's.
class IMetabaseStoreItems : public IUnknown {
 public:
  // Slot 3. Through handle, a write handle, in its transaction: deletes
  // every item of the key at path, in a few statements however many it
  // has; its subkeys and their items stay. The statuses are DeleteData's,
  // but for a key without items, which is emptied as well (S_OK).
  [[nodiscard]] virtual HRESULT DeleteAllData(METADATA_HANDLE handle,
                                              std::u16string_view path) = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_STORE_ITEMS_H_
