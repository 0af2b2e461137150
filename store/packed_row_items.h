// The item reads that every engine keeping a key's items packed in its row
// (store/packed_items.h) does the same way, over its own row fetching.
#ifndef MBPORT_STORE_PACKED_ROW_ITEMS_H_
#define MBPORT_STORE_PACKED_ROW_ITEMS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "metabase/status.h"
#include "store/packed_items.h"
#include "store/store_session.h"

namespace mb {

// A base of Engine, which befriends it and has:
//   writing_: in a write transaction;
//   open_.items, open_.entry: the writer's open key (PackedItemList) and
//     storage for one of its entries; OpenKey(key) makes key the open one;
//   read_: the snapshot's PackedRowCursor over the row ReadKeyRow(key) read;
//   CopyEntry(key, entry, inline_value, &item): the entry's item with its
//     value, a large one read from its row;
//   Damaged(key, why): the status of a key whose row is damaged.
template <typename Engine>
class PackedRowItems {
 protected:
  // The writer's ListItems: the open key's items from position after_row
  // on (rows count from 1), at most limit of them, and none more once
  // byte_budget of values is in.
  [[nodiscard]] HRESULT ListOpenItems(KeyId key, std::int64_t after_row,
                                      std::size_t limit,
                                      std::size_t byte_budget,
                                      std::vector<StoredItem>* out) {
    Engine& e = self();
    if (HRESULT s = e.OpenKey(key); s < 0) return s;
    std::size_t n = 0, bytes = 0;
    for (auto i = static_cast<std::size_t>(after_row);
         i < e.open_.items.size() && n < limit && bytes < byte_budget; ++i) {
      StoredItem& row = RowSlot(out, n++);
      row.row = static_cast<std::int64_t>(i) + 1;
      std::string_view value;
      e.open_.items.Get(i, &e.open_.entry, &value);
      if (HRESULT s = e.CopyEntry(key, e.open_.entry, value, &row.item);
          s < 0) {
        return s;
      }
      bytes += row.item.value.size();
    }
    out->resize(n);
    return S_OK;
  }

  // FindItem on a packed store.
  [[nodiscard]] HRESULT FindPackedItem(KeyId key, std::uint32_t identifier,
                                       StoredItem* item, bool* found) {
    Engine& e = self();
    *found = false;
    if (e.writing_) {
      if (HRESULT s = e.OpenKey(key); s < 0) return s;
      const std::size_t at = e.open_.items.Find(identifier);
      if (at == PackedItemList::kNotThere) return S_OK;
      item->row = static_cast<std::int64_t>(at) + 1;
      *found = true;
      std::string_view value;
      e.open_.items.Get(at, &e.open_.entry, &value);
      return e.CopyEntry(key, e.open_.entry, value, &item->item);
    }
    if (HRESULT s = e.ReadKeyRow(key); s < 0) return s;
    if (e.read_.Find(identifier)) {
      item->row = e.read_.next_row;
      *found = true;
      return e.CopyEntry(key, e.read_.entry, e.read_.reader.last_value(),
                         &item->item);
    }
    return Cut(key);
  }

  // ListItemAttributes on a packed store.
  [[nodiscard]] HRESULT ListPackedAttributes(KeyId key,
                                             std::vector<ItemAttributes>* out) {
    Engine& e = self();
    out->clear();
    if (e.writing_) {
      if (HRESULT s = e.OpenKey(key); s < 0) return s;
      e.open_.items.ListAttributes(out);
      return S_OK;
    }
    if (HRESULT s = e.ReadKeyRow(key); s < 0) return s;
    e.read_.ListAttributes(out);
    return Cut(key);
  }

  // After a reading of the snapshot's row: the status of its bytes.
  [[nodiscard]] HRESULT Cut(KeyId key) {
    Engine& e = self();
    return e.read_.reader.damaged() ? e.Damaged(key, "its items' bytes are cut")
                                    : S_OK;
  }

 private:
  Engine& self() { return static_cast<Engine&>(*this); }
};

}  // namespace mb

#endif  // MBPORT_STORE_PACKED_ROW_ITEMS_H_
