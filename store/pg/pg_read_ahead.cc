#include "store/pg/pg_read_ahead.h"

#include <string>

#include "platform/little_endian.h"
#include "store/pg/pg_copy_rows.h"

namespace mb {

void ReadPgItem(const PGresult* r, int row, int first, StoredItem* out) {
  auto u32 = [&](int col) {
    return static_cast<std::uint32_t>(
        GetInt8(Pq().getvalue(r, row, first + col)));
  };
  out->row = GetInt8(Pq().getvalue(r, row, first));
  Item& item = out->item;
  item.identifier = u32(1);
  item.attributes = u32(2);
  item.userType = u32(3);
  item.dataType = u32(4);
  item.dataTag = u32(5);
  item.value.assign(
      Pq().getvalue(r, row, first + 6),
      static_cast<std::size_t>(Pq().getlength(r, row, first + 6)));
}

void ReadPgChild(const PGresult* r, int row, int first, ChildKey* out) {
  out->id = GetInt8(Pq().getvalue(r, row, first));
  Utf16FromLe(Pq().getvalue(r, row, first + 1),
              static_cast<std::size_t>(Pq().getlength(r, row, first + 1)),
              &out->name);
}

bool PgReadAhead::TakeChildren(KeyId parent, std::vector<ChildKey>* out) {
  auto it = children_.find(parent);
  if (it == children_.end()) return false;
  for (const ChildKey& child : it->second) bytes_ -= child.name.size() * 2;
  *out = std::move(it->second);
  children_.erase(it);
  return true;
}

bool PgReadAhead::TakeItems(KeyId key, std::vector<StoredItem>* out) {
  auto it = items_.find(key);
  if (it == items_.end()) return false;
  for (const StoredItem& row : it->second) bytes_ -= row.item.value.size();
  *out = std::move(it->second);
  items_.erase(it);
  return true;
}

bool PgReadAhead::TakeRow(KeyId key, KeyRow* out) {
  auto it = rows_.find(key);
  if (it == rows_.end()) return false;
  bytes_ -= it->second.packed.size();
  out->counts = it->second.counts;
  out->packed.swap(it->second.packed);
  rows_.erase(it);
  return true;
}

HRESULT PgReadAhead::FetchRows(PgConnection* conn, KeyId key) {
  // Rows are dropped, not fetched, when too many are held: they are read
  // in order, so those left are the least likely to be asked for.
  if (bytes_ >= kMaxBytes) {
    for (auto& [id, row] : rows_) bytes_ -= row.packed.size();
    rows_.clear();
  }
  static const PgStatement rows{
      "ahead_rows",
      "SELECT id, subkeys, items, data FROM (SELECT *, sum(length(data)) "
      "OVER (ORDER BY id) AS upto FROM (SELECT id, subkeys, items, data "
      "FROM mbport_keys WHERE parent = (SELECT parent FROM mbport_keys "
      "WHERE id = $1) AND id >= $1 ORDER BY id LIMIT $2) AS batch) AS counted "
      "WHERE upto - length(data) < $3 ORDER BY id",
      3};
  PgResult r;
  if (HRESULT s =
          conn->Run(rows, PgParams().Int(key).Int(kRows).Int(kBytes), &r);
      s < 0) {
    return s;
  }
  for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
    KeyRow& row = rows_[GetInt8(Pq().getvalue(r.get(), i, 0))];
    bytes_ -= row.packed.size();
    row.counts.subkeys =
        static_cast<std::uint64_t>(GetInt8(Pq().getvalue(r.get(), i, 1)));
    row.counts.items =
        static_cast<std::uint64_t>(GetInt8(Pq().getvalue(r.get(), i, 2)));
    row.packed.assign(Pq().getvalue(r.get(), i, 3),
                      static_cast<std::size_t>(Pq().getlength(r.get(), i, 3)));
    bytes_ += row.packed.size();
  }
  return S_OK;
}

HRESULT PgReadAhead::Fetch(PgConnection* conn,
                           const std::vector<ChildKey>& keys, bool item_rows) {
  if (keys.empty() || bytes_ >= kMaxBytes) return S_OK;
  std::string ids = "{";
  for (const ChildKey& k : keys) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(k.id);
  }
  ids += '}';
  static const PgStatement items{
      "ahead_items",
      "SELECT key, id, ident, attributes, user_type, data_type, data_tag, "
      "value FROM (SELECT *, row_number() OVER w AS n, "
      "sum(length(value)) OVER w AS upto FROM mbport_items "
      "WHERE key = ANY($1::text::bigint[]) "
      "WINDOW w AS (PARTITION BY key ORDER BY id)) AS counted "
      "WHERE n <= $2 AND upto - length(value) < $3 ORDER BY key, id",
      3};
  static const PgStatement children{
      "ahead_children",
      "SELECT parent, id, name FROM (SELECT parent, id, name, row_number() "
      "OVER (PARTITION BY parent ORDER BY id) AS n FROM mbport_keys "
      "WHERE parent = ANY($1::text::bigint[])) AS counted "
      "WHERE n <= $2 ORDER BY parent, id",
      2};
  PgResult r;
  if (item_rows) {
    if (HRESULT s =
            conn->Run(items, PgParams().Bytes(ids).Int(kRows).Int(kBytes), &r);
        s < 0) {
      return s;
    }
    // Every key listed gets its entry, empty when it has no rows.
    for (const ChildKey& k : keys) items_[k.id].clear();
    for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
      std::vector<StoredItem>& rows =
          items_[GetInt8(Pq().getvalue(r.get(), i, 0))];
      rows.emplace_back();
      ReadPgItem(r.get(), i, 1, &rows.back());
      bytes_ += rows.back().item.value.size();
    }
  }
  if (HRESULT s = conn->Run(children, PgParams().Bytes(ids).Int(kRows), &r);
      s < 0) {
    return s;
  }
  for (const ChildKey& k : keys) children_[k.id].clear();
  for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
    std::vector<ChildKey>& rows =
        children_[GetInt8(Pq().getvalue(r.get(), i, 0))];
    rows.emplace_back();
    ReadPgChild(r.get(), i, 1, &rows.back());
    bytes_ += rows.back().name.size() * 2;
  }
  return S_OK;
}

void PgReadAhead::Forget() {
  items_.clear();
  children_.clear();
  rows_.clear();
  bytes_ = 0;
}

}  // namespace mb
