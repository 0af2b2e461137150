// The PostgreSQL engine's writes: key rows and large values, gathered in
// the write batch, and the delete of a subtree's rows.
#include "store/pg/pg_engine.h"

namespace mb {

HRESULT PgEngine::InsertKeyRow(const NewKeyRow& row) {
  batch_.AddKey(row);
  made_children_.emplace(PgChildName(row.parent, row.name), row.id);
  made_.insert(row.id);
  return batch_.FlushIfFull(&conn_);
}

HRESULT PgEngine::UpdateKeyRow(const KeyRowChange& change) {
  batch_.Change(change);
  looked_up_.ForgetRow(change.id);
  return batch_.FlushIfFull(&conn_);
}

HRESULT PgEngine::DeleteSubtreeRows(KeyId key, bool keep_key,
                                    std::size_t max_levels) {
  if (HRESULT s = Flush(); s < 0) return s;
  // What was made or looked up may be gone now.
  looked_up_.Forget();
  made_children_.clear();
  made_.clear();
  // The subtree's keys, found by their parent links from key (with $2 != 0
  // from its children only), one level at a time and never deeper than $3
  // levels, and never the root's row: a damaged parent link can make a
  // cycle, which this cannot follow for ever.
#define MB_SUBTREE                                                       \
  "WITH RECURSIVE sub(id, level) AS ("                                   \
  "SELECT $1::bigint, 0::bigint WHERE $2::bigint = 0 UNION ALL "         \
  "SELECT id, 1::bigint FROM mbport_keys WHERE parent = $1 AND $2 != 0 " \
  "AND id != 0 "                                                         \
  "UNION ALL SELECT k.id, sub.level + 1 FROM mbport_keys k JOIN sub ON " \
  "k.parent = sub.id WHERE sub.level < $3::bigint AND k.id != 0) "
  static const PgStatement large{
      "delete_large_values",
      MB_SUBTREE
      "DELETE FROM mbport_large_values WHERE key IN (SELECT id FROM sub)",
      3};
  static const PgStatement chunks{
      "delete_chunks",
      MB_SUBTREE "DELETE FROM mbport_chunks WHERE key IN (SELECT id FROM sub)",
      3};
  static const PgStatement index{
      "delete_index",
      MB_SUBTREE
      "DELETE FROM mbport_item_index WHERE key IN (SELECT id FROM sub)",
      3};
  static const PgStatement keys{
      "delete_keys",
      MB_SUBTREE "DELETE FROM mbport_keys WHERE id IN (SELECT id FROM sub)", 3};
#undef MB_SUBTREE
  const PgParams params = PgParams()
                              .Int(key)
                              .Int(keep_key ? 1 : 0)
                              .Int(static_cast<std::int64_t>(max_levels));
  for (const PgStatement* s : {&large, &chunks, &index, &keys}) {
    PgResult r;
    if (HRESULT st = conn_.Run(*s, params, &r); st < 0) return st;
  }
  return S_OK;
}

HRESULT PgEngine::DeleteItemRows(KeyId key) {
  if (HRESULT s = Flush(); s < 0) return s;
  static const PgStatement large{
      "delete_key_large_values",
      "DELETE FROM mbport_large_values WHERE key = $1", 1};
  static const PgStatement chunks{
      "delete_key_chunks", "DELETE FROM mbport_chunks WHERE key = $1", 1};
  static const PgStatement index{
      "delete_key_index", "DELETE FROM mbport_item_index WHERE key = $1", 1};
  for (const PgStatement* s : {&large, &chunks, &index}) {
    PgResult r;
    if (HRESULT st = conn_.Run(*s, PgParams().Int(key), &r); st < 0) return st;
  }
  return S_OK;
}

HRESULT PgEngine::InsertChunk(const ChunkWrite& chunk) {
  batch_.AddChunk(chunk);
  return batch_.FlushIfFull(&conn_);
}

HRESULT PgEngine::UpdateChunk(const ChunkWrite& chunk) {
  batch_.ChangeChunk(chunk);
  return batch_.FlushIfFull(&conn_);
}

HRESULT PgEngine::DeleteChunk(std::int64_t id, KeyId key) {
  batch_.DropChunk(id, key);
  return S_OK;
}

HRESULT PgEngine::WriteIndexRow(KeyId key, std::int64_t bucket,
                                std::string_view data) {
  const std::string bytes(data);
  batch_.SetIndexRow(key, bucket, &bytes);
  return batch_.FlushIfFull(&conn_);
}

HRESULT PgEngine::DeleteIndexRow(KeyId key, std::int64_t bucket) {
  batch_.SetIndexRow(key, bucket, nullptr);
  return S_OK;
}

// Rare (a key whose items come to fit its row again): what is pending is
// sent first, so that none of it comes after.
HRESULT PgEngine::DeleteIndexRows(KeyId key) {
  if (HRESULT s = Flush(); s < 0) return s;
  static const PgStatement index{
      "delete_key_index", "DELETE FROM mbport_item_index WHERE key = $1", 1};
  PgResult r;
  return conn_.Run(index, PgParams().Int(key), &r);
}

HRESULT PgEngine::InsertLargeValue(KeyId key, std::string_view value,
                                   std::int64_t* id) {
  *id = batch_.AddLargeValue(key, value);
  return batch_.FlushIfFull(&conn_);
}

HRESULT PgEngine::DeleteLargeValue(std::int64_t id, KeyId key) {
  batch_.DropLargeValue(id, key);
  return S_OK;
}

}  // namespace mb
