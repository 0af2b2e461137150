#include "store/pg/pg_write_batch.h"

#include "platform/little_endian.h"

namespace mb {

void PgWriteBatch::Start(KeyId next_key, std::int64_t next_item) {
  Drop();
  next_key_ = next_key;
  next_item_ = next_item;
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
  key_rows_.Row(3);
  key_rows_.Int(id);
  key_rows_.Int(parent);
  key_rows_.Bytes(std::string_view(packed).substr(8));
  made_children_.emplace(std::move(packed), id);
  made_.insert(id);
  return id;
}

void PgWriteBatch::AddItem(KeyId key, const Item& item) {
  item_rows_.Row(8);
  item_rows_.Int(next_item_++);
  item_rows_.Int(key);
  for (std::uint32_t v : {item.identifier, item.attributes, item.userType,
                          item.dataType, item.dataTag}) {
    item_rows_.Int(v);
  }
  item_rows_.Bytes(item.value);
  pending_items_.insert(key);
}

void PgWriteBatch::ReplaceItem(KeyId key, const Item& item) {
  replace_rows_.Row(8);
  replace_rows_.Int(next_replacement_++);
  replace_rows_.Int(key);
  for (std::uint32_t v : {item.identifier, item.attributes, item.userType,
                          item.dataType, item.dataTag}) {
    replace_rows_.Int(v);
  }
  replace_rows_.Bytes(item.value);
  pending_items_.insert(key);
}

HRESULT PgWriteBatch::Flush(PgConnection* conn) {
  const std::pair<CopyRows*, const char*> copies[] = {
      {&key_rows_,
       "COPY mbport_keys(id, parent, name) FROM STDIN (FORMAT binary)"},
      {&item_rows_,
       "COPY mbport_items(id, key, ident, attributes, user_type, data_type, "
       "data_tag, value) FROM STDIN (FORMAT binary)"}};
  for (auto [rows, sql] : copies) {
    if (rows->empty()) continue;
    if (HRESULT s = conn->Copy(sql, rows->Take()); s < 0) return s;
  }
  pending_items_.clear();
  if (replace_rows_.empty()) return S_OK;
  // Emptied at every commit or rollback, and by each flush.
  if (conn->FirstTime("replacements table")) {
    if (HRESULT s = conn->Exec(
            "CREATE TEMPORARY TABLE mbport_replacements(seq bigint, key "
            "bigint, ident bigint, attributes bigint, user_type bigint, "
            "data_type bigint, data_tag bigint, value bytea) ON COMMIT "
            "DELETE ROWS");
        s < 0) {
      return s;
    }
  }
  if (HRESULT s =
          conn->Copy("COPY mbport_replacements FROM STDIN (FORMAT binary)",
                     replace_rows_.Take());
      s < 0) {
    return s;
  }
  // Each item once, as its last replacement has it, in its place; an item
  // the replacement leaves as it was is not written again.
  if (HRESULT s = conn->Exec(
          "UPDATE mbport_items i SET attributes = r.attributes, "
          "user_type = r.user_type, data_type = r.data_type, "
          "data_tag = r.data_tag, value = r.value "
          "FROM (SELECT DISTINCT ON (key, ident) * FROM mbport_replacements "
          "ORDER BY key, ident, seq DESC) r "
          "WHERE i.key = r.key AND i.ident = r.ident AND "
          "(i.attributes, i.user_type, i.data_type, i.data_tag, i.value) IS "
          "DISTINCT FROM "
          "(r.attributes, r.user_type, r.data_type, r.data_tag, r.value)");
      s < 0) {
    return s;
  }
  return conn->Exec("TRUNCATE mbport_replacements");
}

HRESULT PgWriteBatch::FlushIfFull(PgConnection* conn) {
  return key_rows_.bytes() + item_rows_.bytes() + replace_rows_.bytes() <
                 kFlushBytes
             ? S_OK
             : Flush(conn);
}

void PgWriteBatch::ForgetKeys() {
  made_.clear();
  made_children_.clear();
}

void PgWriteBatch::Drop() {
  key_rows_.Clear();
  item_rows_.Clear();
  replace_rows_.Clear();
  pending_items_.clear();
  ForgetKeys();
}

}  // namespace mb
