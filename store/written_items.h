// What a write transaction knows of the items of its keys, so that the
// store's secure rule is applied without asking the engine for every write.
#ifndef MBPORT_STORE_WRITTEN_ITEMS_H_
#define MBPORT_STORE_WRITTEN_ITEMS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/com.h"
#include "store/flat_index.h"
#include "store/store_session.h"

namespace mb {

class WrittenItems {
 public:
  // A new transaction whose keys from first_new_key on are its own.
  void Start(KeyId first_new_key);
  // Makes key's items the ones known: their stored attributes, learnt from
  // engine unless key is the transaction's own and has had none yet. Of a
  // key of more than kMostKnown items, none are kept: each is asked for.
  [[nodiscard]] HRESULT Of(StoreSession* engine, KeyId key);
  // *stored is the stored attributes of the known key's item, or null.
  // Valid until the next call.
  [[nodiscard]] HRESULT Find(StoreSession* engine, std::uint32_t identifier,
                             std::uint32_t** stored);
  // The known key has a new item.
  void Add(std::uint32_t identifier, std::uint32_t attributes);
  // Whether the known key had (or, of one of more than kMostKnown items,
  // may have had) secure items kept in the clear, by an earlier build, when
  // it became known, until Sealed says they are no longer.
  bool clear_secure() const { return clear_secure_; }
  void Sealed() { clear_secure_ = false; }

  // The items of a key kept, at most: a chunk's (item_chunks.h), so that
  // what a writer holds of a key does not grow with the key.
  static constexpr std::size_t kMostKnown = 256;
  // The items of any key may have changed otherwise than through Add (one
  // was deleted, a subtree was, a write failed): they are learnt again.
  void Forget() { key_ = kNoKey; }

 private:
  KeyId first_new_key_ = 0;
  // Of the transaction's own keys (by id - first_new_key_): which have had
  // an item written, so that the engine knows of them.
  std::vector<bool> written_;
  KeyId key_ = kNoKey;  // whose items are known
  bool clear_secure_ = false;
  bool asked_ = false;  // too many to keep: each is asked for
  std::uint32_t asked_attributes_ = 0;
  // The known key's items, and an index of them by identifier: an import
  // asks once for each item it writes. In a flat index rather than a node
  // map, a bushy-tenth import took 9% fewer instructions (callgrind, 386M
  // against 351M, when the index came).
  std::vector<ItemAttributes> items_;
  FlatIndex by_identifier_;
};

}  // namespace mb

#endif  // MBPORT_STORE_WRITTEN_ITEMS_H_
