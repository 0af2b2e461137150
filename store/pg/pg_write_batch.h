// The rows a PostgreSQL write transaction writes, gathered and sent with
// COPY rather than one statement each: the rows of new keys, each with its
// packed items (store/packed_items.h) and counts, written once; changes of
// existing keys' rows (their items, a change of their number of children),
// which go to a temporary table and are applied by one statement; and large
// values, which have rows of their own. They are sent when they hold a
// megabyte, before anything reads what they change, and at the commit; so
// a writer holds the store's lock about as long for an import over an
// existing tree as for one into an empty store. Ids are given out here: the
// write lock keeps every other writer out meanwhile.
//
// A new key's row waits for its items: an import names a key's children
// before it gives their items. A flush because the batch is full leaves
// the rows of new keys without items yet, unless there are too many of
// them; only a flush of everything (before a read of rows, at the commit)
// writes those too.
#ifndef MBPORT_STORE_PG_PG_WRITE_BATCH_H_
#define MBPORT_STORE_PG_PG_WRITE_BATCH_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/pg/pg_connection.h"
#include "store/pg/pg_copy_rows.h"
#include "store/store_session.h"

namespace mb {

// A child's parent (8 bytes) and name bytes, as one hash key.
std::string PgChildName(KeyId parent, std::u16string_view name);

class PgWriteBatch {
 public:
  // A transaction whose first new key and large value get these ids.
  void Start(KeyId next_key, std::int64_t next_large);

  // Whether the batch can tell if parent has a child of that name: when it
  // made that child (*child set to it) or parent itself (which then has no
  // child but those it made: *child kNoKey).
  bool Knows(KeyId parent, std::u16string_view name, KeyId* child) const;
  // Whether parent is a key the batch made, so none of its children can be
  // in the database.
  bool Made(KeyId parent) const { return made_.count(parent) != 0; }

  // Adds a key, which the caller knows to be new, counting it as a child
  // of its parent; returns its id.
  KeyId AddKey(KeyId parent, std::u16string_view name);
  // Sets key's items, packed, n of them: in the new key's row that waits,
  // or as a change of an existing key's row.
  void SetItems(KeyId key, std::size_t n, std::string_view packed);
  // key's packed items when the batch holds them (a new key's row not
  // written yet, a change not sent yet), valid until the batch changes;
  // false when they are the database's.
  bool HeldItems(KeyId key, std::string_view* packed) const;
  // Whether the batch holds rows of key's that the database lacks.
  bool Pending(KeyId key) const {
    return new_keys_.count(key) != 0 || changes_.count(key) != 0;
  }

  // A large value of key's gets a row; returns its id.
  std::int64_t AddLargeValue(KeyId key, std::string_view value);
  // The row of a large value is deleted (at the next flush).
  void DropLargeValue(std::int64_t id) { dropped_large_.push_back(id); }
  // Whether the large value of that id may not be in the database yet.
  bool LargePending(std::int64_t id) const { return id >= sent_large_; }

  // Sends what is pending: with all false, a batch that is full sends
  // all but the new keys still without items, unless they are too many.
  [[nodiscard]] HRESULT Flush(PgConnection* conn, bool all = true);
  // Flush of what is ready, once enough is pending to be worth a round
  // trip.
  [[nodiscard]] HRESULT FlushIfFull(PgConnection* conn);

  // Forgets which keys it made (a subtree was deleted, or the transaction
  // ended); the caller has flushed what was pending first. Drop ends the
  // transaction's batch, what is pending too.
  void ForgetKeys();
  void Drop();

 private:
  // Pending rows are sent once they hold this much, bounding memory.
  static constexpr std::size_t kFlushBytes = 1 << 20;
  // New keys without items held back at most: a few MiB.
  static constexpr std::size_t kMaxWaitingKeys = 1 << 16;

  // A new key's row, not written yet.
  struct NewKey {
    KeyId parent;
    std::string name;  // UTF-16LE
    std::int64_t subkeys = 0;
    std::int64_t items = 0;
    std::string data;
    bool has_items = false;  // SetItems was called
  };
  // A change of an existing key's row.
  struct Change {
    std::int64_t more_subkeys = 0;
    bool has_items = false;
    std::int64_t items = 0;
    std::string data;
  };

  [[nodiscard]] HRESULT SendChanges(PgConnection* conn);

  KeyId next_key_ = 1;
  std::int64_t next_large_ = 1;
  std::int64_t sent_large_ = 1;       // large values below it are sent
  std::map<KeyId, NewKey> new_keys_;  // in creation order
  std::unordered_map<KeyId, Change> changes_;
  CopyRows large_rows_;
  std::vector<std::int64_t> dropped_large_;
  std::size_t held_bytes_ = 0;  // of new keys' and changes' data
  std::unordered_set<KeyId> made_;
  std::unordered_map<std::string, KeyId> made_children_;  // by PgChildName
};

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_WRITE_BATCH_H_
