// The rows a PostgreSQL write transaction writes, gathered and sent with
// COPY rather than one statement each: the rows of new keys; changes of
// existing keys' rows (their items, a change of their number of children),
// one a key, which go to a temporary table and are applied by one
// statement; large values, which have rows of their own; and chunk and
// index rows (item_chunks.h), new ones by COPY, changed ones through a
// temporary table, each applied by one statement. They are sent
// once they hold a megabyte, before anything reads what they change, and
// at the commit; so a writer holds the store's lock about as long for an
// import over an existing tree as for one into an empty store. Large
// values' ids are given out here: the write lock keeps every other writer
// out meanwhile.
#ifndef MBPORT_STORE_PG_PG_WRITE_BATCH_H_
#define MBPORT_STORE_PG_PG_WRITE_BATCH_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/pg/pg_connection.h"
#include "store/pg/pg_copy_rows.h"
#include "store/row_engine.h"

namespace mb {

class PgWriteBatch {
 public:
  // A transaction whose first new large value gets that id.
  void Start(std::int64_t next_large);

  // A new key's row, sent as it is.
  void AddKey(const NewKeyRow& row);
  // A change of an existing key's row, merged with the one pending.
  void Change(const KeyRowChange& change);
  // Whether the batch holds a new row or a change of key's not sent yet.
  bool Pending(KeyId key) const {
    return new_keys_.count(key) != 0 || changes_.count(key) != 0;
  }

  // A large value of key's gets a row; returns its id.
  std::int64_t AddLargeValue(KeyId key, std::string_view value);
  // Key's large value of that id is deleted at the next flush, which is
  // damage when it is not there (or another key's).
  void DropLargeValue(std::int64_t id, KeyId key) {
    dropped_large_.push_back(id);
    dropped_of_.push_back(key);
  }
  // Whether the large value of that id may not be in the database yet.
  bool LargePending(std::int64_t id) const { return id >= sent_large_; }

  // A new chunk row; a change of one sent; one deleted at the next flush,
  // which is damage when it is not there (or another key's), as a change
  // of one is.
  void AddChunk(const ChunkWrite& chunk);
  void ChangeChunk(const ChunkWrite& chunk);
  void DropChunk(std::int64_t id, KeyId key) {
    dropped_chunks_.push_back(id);
    dropped_chunks_of_.push_back(key);
  }
  // Whether a new chunk row of that id or a change of it is not sent yet.
  bool ChunkPending(std::int64_t id) const {
    return new_chunks_.count(id) != 0 || chunk_changes_.count(id) != 0;
  }
  // key's index row of that bucket written, or deleted with a null data;
  // the last of them is what is sent.
  void SetIndexRow(KeyId key, std::int64_t bucket, const std::string* data);
  // The index row pending for key's bucket: false when none is; else
  // *data is null for one deleted.
  bool IndexPending(KeyId key, std::int64_t bucket,
                    const std::string** data) const;

  // Sends everything pending.
  [[nodiscard]] HRESULT Flush(PgConnection* conn);
  // Flush, once enough is pending to be worth a round trip.
  [[nodiscard]] HRESULT FlushIfFull(PgConnection* conn);
  // Ends the transaction's batch, what is pending too.
  void Drop();

 private:
  // Pending rows are sent once they hold this much, bounding memory.
  static constexpr std::size_t kFlushBytes = 1 << 20;

  struct PendingChange {
    std::int64_t more_subkeys = 0;
    bool has_items = false;
    std::int64_t items = 0;
    bool has_data = false;
    std::string data;
  };

  [[nodiscard]] HRESULT SendChanges(PgConnection* conn);
  [[nodiscard]] HRESULT SendChunks(PgConnection* conn);
  [[nodiscard]] HRESULT SendIndexRows(PgConnection* conn);

  std::int64_t next_large_ = 1;
  std::int64_t sent_large_ = 1;  // large values below it are sent
  CopyRows key_rows_;
  std::unordered_set<KeyId> new_keys_;  // in key_rows_
  std::unordered_map<KeyId, PendingChange> changes_;
  CopyRows large_rows_;
  std::vector<std::int64_t> dropped_large_;
  std::vector<KeyId> dropped_of_;  // the key of each
  CopyRows chunk_rows_;
  std::unordered_set<std::int64_t> new_chunks_;  // in chunk_rows_
  struct ChunkChange {
    KeyId key;
    std::int64_t items;
    std::string data;
  };
  std::unordered_map<std::int64_t, ChunkChange> chunk_changes_;
  std::vector<std::int64_t> dropped_chunks_;
  std::vector<KeyId> dropped_chunks_of_;
  struct IndexChange {
    bool deleted;
    std::string data;
  };
  std::map<std::pair<KeyId, std::int64_t>, IndexChange> index_rows_;
  std::size_t held_bytes_ = 0;  // of changes' data, chunks' and index rows'
};

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_WRITE_BATCH_H_
