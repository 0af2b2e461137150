// The SQLite engine's writes: key rows and large values, and the delete of
// a subtree's rows.
#include "metabase/status.h"
#include "store/sqlite/sqlite_engine.h"

namespace mb {

// The values bind to ?1 through ?6 in argument order, so the order here must match the column
// list. The counts and packed items are stored as given, and nothing here adds the new key to its
// parent's subkeys; that takes an UpdateKeyRow on the parent.
HRESULT SqliteEngine::InsertKeyRow(const NewKeyRow& row) {
  return Run(&insert_key_,
             "INSERT INTO keys(id, parent, name, subkeys, items, data) "
             "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
             row.id, row.parent, row.name, row.subkeys, row.items, row.data);
}

// Picks the narrowest of three updates. subkeys is changed by a difference while items and data
// are replaced: a row with subkeys 5 and more_subkeys 2 ends at 7, whatever else is set. An id
// that matches no row changes nothing and is not reported.
HRESULT SqliteEngine::UpdateKeyRow(const KeyRowChange& change) {
  if (change.sets_data) {
    return Run(&update_items_,
               "UPDATE keys SET items=?2, data=?3, subkeys=subkeys+?4 "
               "WHERE id=?1",
               change.id, change.items, change.data, change.more_subkeys);
  }
  // Reached only when the packed data stays as it is, so the count is written without rewriting
  // the data column.
  if (change.sets_items) {
    return Run(&update_count_,
               "UPDATE keys SET items=?2, subkeys=subkeys+?3 WHERE id=?1",
               change.id, change.items, change.more_subkeys);
  }
  return Run(&update_subkeys_, "UPDATE keys SET subkeys=subkeys+?2 WHERE id=?1",
             change.id, change.more_subkeys);
}

// The subtree's keys, found by their parent links from key (with ?2 != 0
// from its children only), one level at a time and never deeper than ?3
// levels, and never the root's row: a damaged parent link can make a
// cycle, which this cannot follow for ever.
#define MB_SUBTREE                                                    \
  "WITH RECURSIVE sub(id, level) AS ("                                \
  "SELECT ?1, 0 WHERE ?2 = 0 UNION ALL "                              \
  "SELECT id, 1 FROM keys WHERE parent = ?1 AND ?2 != 0 AND id != 0 " \
  "UNION ALL SELECT keys.id, sub.level + 1 FROM keys JOIN sub ON "    \
  "keys.parent = sub.id WHERE sub.level < ?3 AND keys.id != 0) "

// Each statement works out the subtree afresh from the rows in keys. With key 5, its child 8 and
// grandchild 9, keep_key false takes 5, 8 and 9, and keep_key true takes 8 and 9. Key 5 is level
// 0, so max_levels must be at least 2 to reach 9.
HRESULT SqliteEngine::DeleteSubtreeRows(KeyId key, bool keep_key,
                                        std::size_t max_levels) {
  const int keep = keep_key ? 1 : 0;
  if (HRESULT s = Run(&delete_large_,
                      MB_SUBTREE "DELETE FROM large_values WHERE key IN "
                                 "(SELECT id FROM sub)",
                      key, keep, max_levels);
      s < 0) {
    return s;
  }
  // SQLite cannot prepare a statement that names a table the database lacks, so chunks and
  // item_index are named only from schema version 5 on.
  if (version_ >= 5) {
    if (HRESULT s = Run(&delete_chunks_,
                        MB_SUBTREE "DELETE FROM chunks WHERE key IN "
                                   "(SELECT id FROM sub)",
                        key, keep, max_levels);
        s < 0) {
      return s;
    }
    if (HRESULT s = Run(&delete_index_,
                        MB_SUBTREE "DELETE FROM item_index WHERE key IN "
                                   "(SELECT id FROM sub)",
                        key, keep, max_levels);
        s < 0) {
      return s;
    }
  }
  // The key rows go last: the deletes above find descendants through their parent links, and
  // without those rows they would miss what the descendants own.
  return Run(&delete_keys_,
             MB_SUBTREE "DELETE FROM keys WHERE id IN (SELECT id FROM sub)",
             key, keep, max_levels);
}

#undef MB_SUBTREE

// The id handed back is the connection's last inserted rowid, so it must be read before any other
// insert on db_. On failure *id is left alone.
HRESULT SqliteEngine::InsertLargeValue(KeyId key, std::string_view value,
                                       std::int64_t* id) {
  if (HRESULT s = Run(&insert_large_,
                      "INSERT INTO large_values(key, value) VALUES(?1, ?2)",
                      key, value);
      s < 0) {
    return s;
  }
  *id = sqlite3_last_insert_rowid(db_.get());
  return S_OK;
}

// Matching on key as well as id keeps a wrong reference from removing another key's value: if
// value 12 belongs to key 7, a call with key 9 deletes nothing and returns ERROR_FILE_CORRUPT.
HRESULT SqliteEngine::DeleteLargeValue(std::int64_t id, KeyId key) {
  if (HRESULT s =
          Run(&delete_large_value_,
              "DELETE FROM large_values WHERE id=?1 AND key=?2", id, key);
      s < 0) {
    return s;
  }
  // A DELETE that matches no row still succeeds in SQLite, so only the change count tells; it must
  // be read before another statement changes rows.
  if (sqlite3_changes(db_.get()) == 1) return S_OK;
  SetSqliteReason(path_, NotKeysLargeValue(key, id));
  return StatusFromError(ERROR_FILE_CORRUPT);
}

// Clears what the key keeps outside its own row, which stays with its items and data unchanged.
// Finding no rows is no error here, and a failure returns with the earlier deletes already made.
HRESULT SqliteEngine::DeleteItemRows(KeyId key) {
  if (HRESULT s =
          Run(&delete_key_large_, "DELETE FROM large_values WHERE key=?1", key);
      s < 0) {
    return s;
  }
  if (HRESULT s =
          Run(&delete_key_chunks_, "DELETE FROM chunks WHERE key=?1", key);
      s < 0) {
    return s;
  }
  return DeleteIndexRows(key);
}

// Call it directly after the chunk statement, since the count it reads is that of the connection's
// latest change.
HRESULT SqliteEngine::OneChunkChanged(KeyId key, std::int64_t id) {
  if (sqlite3_changes(db_.get()) == 1) return S_OK;
  SetSqliteReason(path_, NotKeysChunk(key, id));
  return StatusFromError(ERROR_FILE_CORRUPT);
}

HRESULT SqliteEngine::InsertChunk(const ChunkWrite& chunk) {
  return Run(&insert_chunk_,
             "INSERT INTO chunks(id, key, items, data) VALUES(?1, ?2, ?3, ?4)",
             chunk.id, chunk.key, chunk.items, chunk.data);
}

// SQLite counts a matched row as changed even when the new values equal the old, so rewriting a
// chunk with the same content still passes the check.
HRESULT SqliteEngine::UpdateChunk(const ChunkWrite& chunk) {
  if (HRESULT s = Run(&update_chunk_,
                      "UPDATE chunks SET items=?3, data=?4 WHERE id=?1 AND "
                      "key=?2",
                      chunk.id, chunk.key, chunk.items, chunk.data);
      s < 0) {
    return s;
  }
  return OneChunkChanged(chunk.key, chunk.id);
}

HRESULT SqliteEngine::DeleteChunk(std::int64_t id, KeyId key) {
  if (HRESULT s = Run(&delete_chunk_,
                      "DELETE FROM chunks WHERE id=?1 AND key=?2", id, key);
      s < 0) {
    return s;
  }
  return OneChunkChanged(key, id);
}

// Inserts the bucket's row or replaces its data whole, so the caller need not know whether the row
// exists. ON CONFLICT relies on (key, bucket) being unique in item_index.
HRESULT SqliteEngine::WriteIndexRow(KeyId key, std::int64_t bucket,
                                    std::string_view data) {
  return Run(&write_index_,
             "INSERT INTO item_index(key, bucket, data) VALUES(?1, ?2, ?3) "
             "ON CONFLICT(key, bucket) DO UPDATE SET data=excluded.data",
             key, bucket, data);
}

// Unlike DeleteChunk, a row that is not there passes as success.
HRESULT SqliteEngine::DeleteIndexRow(KeyId key, std::int64_t bucket) {
  return Run(&delete_index_row_,
             "DELETE FROM item_index WHERE key=?1 AND bucket=?2", key, bucket);
}

HRESULT SqliteEngine::DeleteIndexRows(KeyId key) {
  return Run(&delete_key_index_, "DELETE FROM item_index WHERE key=?1", key);
}

}  // namespace mb
