#include "store/pg/pg_write_batch.h"

#include <type_traits>

#include "platform/little_endian.h"

namespace mb {

void PgWriteBatch::Start(KeyId next_key, std::int64_t next_large) {
  Drop();
  next_key_ = next_key;
  next_large_ = next_large;
  sent_large_ = next_large;
}

std::string PgChildName(KeyId parent, std::u16string_view name) {
  std::string packed(8, '\0');
  PutBigEndian(static_cast<std::uint64_t>(parent), packed.data(), 8);
  AppendUtf16Le(name, &packed);
  return packed;
}

bool PgWriteBatch::Knows(KeyId parent, std::u16string_view name,
                         KeyId* child) const {
  if (auto it = made_children_.find(PgChildName(parent, name));
      it != made_children_.end()) {
    *child = it->second;
    return true;
  }
  *child = kNoKey;
  return Made(parent);
}

KeyId PgWriteBatch::AddKey(KeyId parent, std::u16string_view name) {
  const KeyId id = next_key_++;
  std::string packed = PgChildName(parent, name);
  NewKey& key = new_keys_[id];
  key.parent = parent;
  key.name.assign(packed, 8);
  if (auto it = new_keys_.find(parent); it != new_keys_.end()) {
    ++it->second.subkeys;
  } else {
    ++changes_[parent].more_subkeys;
  }
  made_children_.emplace(std::move(packed), id);
  made_.insert(id);
  return id;
}

void PgWriteBatch::SetItems(KeyId key, std::size_t n, std::string_view packed) {
  auto set = [&](auto& row) {
    held_bytes_ -= row.data.size();
    // A new key's name counts once the key is ready to be written.
    if constexpr (std::is_same_v<decltype(row), NewKey&>) {
      if (!row.has_items) held_bytes_ += row.name.size();
    }
    row.data.assign(packed);
    held_bytes_ += row.data.size();
    row.items = static_cast<std::int64_t>(n);
    row.has_items = true;
  };
  if (auto it = new_keys_.find(key); it != new_keys_.end()) {
    set(it->second);
  } else {
    set(changes_[key]);
  }
}

bool PgWriteBatch::HeldItems(KeyId key, std::string_view* packed) const {
  if (auto it = new_keys_.find(key); it != new_keys_.end()) {
    *packed = it->second.data;
    return true;
  }
  if (auto it = changes_.find(key);
      it != changes_.end() && it->second.has_items) {
    *packed = it->second.data;
    return true;
  }
  return false;
}

std::int64_t PgWriteBatch::AddLargeValue(KeyId key, std::string_view value) {
  const std::int64_t id = next_large_++;
  large_rows_.Row(3);
  large_rows_.Int(id);
  large_rows_.Int(key);
  large_rows_.Bytes(value);
  return id;
}

HRESULT PgWriteBatch::Flush(PgConnection* conn, bool all) {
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
    std::string ids = "{";
    for (std::int64_t id : dropped_large_) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(id);
    }
    ids += '}';
    static const PgStatement drop{
        "drop_large_values",
        "DELETE FROM mbport_large_values WHERE id = ANY($1::text::bigint[])",
        1};
    PgResult r;
    if (HRESULT s = conn->Run(drop, PgParams().Bytes(ids), &r); s < 0) {
      return s;
    }
    dropped_large_.clear();
  }
  // Keys without items yet wait, unless too many do.
  const bool every_key = all || new_keys_.size() > kMaxWaitingKeys;
  CopyRows keys;
  for (auto it = new_keys_.begin(); it != new_keys_.end();) {
    NewKey& key = it->second;
    if (!every_key && !key.has_items) {
      ++it;
      continue;
    }
    keys.Row(6);
    keys.Int(it->first);
    keys.Int(key.parent);
    keys.Bytes(key.name);
    keys.Int(key.subkeys);
    keys.Int(key.items);
    keys.Bytes(key.data);
    held_bytes_ -= (key.has_items ? key.name.size() : 0) + key.data.size();
    it = new_keys_.erase(it);
  }
  if (!keys.empty()) {
    if (HRESULT s = conn->Copy(
            "COPY mbport_keys(id, parent, name, subkeys, items, data) FROM "
            "STDIN (FORMAT binary)",
            keys.Take());
        s < 0) {
      return s;
    }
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
    held_bytes_ -= change.data.size();
  }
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
  return conn->Exec("TRUNCATE mbport_key_changes");
}

HRESULT PgWriteBatch::FlushIfFull(PgConnection* conn) {
  return held_bytes_ + large_rows_.bytes() < kFlushBytes &&
                 new_keys_.size() <= kMaxWaitingKeys
             ? S_OK
             : Flush(conn, /*all=*/false);
}

void PgWriteBatch::ForgetKeys() {
  made_.clear();
  made_children_.clear();
}

void PgWriteBatch::Drop() {
  new_keys_.clear();
  changes_.clear();
  large_rows_.Clear();
  dropped_large_.clear();
  held_bytes_ = 0;
  sent_large_ = next_large_;
  ForgetKeys();
}

}  // namespace mb
