/*
 * Buffers one transaction's writes and sends them in an order that lets later statements find the
 * rows earlier ones made. Start sets the first large value id, the adding methods fill the
 * buffers, and Flush sends large values, then keys, chunks and index rows. Repeated changes of one
 * row are merged in maps before they are sent. held_bytes_ follows the data in those maps, so
 * whatever replaces or sends an entry must adjust it.
 */
#include "store/pg/pg_write_batch.h"

#include <algorithm>

#include "metabase/status.h"

namespace mb {

void PgWriteBatch::Start(std::int64_t next_large) {
  Drop();
  next_large_ = next_large;
  // Equal counters mean no large value is pending. Starting at 5, the first AddLargeValue returns
  // 5 and LargePending(5) holds until a flush moves sent_large_ to 6.
  sent_large_ = next_large;
}

void PgWriteBatch::AddKey(const NewKeyRow& row) {
  // The field count and the order of the calls below must match the column list of the COPY in
  // Flush.
  key_rows_.Row(6);
  key_rows_.Int(row.id);
  key_rows_.Int(row.parent);
  key_rows_.Bytes(row.name);
  key_rows_.Int(row.subkeys);
  key_rows_.Int(row.items);
  key_rows_.Bytes(row.data);
  new_keys_.insert(row.id);
}

// Child counts add up, while items and data are replaced by the latest given: +1 with 4 items,
// then +2 with 6 items, leaves +3 and 6. What a change does not set keeps its pending value.
void PgWriteBatch::Change(const KeyRowChange& change) {
  PendingChange& pending = changes_[change.id];
  pending.more_subkeys += change.more_subkeys;
  if (change.sets_items) {
    pending.has_items = true;
    pending.items = change.items;
  }
  if (change.sets_data) {
    // The replaced data is counted off first: 100 bytes followed by 40 for the same key add 40 in
    // all, not 140.
    held_bytes_ -= pending.data.size();
    pending.has_data = true;
    pending.data.assign(change.data);
    held_bytes_ += pending.data.size();
  }
}

void PgWriteBatch::AddChunk(const ChunkWrite& chunk) {
  chunk_rows_.Row(4);
  chunk_rows_.Int(chunk.id);
  chunk_rows_.Int(chunk.key);
  chunk_rows_.Int(chunk.items);
  chunk_rows_.Bytes(chunk.data);
  new_chunks_.insert(chunk.id);
}

void PgWriteBatch::ChangeChunk(const ChunkWrite& chunk) {
  ChunkChange& change = chunk_changes_[chunk.id];
  held_bytes_ -= change.data.size();
  // The key is kept because the UPDATE matches on it as well as on the id.
  change.key = chunk.key;
  change.items = chunk.items;
  change.data.assign(chunk.data);
  held_bytes_ += change.data.size();
}

void PgWriteBatch::SetIndexRow(KeyId key, std::int64_t bucket,
                               const std::string* data) {
  IndexChange& change = index_rows_[{key, bucket}];
  held_bytes_ -= change.data.size();
  // A deletion stays in the map as an entry, so IndexPending can report it and the flush can send
  // it.
  change.deleted = data == nullptr;
  if (data != nullptr) {
    change.data = *data;
  } else {
    change.data.clear();
  }
  held_bytes_ += change.data.size();
}

// The pointer given out leads into the map. It holds until that entry is set again or the batch is
// flushed or dropped; adding other entries does not move it.
bool PgWriteBatch::IndexPending(KeyId key, std::int64_t bucket,
                                const std::string** data) const {
  auto it = index_rows_.find({key, bucket});
  if (it == index_rows_.end()) return false;
  *data = it->second.deleted ? nullptr : &it->second.data;
  return true;
}

// The id can be stored in other rows at once, before the value's own row is sent.
std::int64_t PgWriteBatch::AddLargeValue(KeyId key, std::string_view value) {
  const std::int64_t id = next_large_++;
  large_rows_.Row(3);
  large_rows_.Int(id);
  large_rows_.Int(key);
  large_rows_.Bytes(value);
  return id;
}

// New large values go before the deletions, so a value both added and dropped in this batch is
// there for the DELETE to find. New keys go before changes, so a change of a key added in the same
// batch meets its row.
HRESULT PgWriteBatch::Flush(PgConnection* conn) {
  if (!large_rows_.empty()) {
    if (HRESULT s =
            conn->Copy("COPY mbport_large_values(id, key, value) FROM STDIN "
                       "(FORMAT binary)",
                       large_rows_.Take());
        s < 0) {
      return s;
    }
  }
  sent_large_ = next_large_;
  if (!dropped_large_.empty()) {
    static const PgStatement drop{
        "drop_large_values",
        "DELETE FROM mbport_large_values v USING unnest($1::text::bigint[], "
        "$2::text::bigint[]) AS d(id, key) WHERE v.id = d.id AND "
        "v.key = d.key RETURNING v.id",
        2};
    PgResult r;
    if (HRESULT s = conn->Run(drop,
                              PgParams()
                                  .Bytes(PgIntArray(dropped_large_))
                                  .Bytes(PgIntArray(dropped_of_)),
                              &r);
        s < 0) {
      return s;
    }
    // Fewer rows than ids is not yet damage: an id dropped twice is deleted and returned once. So
    // each id is looked for, and the first one not deleted is reported.
    if (static_cast<std::size_t>(Pq().ntuples(r.get())) !=
        dropped_large_.size()) {
      std::vector<std::int64_t> deleted;
      for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
        deleted.push_back(GetInt8(Pq().getvalue(r.get(), i, 0)));
      }
      for (std::size_t i = 0; i < dropped_large_.size(); ++i) {
        if (std::find(deleted.begin(), deleted.end(), dropped_large_[i]) !=
            deleted.end()) {
          continue;
        }
        conn->SetReason(NotKeysLargeValue(dropped_of_[i], dropped_large_[i]));
        return StatusFromError(ERROR_FILE_CORRUPT);
      }
    }
    dropped_large_.clear();
    dropped_of_.clear();
  }
  if (!key_rows_.empty()) {
    if (HRESULT s = conn->Copy(
            "COPY mbport_keys(id, parent, name, subkeys, items, data) FROM "
            "STDIN (FORMAT binary)",
            key_rows_.Take());
        s < 0) {
      return s;
    }
    new_keys_.clear();
  }
  if (HRESULT s = SendChanges(conn); s < 0) return s;
  if (HRESULT s = SendChunks(conn); s < 0) return s;
  return SendIndexRows(conn);
}

// Sends one row a key, with NULL for items or data that were not set, which coalesce turns into
// the stored value. A key with 5 children and 10 items, changed by +2 and NULL, ends with 7 and
// 10.
HRESULT PgWriteBatch::SendChanges(PgConnection* conn) {
  if (changes_.empty()) return S_OK;
  CopyRows rows;
  for (const auto& [id, change] : changes_) {
    rows.Row(4);
    rows.Int(id);
    rows.Int(change.more_subkeys);
    if (change.has_items) {
      rows.Int(change.items);
    } else {
      rows.Null();
    }
    if (change.has_data) {
      held_bytes_ -= change.data.size();
      rows.Bytes(change.data);
    } else {
      rows.Null();
    }
  }
  // Emptied before the statements run, so a flush that fails from here on cannot be repeated from
  // the batch.
  changes_.clear();
  // Emptied at every commit or rollback, and by each flush.
  if (conn->FirstTime("key changes table")) {
    if (HRESULT s = conn->Exec(
            "CREATE TEMPORARY TABLE mbport_key_changes(id bigint, "
            "more_subkeys bigint, items bigint, data bytea) ON COMMIT "
            "DELETE ROWS");
        s < 0) {
      return s;
    }
  }
  if (HRESULT s = conn->Copy(
          "COPY mbport_key_changes FROM STDIN (FORMAT binary)", rows.Take());
      s < 0) {
    return s;
  }
  // Each key once: the batch holds one change a key.
  if (HRESULT s = conn->Exec(
          "UPDATE mbport_keys k SET subkeys = k.subkeys + c.more_subkeys, "
          "items = coalesce(c.items, k.items), data = coalesce(c.data, "
          "k.data) FROM mbport_key_changes c WHERE k.id = c.id");
      s < 0) {
    return s;
  }
  // Without this, a second flush in the same transaction would add the same more_subkeys again.
  return conn->Exec("TRUNCATE mbport_key_changes");
}

// Changes, then deletions: a chunk is read before it is changed or
// deleted, so a new one is sent by then.
HRESULT PgWriteBatch::SendChunks(PgConnection* conn) {
  if (!chunk_rows_.empty()) {
    if (HRESULT s =
            conn->Copy("COPY mbport_chunks(id, key, items, data) FROM STDIN "
                       "(FORMAT binary)",
                       chunk_rows_.Take());
        s < 0) {
      return s;
    }
    new_chunks_.clear();
  }
  // A chunk a statement was to change or delete and did not (r returned
  // the ids it did) is damage.
  auto all_there = [&](const PgResult& r, const std::vector<std::int64_t>& ids,
                       const std::vector<KeyId>& keys) -> HRESULT {
    // Each id asked for should come back once, so equal counts settle it without comparing ids.
    if (static_cast<std::size_t>(Pq().ntuples(r.get())) == ids.size()) {
      return S_OK;
    }
    std::unordered_set<std::int64_t> done;
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      done.insert(GetInt8(Pq().getvalue(r.get(), i, 0)));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (done.count(ids[i]) != 0) continue;
      conn->SetReason(NotKeysChunk(keys[i], ids[i]));
      break;
    }
    return StatusFromError(ERROR_FILE_CORRUPT);
  };
  if (!chunk_changes_.empty()) {
    CopyRows rows;
    // ids and keys run in parallel, so that a missing chunk can be reported with its key.
    std::vector<std::int64_t> ids;
    std::vector<KeyId> keys;
    for (const auto& [id, change] : chunk_changes_) {
      rows.Row(4);
      rows.Int(id);
      rows.Int(change.key);
      rows.Int(change.items);
      rows.Bytes(change.data);
      held_bytes_ -= change.data.size();
      ids.push_back(id);
      keys.push_back(change.key);
    }
    chunk_changes_.clear();
    if (conn->FirstTime("chunk changes table")) {
      if (HRESULT s = conn->Exec(
              "CREATE TEMPORARY TABLE mbport_chunk_changes(id bigint, key "
              "bigint, items bigint, data bytea) ON COMMIT DELETE ROWS");
          s < 0) {
        return s;
      }
    }
    if (HRESULT s =
            conn->Copy("COPY mbport_chunk_changes FROM STDIN (FORMAT binary)",
                       rows.Take());
        s < 0) {
      return s;
    }
    PgResult r;
    if (HRESULT s = conn->Exec(
            "UPDATE mbport_chunks k SET items = c.items, data = c.data FROM "
            "mbport_chunk_changes c WHERE k.id = c.id AND k.key = c.key "
            "RETURNING k.id",
            &r);
        s < 0) {
      return s;
    }
    if (HRESULT s = all_there(r, ids, keys); s < 0) return s;
    if (HRESULT s = conn->Exec("TRUNCATE mbport_chunk_changes"); s < 0) {
      return s;
    }
  }
  // A chunk changed and then dropped in one batch is still there for the UPDATE above; deleting
  // first would make that change look like damage.
  if (!dropped_chunks_.empty()) {
    static const PgStatement drop{
        "drop_chunks",
        "DELETE FROM mbport_chunks k USING unnest($1::text::bigint[], "
        "$2::text::bigint[]) AS d(id, key) WHERE k.id = d.id AND "
        "k.key = d.key RETURNING k.id",
        2};
    PgResult r;
    if (HRESULT s = conn->Run(drop,
                              PgParams()
                                  .Bytes(PgIntArray(dropped_chunks_))
                                  .Bytes(PgIntArray(dropped_chunks_of_)),
                              &r);
        s < 0) {
      return s;
    }
    if (HRESULT s = all_there(r, dropped_chunks_, dropped_chunks_of_); s < 0) {
      return s;
    }
    dropped_chunks_.clear();
    dropped_chunks_of_.clear();
  }
  return S_OK;
}

// The map holds one entry for a key and bucket, so the rows written and the rows deleted never
// overlap and either could go first. It also keeps a pair from coming twice in the INSERT, which
// ON CONFLICT DO UPDATE refuses.
HRESULT PgWriteBatch::SendIndexRows(PgConnection* conn) {
  if (index_rows_.empty()) return S_OK;
  CopyRows rows;
  std::vector<std::int64_t> gone_keys, gone_buckets;
  for (const auto& [at, change] : index_rows_) {
    if (change.deleted) {
      gone_keys.push_back(at.first);
      gone_buckets.push_back(at.second);
      continue;
    }
    rows.Row(3);
    rows.Int(at.first);
    rows.Int(at.second);
    rows.Bytes(change.data);
    held_bytes_ -= change.data.size();
  }
  index_rows_.clear();
  if (!rows.empty()) {
    if (conn->FirstTime("index rows table")) {
      if (HRESULT s = conn->Exec(
              "CREATE TEMPORARY TABLE mbport_index_rows(key bigint, bucket "
              "bigint, data bytea) ON COMMIT DELETE ROWS");
          s < 0) {
        return s;
      }
    }
    if (HRESULT s = conn->Copy(
            "COPY mbport_index_rows FROM STDIN (FORMAT binary)", rows.Take());
        s < 0) {
      return s;
    }
    if (HRESULT s = conn->Exec(
            "INSERT INTO mbport_item_index SELECT key, bucket, data FROM "
            "mbport_index_rows ON CONFLICT (key, bucket) DO UPDATE SET "
            "data = excluded.data");
        s < 0) {
      return s;
    }
    // Rows left here would be written again by the next flush, over newer data or after their
    // deletion.
    if (HRESULT s = conn->Exec("TRUNCATE mbport_index_rows"); s < 0) return s;
  }
  // The number of rows deleted is not checked, unlike for chunks: a row set and deleted between
  // two flushes was not sent at all.
  if (!gone_keys.empty()) {
    static const PgStatement drop{
        "drop_index_rows",
        "DELETE FROM mbport_item_index i USING unnest($1::text::bigint[], "
        "$2::text::bigint[]) AS d(key, bucket) WHERE i.key = d.key AND "
        "i.bucket = d.bucket",
        2};
    PgResult r;
    if (HRESULT s = conn->Run(drop,
                              PgParams()
                                  .Bytes(PgIntArray(gone_keys))
                                  .Bytes(PgIntArray(gone_buckets)),
                              &r);
        s < 0) {
      return s;
    }
  }
  return S_OK;
}

// Only buffered rows and data count towards the limit; ids to delete and changes of child counts
// alone add nothing. At exactly 1048576 bytes the batch is sent.
HRESULT PgWriteBatch::FlushIfFull(PgConnection* conn) {
  return held_bytes_ + key_rows_.bytes() + large_rows_.bytes() +
                     chunk_rows_.bytes() <
                 kFlushBytes
             ? S_OK
             : Flush(conn);
}

void PgWriteBatch::Drop() {
  key_rows_.Clear();
  new_keys_.clear();
  changes_.clear();
  large_rows_.Clear();
  dropped_large_.clear();
  dropped_of_.clear();
  chunk_rows_.Clear();
  new_chunks_.clear();
  chunk_changes_.clear();
  dropped_chunks_.clear();
  dropped_chunks_of_.clear();
  index_rows_.clear();
  held_bytes_ = 0;
  // next_large_ stays as it is, so ids given out for dropped values are not given again until
  // Start sets a new one.
  sent_large_ = next_large_;
}

}  // namespace mb
