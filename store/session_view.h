// One session of the Admin Base Object's (its snapshot, or its writer),
// and what the object has learnt of the view the session's transaction
// sees: keys by path (key_resolver.h), windows of the enumerations of keys'
// children and items (enum_cursor.h), and, for the writer, the attributes
// of the items it writes (written_items.h).
//
// One rule keeps all of it true: whatever changes the view says what it
// changed, here, and the view forgets what that can have made false. A new
// transaction (others may have committed since the last) and a delete (the
// ids of deleted keys may be given out again) forget everything; a new key
// forgets its parent's enumeration of children (the resolver learns the key
// itself); a write of a key's items forgets that key's enumeration of them,
// and a delete of one what the writer knows of items too. What the object
// keeps besides about keys it located (their ids) is stamped with
// generation(), which everything-forgotten moves on, and is stale once it
// has.
#ifndef MBPORT_STORE_SESSION_VIEW_H_
#define MBPORT_STORE_SESSION_VIEW_H_

#include <cstdint>
#include <memory>

#include "store/enum_cursor.h"
#include "store/key_resolver.h"
#include "store/store_session.h"
#include "store/written_items.h"

namespace mb {

class SessionView {
 public:
  std::unique_ptr<StoreSession> engine;
  bool in_transaction = false;

  // A transaction began; a write one's keys from first_new_key on are its
  // own.
  void Began() { ForgetAll(); }
  void BeganWrite(KeyId first_new_key) {
    ForgetAll();
    written_.Start(first_new_key);
  }
  // Keys were deleted, or the transaction's writes may be undone.
  void KeysChanged() { ForgetAll(); }
  // key's items were written (as the writer's known items say), or one of
  // them deleted.
  void ItemsWritten(KeyId key) { items_.Forget(key); }
  void ItemDeleted(KeyId key) {
    items_.Forget(key);
    written_.Forget();
  }

  KeyResolver& keys() { return keys_; }
  // Reported to by the resolver, which makes keys (their parent's
  // enumeration is forgotten there).
  EnumCursors<ChildKey>& children() { return children_; }
  EnumCursors<StoredItem>& items() { return items_; }
  WrittenItems& written() { return written_; }
  std::uint64_t generation() const { return keys_.generation(); }

 private:
  void ForgetAll() {
    keys_.Clear();
    children_.Clear();
    items_.Clear();
    written_.Forget();
  }

  KeyResolver keys_;
  EnumCursors<ChildKey> children_;
  EnumCursors<StoredItem> items_;
  WrittenItems written_;
};

}  // namespace mb

#endif  // MBPORT_STORE_SESSION_VIEW_H_
