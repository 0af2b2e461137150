// The rows a PostgreSQL write transaction writes, gathered and sent with
// COPY rather than one statement each: new keys and new items, which cannot
// clash with rows in the database, and replacements of items, which go to a
// temporary table and are applied by one statement. They are sent when they
// hold a megabyte, before anything reads what they change, and at the
// commit; so a writer holds the store's lock about as long for an import
// over an existing tree as for one into an empty store. Ids are given out
// here: the write lock keeps every other writer out meanwhile.
#ifndef MBPORT_STORE_PG_PG_WRITE_BATCH_H_
#define MBPORT_STORE_PG_PG_WRITE_BATCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "metabase/item.h"
#include "store/pg/pg_connection.h"
#include "store/pg/pg_copy_rows.h"
#include "store/store_session.h"

namespace mb {

// A child's parent (8 bytes) and name bytes, as one hash key.
std::string PgChildName(KeyId parent, std::u16string_view name);

class PgWriteBatch {
 public:
  // A transaction whose first new key and item get these ids.
  void Start(KeyId next_key, std::int64_t next_item);

  // Whether the batch can tell if parent has a child of that name: when it
  // made that child (*child set to it) or parent itself (which then has no
  // child but those it made: *child kNoKey).
  bool Knows(KeyId parent, std::u16string_view name, KeyId* child) const;
  // Whether parent is a key the batch made, so none of its children can be
  // in the database.
  bool Made(KeyId parent) const { return made_.count(parent) != 0; }

  // Adds a key or an item, which the caller knows to be new; returns the
  // key's id.
  KeyId AddKey(KeyId parent, std::u16string_view name);
  void AddItem(KeyId key, const Item& item);
  // Replaces key's item of the same identifier, which exists (or is pending
  // here); a later replacement of the same item wins.
  void ReplaceItem(KeyId key, const Item& item);
  // Whether rows of key's items are pending: a read of them must flush.
  bool Pending(KeyId key) const { return pending_items_.count(key) != 0; }
  // The id the next new item gets: replacements keep theirs.
  std::int64_t next_item() const { return next_item_; }

  // Sends what is pending, keys first.
  [[nodiscard]] HRESULT Flush(PgConnection* conn);
  // Flush, once enough is pending to be worth a round trip.
  [[nodiscard]] HRESULT FlushIfFull(PgConnection* conn);

  // Forgets which keys it made (a subtree was deleted, or the transaction
  // ended); with the transaction's end, drops what is pending too.
  void ForgetKeys();
  void Drop();

 private:
  // Pending rows are sent once they hold this much, bounding memory.
  static constexpr std::size_t kFlushBytes = 1 << 20;

  KeyId next_key_ = 1;
  std::int64_t next_item_ = 1;
  std::int64_t next_replacement_ = 1;  // orders replacements of one item
  CopyRows key_rows_, item_rows_, replace_rows_;
  std::unordered_set<KeyId> pending_items_;  // keys with pending item rows
  std::unordered_set<KeyId> made_;
  std::unordered_map<std::string, KeyId> made_children_;  // by PgChildName
};

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_WRITE_BATCH_H_
