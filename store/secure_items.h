// The walk over the secure items of a subtree that the sealing of items
// at rest needs (the Admin Base Object's upgrade, rekey, key listing and
// check): in one session's transaction, below the object's caches.
#ifndef MBPORT_STORE_SECURE_ITEMS_H_
#define MBPORT_STORE_SECURE_ITEMS_H_

#include <cstddef>
#include <functional>
#include <string>

#include "platform/com.h"
#include "store/store_session.h"

namespace mb {

// Called with each secure item, its key's id and its key's path from the
// master root (names joined by '/', no leading one). In a write
// transaction it may replace the item it is given (ReplaceItem keeps the
// item's place). A failure it returns ends the walk.
using SecureItemVisit = std::function<HRESULT(
    KeyId key, const std::u16string& path, const StoredItem& item)>;

// Visits the items with the secure attribute of top (whose path is
// top_path, depth names below the master root) and of every key below it,
// depth first, a key's items before its subkeys. It holds a batch of
// subkeys a level, and refuses (1392) a key more than kMaxKeyDepth names
// deep. Returns the first failure, the session's or the visit's.
[[nodiscard]] HRESULT VisitSecureItems(StoreSession* session, KeyId top,
                                       const std::u16string& top_path,
                                       std::size_t depth,
                                       const SecureItemVisit& visit);

}  // namespace mb

#endif  // MBPORT_STORE_SECURE_ITEMS_H_
