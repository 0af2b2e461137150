#include "store/pg/pg_write_batch.h"

#include <algorithm>

#include "metabase/status.h"

namespace mb {

void PgWriteBatch::Start(std::int64_t next_large) {
  Drop();
  next_large_ = next_large;
  sent_large_ = next_large;
}

void PgWriteBatch::AddKey(const NewKeyRow& row) {
  key_rows_.Row(6);
  key_rows_.Int(row.id);
  key_rows_.Int(row.parent);
  key_rows_.Bytes(row.name);
  key_rows_.Int(row.subkeys);
  key_rows_.Int(row.items);
  key_rows_.Bytes(row.data);
  new_keys_.insert(row.id);
}

void PgWriteBatch::Change(const KeyRowChange& change) {
  PendingChange& pending = changes_[change.id];
  pending.more_subkeys += change.more_subkeys;
  if (change.sets_items) {
    held_bytes_ -= pending.data.size();
    pending.has_items = true;
    pending.items = change.items;
    pending.data.assign(change.data);
    held_bytes_ += pending.data.size();
  }
}

std::int64_t PgWriteBatch::AddLargeValue(KeyId key, std::string_view value) {
  const std::int64_t id = next_large_++;
  large_rows_.Row(3);
  large_rows_.Int(id);
  large_rows_.Int(key);
  large_rows_.Bytes(value);
  return id;
}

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
    auto array = [](const std::vector<std::int64_t>& values) {
      std::string text = "{";
      for (std::int64_t v : values) {
        if (text.size() > 1) text += ',';
        text += std::to_string(v);
      }
      return text + '}';
    };
    static const PgStatement drop{
        "drop_large_values",
        "DELETE FROM mbport_large_values v USING unnest($1::text::bigint[], "
        "$2::text::bigint[]) AS d(id, key) WHERE v.id = d.id AND "
        "v.key = d.key RETURNING v.id",
        2};
    PgResult r;
    if (HRESULT s = conn->Run(
            drop,
            PgParams().Bytes(array(dropped_large_)).Bytes(array(dropped_of_)),
            &r);
        s < 0) {
      return s;
    }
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
  return SendChanges(conn);
}

HRESULT PgWriteBatch::SendChanges(PgConnection* conn) {
  if (changes_.empty()) return S_OK;
  CopyRows rows;
  for (const auto& [id, change] : changes_) {
    rows.Row(4);
    rows.Int(id);
    rows.Int(change.more_subkeys);
    if (change.has_items) {
      rows.Int(change.items);
      rows.Bytes(change.data);
    } else {
      rows.Null();
      rows.Null();
    }
  }
  changes_.clear();
  held_bytes_ = 0;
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
  return conn->Exec("TRUNCATE mbport_key_changes");
}

HRESULT PgWriteBatch::FlushIfFull(PgConnection* conn) {
  return held_bytes_ + key_rows_.bytes() + large_rows_.bytes() < kFlushBytes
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
  held_bytes_ = 0;
  sent_large_ = next_large_;
}

}  // namespace mb
