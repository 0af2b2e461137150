// The rows of a metabase store as the Admin Base Object, the packed-row
// core and the engines pass them to one another.
//
// Keys are rows identified by a KeyId that grows with creation order, so
// ordering by it is creation order. The root key is kRootKey; in the
// packed layout it has a row of its own, with no name and kNoKey as its
// parent, which holds its items and counts.
#ifndef MBPORT_STORE_STORE_ROWS_H_
#define MBPORT_STORE_STORE_ROWS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metabase/item.h"

namespace mb {

using KeyId = std::int64_t;
inline constexpr KeyId kRootKey = 0;
inline constexpr KeyId kNoKey = -1;

struct ChildKey {
  KeyId id;
  std::u16string name;
};

// An item and its place in its key's enumeration: positions grow with
// creation order, and an in-place replacement keeps its item's.
struct StoredItem {
  std::int64_t row = 0;  // set when read
  Item item;
  // item.value is sealed (item_sealer.h), as the store keeps a secure
  // item's value; else it is the value as given.
  bool sealed = false;
};

// What a key's row says it holds, for telling a whole enumeration from one
// that damage cut short.
struct KeyCounts {
  std::uint64_t subkeys = 0;
  std::uint64_t items = 0;
};

// What the store's rules look at before it writes an item.
struct ItemAttributes {
  std::uint32_t identifier;
  std::uint32_t attributes;
  bool sealed = false;  // its value is kept sealed
};

// One revision of the store's history, as kept: what it changed is the
// Admin Base Object's encoding (change_set.h), opaque below it.
struct RevisionRecord {
  std::uint64_t revision = 0;
  std::string changes;
  // Drawn at random when the revision was recorded, so that a revision
  // number given again (a failover that lost the commit that had it, a
  // store restored from a backup) is told from the one it was; 0 for a
  // revision recorded before layout 4, which cannot be told.
  std::uint64_t identity = 0;
};

// What a scan of every row calls for each key row and each item. The name
// is valid for the call only. A visitor must not call the session that
// scans.
using KeyRowVisitor =
    std::function<void(KeyId id, KeyId parent, std::u16string_view name)>;
using ItemRowVisitor = std::function<void(KeyId key, std::uint32_t identifier)>;

// The element of *rows at n, made when rows is not that long yet: list
// results reuse the storage of the rows they replace.
template <typename Row>
Row& RowSlot(std::vector<Row>* rows, std::size_t n) {
  if (n == rows->size()) rows->emplace_back();
  return (*rows)[n];
}

// Makes (*marks)[at] exist. Marks of the keys a transaction made are set
// one id after the other, so the vector grows by half at least, not by
// one bit each time.
inline void GrowMarks(std::vector<bool>* marks, std::size_t at) {
  if (at >= marks->size()) {
    marks->resize(std::max(at + 1, marks->size() + marks->size() / 2));
  }
}

}  // namespace mb

#endif  // MBPORT_STORE_STORE_ROWS_H_
