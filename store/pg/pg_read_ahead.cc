/*
 * Fetches the first children and item rows of a batch of keys with two queries, and keeps them in
 * memory until a read takes them. Fetch fills the two maps, items first and then children;
 * TakeChildren and TakeItems hand an entry over once and drop it. The maps share one byte count,
 * which grows with the names and values stored and shrinks as they are taken. Forget empties it
 * all.
 */
#include "store/pg/pg_read_ahead.h"

#include <string>

#include "store/pg/pg_copy_rows.h"

namespace mb {

std::int64_t PgInt(const PGresult* r, int row, int col) {
  return GetInt8(Pq().getvalue(r, row, col));
}

// The view points into the result, so it must be copied before the result is cleared. The explicit
// length keeps zero bytes, which UTF-16LE names contain.
std::string_view PgBytes(const PGresult* r, int row, int col) {
  return {Pq().getvalue(r, row, col),
          static_cast<std::size_t>(Pq().getlength(r, row, col))};
}

// False means the parent was not fetched or was already taken; true with an empty list means the
// fetch found no children.
bool PgReadAhead::TakeChildren(KeyId parent, std::vector<KeyRow>* out) {
  auto it = children_.find(parent);
  if (it == children_.end()) return false;
  for (const KeyRow& child : it->second) bytes_ -= child.name.size();
  out->swap(it->second);
  children_.erase(it);
  return true;
}

bool PgReadAhead::TakeItems(KeyId key, std::vector<ItemRow>* out) {
  auto it = items_.find(key);
  if (it == items_.end()) return false;
  for (const ItemRow& row : it->second) bytes_ -= row.value.size();
  out->swap(it->second);
  items_.erase(it);
  return true;
}

HRESULT PgReadAhead::Fetch(PgConnection* conn,
                           const std::vector<KeyRow>& keys) {
  // The limit is tested only before a fetch, so one batch can carry the count past it.
  if (keys.empty() || bytes_ >= kMaxBytes) return S_OK;
  std::vector<std::int64_t> key_ids;
  for (const KeyRow& k : keys) key_ids.push_back(k.id);
  const std::string ids = PgIntArray(key_ids);
  if (HRESULT s = FetchItems(conn, ids, keys); s < 0) return s;
  // The numbering restarts for each parent, so one with many children cannot crowd out the others;
  // its list stops at kFirstBatchRows.
  static const PgStatement children{
      "ahead_children",
      "SELECT parent, id, name FROM (SELECT parent, id, name, row_number() "
      "OVER (PARTITION BY parent ORDER BY id) AS n FROM mbport_keys "
      "WHERE parent = ANY($1::text::bigint[])) AS counted "
      "WHERE n <= $2 ORDER BY parent, id",
      2};
  PgResult r;
  if (HRESULT s = conn->Run(
          children,
          PgParams().Bytes(ids).Int(static_cast<std::int64_t>(kFirstBatchRows)),
          &r);
      s < 0) {
    return s;
  }
  // Every key listed gets its entry, empty when it has no children.
  for (const KeyRow& k : keys) children_[k.id].clear();
  for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
    const KeyId parent = PgInt(r.get(), i, 0);
    KeyRow& row = children_[parent].emplace_back();
    row.id = PgInt(r.get(), i, 1);
    row.parent = parent;
    row.name.assign(PgBytes(r.get(), i, 2));
    bytes_ += row.name.size();
  }
  return S_OK;
}

HRESULT PgReadAhead::FetchItems(PgConnection* conn, const std::string& ids,
                                const std::vector<KeyRow>& keys) {
  // A row is kept while the values before it total less than the budget, so a key's first row
  // comes whatever its size. With a budget of 100 and values of 60, 60 and 10 bytes, the sums
  // before them are 0, 60 and 120: two rows come.
  static const PgStatement items{
      "ahead_items",
      "SELECT key, id, ident, attributes, user_type, data_type, data_tag, "
      "value FROM (SELECT *, row_number() OVER w AS n, "
      "sum(length(value)) OVER w AS upto FROM mbport_items "
      "WHERE key = ANY($1::text::bigint[]) "
      "WINDOW w AS (PARTITION BY key ORDER BY id)) AS counted "
      "WHERE n <= $2 AND upto - length(value) < $3 ORDER BY key, id",
      3};
  PgResult r;
  if (HRESULT s =
          conn->Run(items,
                    PgParams()
                        .Bytes(ids)
                        .Int(static_cast<std::int64_t>(kFirstBatchRows))
                        .Int(static_cast<std::int64_t>(kFirstBatchBytes)),
                    &r);
      s < 0) {
    return s;
  }
  // Every key listed gets its entry, empty when it has no rows.
  for (const KeyRow& k : keys) items_[k.id].clear();
  for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
    const KeyId key = PgInt(r.get(), i, 0);
    ItemRow& row = items_[key].emplace_back();
    row.key = key;
    row.row = PgInt(r.get(), i, 1);
    row.identifier = PgInt(r.get(), i, 2);
    row.attributes = PgInt(r.get(), i, 3);
    row.user_type = PgInt(r.get(), i, 4);
    row.data_type = PgInt(r.get(), i, 5);
    row.data_tag = PgInt(r.get(), i, 6);
    row.value.assign(PgBytes(r.get(), i, 7));
    bytes_ += row.value.size();
  }
  return S_OK;
}

void PgReadAhead::Forget() {
  items_.clear();
  children_.clear();
  bytes_ = 0;
}

}  // namespace mb
