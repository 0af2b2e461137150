// The SQLite engine's reads of key rows, large values and item rows, and
// its scans of every row.
#include <algorithm>

#include "metabase/status.h"
#include "store/sqlite/sqlite_engine.h"

namespace mb {
namespace {

// The rows a listing's ids may span, for their children to be counted in
// one range query: a few times their number. Keys that one import made
// lie next to one another; ids further apart would make the query read
// the children of every key between them.
constexpr KeyId kMostSpanPerRow = 4;
// Added to the allowance per row, so that short listings are counted too: 10 rows may span fewer
// than 64 + 4 * 10 = 104 ids.
constexpr KeyId kLeastSpan = 64;

}  // namespace

// Expects the name at column first, then subkeys, items and, if with_data, data, in that order.
// The caller clears with_data where its query has no data column, and sets the row's id and parent
// itself.
void SqliteEngine::ReadRowColumns(const StatementUse& use, int first,
                                  bool with_data, KeyRow* row) const {
  const std::string_view name = use.Bytes(first);
  row->name.assign(name.data(), name.size());
  // A name of another type reads as the bytes of its text, which could
  // pass for UTF-16LE. Numbers kept as text read as their numbers, and
  // data of another type as its bytes, which the core parses whatever they
  // are.
  row->typed = use.Is(first, SQLITE_BLOB);
  // -1 says that nobody has looked for children; CountChildren sets 0 before it counts, so 0 there
  // means looked for and none found.
  row->children_seen = -1;
  // The keys table of these layouts has no such columns, and the queries for it end at the name.
  // The fields are cleared because a row may be filled again and still hold an earlier key's
  // values.
  if (version_ < 3) {
    row->subkeys = 0;
    row->items = 0;
    row->data.clear();
    return;
  }
  row->subkeys = use.Int(first + 1);
  row->items = use.Int(first + 2);
  // Without with_data, row->data keeps what it held before, so a caller must not read it then.
  if (with_data) {
    const std::string_view data = use.Bytes(first + 3);
    row->data.assign(data.data(), data.size());
  }
}

// An empty table gives 1, and so does one with just the root's row, whose id is 0. Nothing is
// reserved: until a key is inserted under this id, a second call answers the same.
HRESULT SqliteEngine::NextKeyId(KeyId* next) {
  std::int64_t largest = 0;
  const int rc = db_.ReadInt("SELECT coalesce(max(id), 0) FROM keys", &largest);
  if (rc != SQLITE_OK) return Fail(rc);
  *next = largest + 1;
  return S_OK;
}

HRESULT SqliteEngine::FindChild(KeyId parent, std::string_view name,
                                KeyId* child) {
  *child = kNoKey;
  StatementUse use(db_.get(), &find_child_,
                   "SELECT id FROM keys WHERE parent=?1 AND name=?2", parent,
                   name);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  const int rc = use.Step();
  if (rc == SQLITE_ROW) *child = use.Int(0);
  // No such child is not a failure: the answer is S_OK with *child left at kNoKey. The index on
  // parent and name is unique, so one step is enough.
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::ReadKeyRow(KeyId id, bool with_data, KeyRow* row,
                                 bool* found) {
  *found = false;
  const bool packed = version_ >= 3;
  // Has to come before the query is chosen: ReadRowColumns gets the same flag and would otherwise
  // read a column that was not selected.
  with_data = with_data && packed;
  // The slot and the SQL text are chosen by the same tests in the same order. They must stay in
  // step, since a slot stands for one text.
  StatementUse use(
      db_.get(),
      !packed     ? &read_legacy_row_
      : with_data ? &read_row_data_
                  : &read_row_,
      !packed ? "SELECT parent, name FROM keys WHERE id=?1"
      : with_data
          ? "SELECT parent, name, subkeys, items, data FROM keys WHERE id=?1"
          : "SELECT parent, name, subkeys, items FROM keys WHERE id=?1",
      id);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  const int rc = use.Step();
  // A missing key answers S_OK with *found false and leaves *row untouched.
  if (rc == SQLITE_DONE) return S_OK;
  if (rc != SQLITE_ROW) return Fail(rc);
  row->id = id;
  row->parent = use.Int(0);
  ReadRowColumns(use, 1, with_data, row);
  *found = true;
  return S_OK;
}

// Pages by id: the caller passes the last id it got as after. The order by id also matters to
// CountChildren, which searches the rows by it.
HRESULT SqliteEngine::ListChildren(KeyId parent, KeyId after, std::size_t limit,
                                   bool with_data, std::vector<KeyRow>* out) {
  const bool packed = version_ >= 3;
  with_data = with_data && packed;
  StatementUse use(
      db_.get(),
      !packed     ? &list_legacy_children_
      : with_data ? &list_children_data_
                  : &list_children_,
      !packed     ? "SELECT id, name FROM keys WHERE parent=?1 AND id>?2 "
                    "ORDER BY id LIMIT ?3"
      : with_data ? "SELECT id, name, subkeys, items, data FROM keys WHERE "
                    "parent=?1 AND id>?2 ORDER BY id LIMIT ?3"
                  : "SELECT id, name, subkeys, items FROM keys WHERE "
                    "parent=?1 AND id>?2 ORDER BY id LIMIT ?3",
      parent, after, limit);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  int rc;
  std::size_t n = 0;
  while ((rc = use.Step()) == SQLITE_ROW) {
    KeyRow& row = RowSlot(out, n++);
    row.id = use.Int(0);
    row.parent = parent;
    ReadRowColumns(use, 1, with_data, &row);
  }
  // Cuts off rows left from an earlier use of the vector. It comes before the check of rc, so that
  // even a failed listing holds no stale rows.
  out->resize(n);
  if (rc != SQLITE_DONE) return Fail(rc);
  // Before layout 3 subkeys is a filled-in 0 and not a stored count, so there is nothing to
  // compare with and children_seen stays -1.
  return packed ? CountChildren(out) : S_OK;
}

// Finds children of rows whose stored count is 0, in one query instead of one per row. The rows
// must be in ascending order of id: low and high are taken from the first and last match, and the
// search below relies on it. A row that ends with children_seen above 0 has children its count
// does not tell of.
HRESULT SqliteEngine::CountChildren(std::vector<KeyRow>* rows) {
  // Only rows that count no children are asked about: the others' children
  // are listed when the walk reaches them.
  KeyId low = kNoKey, high = kNoKey;
  KeyId n = 0;
  for (const KeyRow& row : *rows) {
    if (row.subkeys != 0) continue;
    if (low == kNoKey) low = row.id;
    high = row.id;
    ++n;
  }
  // Three rows with ids 10, 20 and 80 span 70, less than 64 + 4 * 3 = 76, and are counted. With 90
  // in place of 80 the span is 80, and the rows keep children_seen at -1. That is no failure, just
  // no answer.
  if (n == 0 || high - low >= kLeastSpan + kMostSpanPerRow * n) return S_OK;
  for (KeyRow& row : *rows) {
    if (row.subkeys == 0 && row.id <= high && row.id >= low) {
      row.children_seen = 0;
    }
  }
  StatementUse use(db_.get(), &count_children_,
                   "SELECT parent FROM keys WHERE parent >= ?1 AND "
                   "parent <= ?2",
                   low, high);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  int rc;
  auto it = rows->begin();
  while ((rc = use.Step()) == SQLITE_ROW) {
    const KeyId parent = use.Int(0);
    // The search starts where the last one ended, so it counts on parents arriving in ascending
    // order, as a walk of an index that begins with parent gives them. For rows 10, 11 and 13 and
    // parents 10, 10, 12 and 13, it stays on 10 for two counts, stops at 13 for 12 without a
    // match, then counts 13.
    it = std::lower_bound(
        it, rows->end(), parent,
        [](const KeyRow& row, KeyId id) { return row.id < id; });
    // The range also brings children of keys that are not in the listing, and of rows with a
    // stored count, whose children_seen is still -1. Both are passed over.
    if (it != rows->end() && it->id == parent && it->children_seen >= 0) {
      ++it->children_seen;
    }
  }
  return rc == SQLITE_DONE ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::ReadLargeValues(std::span<const std::int64_t> ids,
                                      std::vector<LargeValueRow>* out) {
  std::size_t n = 0;
  for (std::int64_t id : ids) {
    StatementUse use(db_.get(), &read_large_,
                     "SELECT key, value FROM large_values WHERE id=?1", id);
    if (use.rc() != SQLITE_OK) return Fail(use.rc());
    const int rc = use.Step();
    // An id without a row is skipped, so out can be shorter than ids: match the results by their
    // id, not by position.
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return Fail(rc);
    LargeValueRow& row = RowSlot(out, n++);
    row.id = id;
    row.key = use.Int(0);
    const std::string_view value = use.Bytes(1);
    row.value.assign(value.data(), value.size());
    // Int and Bytes convert values of other types without complaint, so the types of both columns
    // are checked here, where they can still be seen.
    row.typed = use.Is(1, SQLITE_BLOB) && use.Is(0, SQLITE_INTEGER);
  }
  out->resize(n);
  return S_OK;
}

// Reads seven columns from first on, in the order the item queries name them. It does not set
// row->key, which each caller fills in.
void SqliteEngine::ReadItemRow(const StatementUse& use, int first,
                               ItemRow* row) const {
  row->row = use.Int(first);
  row->identifier = use.Int(first + 1);
  row->attributes = use.Int(first + 2);
  row->user_type = use.Int(first + 3);
  row->data_type = use.Int(first + 4);
  row->data_tag = use.Int(first + 5);
  const std::string_view value = use.Bytes(first + 6);
  row->value.assign(value.data(), value.size());
}

HRESULT SqliteEngine::ListItemRows(KeyId key, std::int64_t after_row,
                                   std::size_t limit, std::size_t byte_budget,
                                   std::vector<ItemRow>* out) {
  StatementUse use(
      db_.get(), &list_items_,
      "SELECT id, ident, attributes, user_type, data_type, data_tag, value "
      "FROM items WHERE key=?1 AND id>?2 ORDER BY id LIMIT ?3",
      key, after_row, limit);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  std::size_t n = 0, bytes = 0;
  int rc = SQLITE_DONE;
  // The budget is checked before a step, so the row that passes it is still returned whole and a
  // value larger than the budget cannot stall the paging. With a budget of 100 and values of 60,
  // 60 and 10 bytes, two rows come back.
  while (bytes < byte_budget && (rc = use.Step()) == SQLITE_ROW) {
    ItemRow& row = RowSlot(out, n++);
    ReadItemRow(use, 0, &row);
    row.key = key;
    bytes += row.value.size();
  }
  out->resize(n);
  // SQLITE_ROW here means that the budget ended the loop after a good step. Fewer rows than limit
  // therefore do not prove that the key has no more.
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::FindItemRow(KeyId key, std::int64_t identifier,
                                  ItemRow* row, bool* found) {
  *found = false;
  // Should several items share the identifier, the one with the lowest id is taken.
  StatementUse use(
      db_.get(), &find_item_,
      "SELECT id, ident, attributes, user_type, data_type, data_tag, value "
      "FROM items WHERE key=?1 AND ident=?2 ORDER BY id LIMIT 1",
      key, identifier);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  const int rc = use.Step();
  if (rc == SQLITE_DONE) return S_OK;
  if (rc != SQLITE_ROW) return Fail(rc);
  ReadItemRow(use, 0, row);
  row->key = key;
  *found = true;
  return S_OK;
}

// Does not test version_: AddPackedLayout raises it while the items table still exists, and
// FinishPackedLayout drops that table later. In between, the old rows can still be read here.
HRESULT SqliteEngine::ListAllItemRows(KeyId after_key, std::int64_t after_row,
                                      std::size_t limit,
                                      std::size_t byte_budget,
                                      std::vector<ItemRow>* out) {
  // The pair is compared as a whole, key first: after (5, 20) come (5, 21) and (6, 3), though 3 is
  // less than 20. Both values of the last row are needed to go on.
  StatementUse use(db_.get(), &list_all_items_,
                   "SELECT key, id, ident, attributes, user_type, data_type, "
                   "data_tag, value FROM items WHERE (key, id) > (?1, ?2) "
                   "ORDER BY key, id LIMIT ?3",
                   after_key, after_row, limit);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  std::size_t n = 0, bytes = 0;
  int rc = SQLITE_DONE;
  while (bytes < byte_budget && (rc = use.Step()) == SQLITE_ROW) {
    ItemRow& row = RowSlot(out, n++);
    row.key = use.Int(0);
    ReadItemRow(use, 1, &row);
    bytes += row.value.size();
  }
  out->resize(n);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::ScanKeyNames(const KeyNameVisitor& visit) {
  if (version_ == 0) return S_OK;
  // The order puts siblings together and equal names next to each other, so a visitor can find
  // duplicates by remembering one row. The root's row is left out, as it has no name.
  StatementUse use(db_.get(), &scan_names_,
                   "SELECT id, parent, name FROM keys WHERE id != 0 "
                   "ORDER BY parent, name, id");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    // Bytes gives a view that lasts until the next step at most; a visitor that wants to keep the
    // name has to copy it.
    visit(use.Int(0), use.Int(1), use.Bytes(2));
  }
  return rc == SQLITE_DONE ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::ScanKeyData(const KeyDataVisitor& visit) {
  if (version_ < 3) return S_OK;
  StatementUse use(db_.get(), &scan_data_,
                   "SELECT id, parent, subkeys, items, data FROM keys "
                   "ORDER BY id");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  // One row serves the whole scan, so a visitor must copy what it keeps. Its name, typed and
  // children_seen are not filled in here.
  KeyRow row;
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    row.id = use.Int(0);
    row.parent = use.Int(1);
    row.subkeys = use.Int(2);
    row.items = use.Int(3);
    const std::string_view data = use.Bytes(4);
    row.data.assign(data.data(), data.size());
    visit(row);
  }
  return rc == SQLITE_DONE ? S_OK : Fail(rc);
}

// Asks for the length alone, so that no large value is copied out. For a blob this is its number
// of bytes.
HRESULT SqliteEngine::ScanLargeValues(const LargeValueVisitor& visit) {
  if (version_ < 3) return S_OK;
  StatementUse use(db_.get(), &scan_large_,
                   "SELECT id, key, length(value) FROM large_values "
                   "ORDER BY id");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    visit(use.Int(0), use.Int(1), use.Int(2));
  }
  return rc == SQLITE_DONE ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::ScanItemRows(const ItemIdentifierVisitor& visit) {
  // Layouts from 3 on keep items packed and have no items table once migrated, so there is nothing
  // to scan.
  if (version_ == 0 || version_ >= 3) return S_OK;
  StatementUse use(db_.get(), &scan_items_,
                   "SELECT key, ident FROM items ORDER BY key, ident, id");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) visit(use.Int(0), use.Int(1));
  return rc == SQLITE_DONE ? S_OK : Fail(rc);
}

// The queries place id and key differently, so the callers set those; items and data must stand
// side by side from first on.
void SqliteEngine::ReadChunkColumns(const StatementUse& use, int first,
                                    ChunkRow* row) {
  row->items = use.Int(first);
  const std::string_view data = use.Bytes(first + 1);
  row->data.assign(data.data(), data.size());
  // Numbers kept as text read as their numbers; data of another type reads
  // as the bytes of its text, which could pass for entries.
  row->typed = use.Is(first + 1, SQLITE_BLOB);
}

// The new id is above those of all chunks, whichever key they belong to, so a chunk stored under
// it becomes the one ReadLastChunk finds for its key.
HRESULT SqliteEngine::NextChunkId(std::int64_t* next) {
  std::int64_t largest = 0;
  const int rc =
      db_.ReadInt("SELECT coalesce(max(id), 0) FROM chunks", &largest);
  if (rc != SQLITE_OK) return Fail(rc);
  *next = largest + 1;
  return S_OK;
}

HRESULT SqliteEngine::ListChunks(KeyId key, std::int64_t after,
                                 std::size_t limit, std::size_t byte_budget,
                                 std::vector<ChunkRow>* out) {
  StatementUse use(db_.get(), &list_chunks_,
                   "SELECT id, items, data FROM chunks WHERE key=?1 AND "
                   "id>?2 ORDER BY id LIMIT ?3",
                   key, after, limit);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  std::size_t n = 0, bytes = 0;
  int rc = SQLITE_DONE;
  // As in ListItemRows, the chunk that passes the budget is still returned, and a budget of 0
  // returns none with S_OK.
  while (bytes < byte_budget && (rc = use.Step()) == SQLITE_ROW) {
    ChunkRow& row = RowSlot(out, n++);
    row.id = use.Int(0);
    row.key = key;
    ReadChunkColumns(use, 1, &row);
    bytes += row.data.size();
  }
  out->resize(n);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::ReadChunk(std::int64_t id, ChunkRow* row, bool* found) {
  *found = false;
  StatementUse use(db_.get(), &read_chunk_,
                   "SELECT key, items, data FROM chunks WHERE id=?1", id);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  const int rc = use.Step();
  if (rc == SQLITE_DONE) return S_OK;
  if (rc != SQLITE_ROW) return Fail(rc);
  row->id = id;
  // The owner comes from the row, so a caller that got the id elsewhere can compare it with the
  // key it expects.
  row->key = use.Int(0);
  ReadChunkColumns(use, 1, row);
  *found = true;
  return S_OK;
}

HRESULT SqliteEngine::ReadLastChunk(KeyId key, ChunkRow* row, bool* found) {
  *found = false;
  StatementUse use(db_.get(), &last_chunk_,
                   "SELECT id, items, data FROM chunks WHERE key=?1 "
                   "ORDER BY id DESC LIMIT 1",
                   key);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  const int rc = use.Step();
  // Not found means that the key has no chunk rows, not that it has no items: its first chunk is
  // in its own row.
  if (rc == SQLITE_DONE) return S_OK;
  if (rc != SQLITE_ROW) return Fail(rc);
  row->id = use.Int(0);
  row->key = key;
  ReadChunkColumns(use, 1, row);
  *found = true;
  return S_OK;
}

HRESULT SqliteEngine::ReadIndexRow(KeyId key, std::int64_t bucket,
                                   std::string* data, bool* found) {
  *found = false;
  StatementUse use(db_.get(), &read_index_,
                   "SELECT data FROM item_index WHERE key=?1 AND bucket=?2",
                   key, bucket);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  const int rc = use.Step();
  // A bucket without a row leaves *data as it was, so *found has to be tested first.
  if (rc == SQLITE_DONE) return S_OK;
  if (rc != SQLITE_ROW) return Fail(rc);
  const std::string_view bytes = use.Bytes(0);
  data->assign(bytes.data(), bytes.size());
  *found = true;
  return S_OK;
}

// Brings a key's chunks together, in order of id. If a later step fails, the visitor has already
// been given the rows before it.
HRESULT SqliteEngine::ScanChunks(const ChunkVisitor& visit) {
  if (version_ < 5) return S_OK;
  StatementUse use(db_.get(), &scan_chunks_,
                   "SELECT id, key, items, data FROM chunks ORDER BY key, id");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  ChunkRow row;
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    row.id = use.Int(0);
    row.key = use.Int(1);
    ReadChunkColumns(use, 2, &row);
    visit(row);
  }
  return rc == SQLITE_DONE ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::ScanIndexRows(const IndexRowVisitor& visit) {
  // The index came with layout 5; an older store has no such table and answers S_OK without a
  // visit.
  if (version_ < 5) return S_OK;
  StatementUse use(db_.get(), &scan_index_,
                   "SELECT key, bucket, data FROM item_index "
                   "ORDER BY key, bucket");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    visit(use.Int(0), use.Int(1), use.Bytes(2));
  }
  return rc == SQLITE_DONE ? S_OK : Fail(rc);
}

}  // namespace mb
