// The PostgreSQL engine's reads of key rows, large values and item rows,
// and its scans of every row.
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>

#include "platform/little_endian.h"
#include "store/item_chunks.h"
#include "store/pg/pg_copy_rows.h"
#include "store/pg/pg_engine.h"

namespace mb {
namespace {

// Rows per page of a scan, and the bytes of packed items a page of key
// rows holds at most (one row at least).
constexpr std::int64_t kScanRows = 10000;
constexpr std::int64_t kScanBytes = 8 << 20;

// Reads seven columns in this fixed order, so each statement that feeds it must select them so.
// The argument first is where the row id stands: 0 when the statement selects the items of one
// key, 1 when the key comes before them. The row's key is left unset, and the caller must fill it
// in.
void ReadItemColumns(const PGresult* r, int i, int first, ItemRow* row) {
  row->row = PgInt(r, i, first);
  row->identifier = PgInt(r, i, first + 1);
  row->attributes = PgInt(r, i, first + 2);
  row->user_type = PgInt(r, i, first + 3);
  row->data_type = PgInt(r, i, first + 4);
  row->data_tag = PgInt(r, i, first + 5);
  row->value.assign(PgBytes(r, i, first + 6));
}

}  // namespace

// PostgreSQL refuses further statements in a transaction once one has failed. The savepoint gives
// a failed scan a point to go back to, so the caller's transaction can go on. A transaction must
// be open when this is called, since a savepoint exists only inside one.
HRESULT PgEngine::Guarded(const std::function<HRESULT()>& scan) {
  if (HRESULT s = conn_.Exec("SAVEPOINT mbport_scan"); s < 0) return s;
  if (HRESULT s = scan(); s < 0) {
    // Undoing the scan must not replace the reason for its failure.
    std::u16string why = TakeErrorDescription();
    (void)conn_.Exec("ROLLBACK TO SAVEPOINT mbport_scan");
    SetErrorDescription(std::move(why));
    return s;
  }
  // Releasing drops the savepoint and keeps what was done since, so rows the scan flushed stay in
  // the transaction.
  return conn_.Exec("RELEASE SAVEPOINT mbport_scan");
}

// The batch is sent first, because max(id) sees only rows that have reached the table. An empty
// table gives 0 through coalesce, so the first id is 1; with 41 as the highest id the result is
// 42. This result comes as text, hence atoll and not PgInt, which reads a binary int8.
HRESULT PgEngine::NextKeyId(KeyId* next) {
  if (HRESULT s = Flush(); s < 0) return s;
  PgResult r;
  if (HRESULT s =
          conn_.Exec("SELECT coalesce(max(id), 0) FROM mbport_keys", &r);
      s < 0) {
    return s;
  }
  *next = std::atoll(Pq().getvalue(r.get(), 0, 0)) + 1;
  return S_OK;
}

// A writer's look-up: among the keys it made, among what was fetched ahead,
// or in the database. Neither of the last two needs the batch sent: a key
// it made is found among those, and what it fetched ahead leaves out rows
// still pending.
HRESULT PgEngine::FindChild(KeyId parent, std::string_view name, KeyId* child) {
  *child = kNoKey;
  if (writing_) {
    if (auto it = made_children_.find(PgChildName(parent, name));
        it != made_children_.end()) {
      *child = it->second;
      return S_OK;
    }
    // A key it made has no other children than those it made.
    if (made_.count(parent) != 0) return S_OK;
    // When known comes back true the look-up ends here with *child as it stands, and otherwise the
    // query below decides. The callback tells which keys still have rows in the batch.
    bool known = false;
    if (HRESULT s = looked_up_.FindChild(
            &conn_, parent, name,
            [this](KeyId key) { return batch_.Pending(key); }, child, &known);
        s < 0 || known) {
      return s;
    }
  }
  static const PgStatement s{
      "find_child", "SELECT id FROM mbport_keys WHERE parent=$1 AND name=$2",
      2};
  PgResult r;
  if (HRESULT st = conn_.Run(s, PgParams().Int(parent).Bytes(name), &r);
      st < 0) {
    return st;
  }
  // No such child is no error: *child stays kNoKey and the result is S_OK.
  if (Pq().ntuples(r.get()) > 0) *child = PgInt(r.get(), 0, 0);
  return S_OK;
}

// The walk down a path ($1 the key it starts at, $2 its names) gives a row
// for each name found, in order, and stops at the first name not found:
// at most as many rows as names, whatever the rows hold. From layout 3 on,
// the last row carries the row of its key when the whole path is there.
#define MB_WALK_PATH                                                       \
  "WITH RECURSIVE walk(depth, id) AS (SELECT 0, $1::bigint UNION ALL "     \
  "SELECT w.depth + 1, c.id FROM walk w CROSS JOIN LATERAL (SELECT k.id "  \
  "FROM mbport_keys k WHERE k.parent = w.id AND k.name = ($2::bytea[])[w." \
  "depth + 1] LIMIT 1) c WHERE w.depth < cardinality($2::bytea[])) "
// On layout 5, with the item a path names, the index row of its bucket
// ($3) and the chunk row named there for its identifier ($4, its four
// bytes): index entries are kIndexEntryBytes each, the identifier then the
// chunk's id, little-endian (item_chunks.h). Bytes that are no such entry
// name no chunk; whatever they hold, nothing fails.
static_assert(kIndexEntryBytes == 12);
// Entry g starts at byte 12 * g. substring counts from 1 and get_byte from 0, hence the + 1 in one
// and not in the other. In a row of 24 bytes g runs over 0 and 1, and the second entry has its
// identifier in bytes 12 to 15 and its chunk id in 16 to 23. The eight bytes are shifted and
// joined low byte first: 2, 1 and six zeros give 258. Of several entries with the identifier the
// first wins, and an empty row gives an empty series and no chunk.
#define MB_ITEM_ROWS                                                       \
  ", x.data, c.id, c.key, c.items, c.data FROM walk w LEFT JOIN "          \
  "mbport_keys k ON w.depth = cardinality($2::bytea[]) AND k.id = w.id "   \
  "LEFT JOIN mbport_item_index x ON x.key = k.id AND x.bucket = $3 "       \
  "LEFT JOIN LATERAL (SELECT ch.id, ch.key, ch.items, ch.data FROM "       \
  "mbport_chunks ch WHERE ch.id = (SELECT bit_or(get_byte(x.data, 12 * g " \
  "+ 4 + b)::bigint << (8 * b)) FROM generate_series(0, length(x.data) / " \
  "12 - 1) g, generate_series(0, 7) b WHERE substring(x.data FROM 12 * g " \
  "+ 1 FOR 4) = $4 GROUP BY g ORDER BY g LIMIT 1)) c ON true "
// The text chosen here and the values bound by ResolveParams must agree: both ask FetchesItem
// whether $3 and $4 are there. ReadResolved relies on the column order: the id in 0, the key row
// in 1 to 5, the index data in 6 and the chunk in 7 to 10.
const char* PgEngine::ResolveSql(int layout, bool with_item) {
  // Depth 0 is the starting key itself, which the caller knows already, so it is left out. A path
  // without names thus gives no rows.
  static const char kIds[] =
      MB_WALK_PATH "SELECT id FROM walk WHERE depth > 0 ORDER BY depth";
  // The depth test sits in the join and not in WHERE, so the rows of the steps on the way are
  // kept, with nulls in place of the key's columns.
  static const char kWithRow[] = MB_WALK_PATH
      "SELECT w.id, k.parent, k.name, k.subkeys, k.items, k.data FROM walk w "
      "LEFT JOIN mbport_keys k ON w.depth = cardinality($2::bytea[]) AND "
      "k.id = w.id WHERE w.depth > 0 ORDER BY w.depth";
  static const char kWithItem[] = MB_WALK_PATH
      "SELECT w.id, k.parent, k.name, k.subkeys, k.items, k.data" MB_ITEM_ROWS
      "WHERE w.depth > 0 ORDER BY w.depth";
  return layout < 3                       ? kIds
         : FetchesItem(layout, with_item) ? kWithItem
                                          : kWithRow;
}
#undef MB_ITEM_ROWS
#undef MB_WALK_PATH

// Binds in the order of the placeholders: the starting key, the names, and then, when the
// statement fetches an item, its bucket and identifier.
void PgEngine::ResolveParams(const PathLookup& lookup, int layout,
                             PgParams* params) {
  params->Int(lookup.base).ByteaArray(lookup.names);
  if (FetchesItem(layout, lookup.has_item)) {
    unsigned char identifier[4];
    // The statement compares raw bytes with those of an index entry, so the identifier must be
    // laid out as it is there, low byte first: 258 goes as 02 01 00 00.
    PutLe32(lookup.identifier, identifier);
    params->Int(lookup.bucket)
        .Bytes({reinterpret_cast<const char*>(identifier), 4});
  }
}

// Turns the rows of ResolveSql's statement into the ids of the path and, when the path was found
// whole, the row of its last key. The index row and the chunk that came along are put in
// item_ahead_, where ReadIndexRow and ReadChunk find them.
void PgEngine::ReadResolved(const PGresult* r, int layout,
                            const PathLookup& lookup, PathFound* found) {
  found->ids.clear();
  found->has_row = false;
  // What an earlier look-up left is dropped first, before the early returns below, so that it
  // can't be handed out after this one.
  item_ahead_.index_valid = false;
  item_ahead_.chunk_valid = false;
  const int n = Pq().ntuples(r);
  for (int i = 0; i < n; ++i) found->ids.push_back(PgInt(r, i, 0));
  // A null parent in the last row means the walk stopped short. With three names of which two are
  // found, the last row has depth 2, the join wants 3, and no key row is attached; the two ids are
  // still returned.
  if (layout < 3 || n == 0 || Pq().getisnull(r, n - 1, 1)) return;
  const int last = n - 1;
  KeyRow& row = found->row;
  row.id = found->ids.back();
  row.parent = PgInt(r, last, 1);
  row.name.assign(PgBytes(r, last, 2));
  row.subkeys = PgInt(r, last, 3);
  row.items = PgInt(r, last, 4);
  row.data.assign(PgBytes(r, last, 5));
  row.typed = true;
  // The statement doesn't look for children, and -1 says so; 0 would claim there are none.
  row.children_seen = -1;
  found->has_row = true;
  if (!FetchesItem(layout, lookup.has_item)) return;
  // Set even when the index row is missing: that it isn't there is an answer too, and ReadIndexRow
  // can give it without a query.
  item_ahead_.index_valid = true;
  item_ahead_.key = row.id;
  item_ahead_.bucket = lookup.bucket;
  item_ahead_.index_found = !Pq().getisnull(r, last, 6);
  item_ahead_.index.assign(item_ahead_.index_found ? PgBytes(r, last, 6)
                                                   : std::string_view());
  // The id is null when the bucket has no row, when no entry there has the identifier, or when the
  // entry names a chunk that doesn't exist. ReadChunk then asks the database as usual.
  item_ahead_.chunk_valid = !Pq().getisnull(r, last, 7);
  if (item_ahead_.chunk_valid) {
    ChunkRow& chunk = item_ahead_.chunk;
    chunk.id = PgInt(r, last, 7);
    chunk.key = PgInt(r, last, 8);
    chunk.items = PgInt(r, last, 9);
    chunk.data.assign(PgBytes(r, last, 10));
    chunk.typed = true;
  }
}

// A reader gets the whole path with one statement, however many names it has, sent as a batch of a
// single step.
HRESULT PgEngine::ResolvePath(const PathLookup& lookup, PathFound* found) {
  // A writer's keys may wait in its batch, which its FindChild knows.
  if (writing_) return RowEngine::ResolvePath(lookup, found);
  // Emptied before the query, since a failure returns before ReadResolved gets to do it.
  found->ids.clear();
  found->has_row = false;
  PgParams path;
  ResolveParams(lookup, version_, &path);
  const PgBatchStep step{ResolveSql(version_, lookup.has_item), &path};
  std::vector<PgResult> results;
  if (HRESULT s = conn_.RunBatch({&step, 1}, &results); s < 0) return s;
  ReadResolved(results[0].get(), version_, lookup, found);
  return S_OK;
}

// A missing key is S_OK with *found false. A writer first makes sure that it sees its own changes:
// a row pending in the batch has to be sent before it can be read, while one that was looked up
// ahead is taken without a query.
HRESULT PgEngine::ReadKeyRow(KeyId id, bool with_data, KeyRow* row,
                             bool* found) {
  *found = false;
  // The packed layouts, from 3 on, keep the counts and the items' data in the key row. The legacy
  // statement selects just the parent and the name, so columns 2 to 4 may be read only when packed
  // is true.
  const bool packed = version_ >= 3;
  if (writing_) {
    if (batch_.Pending(id)) {
      if (HRESULT s = Flush(); s < 0) return s;
    } else if (looked_up_.TakeRow(id, row)) {
      *found = true;
      return S_OK;
    }
  }
  static const PgStatement legacy{
      "read_legacy_row", "SELECT parent, name FROM mbport_keys WHERE id=$1", 1};
  static const PgStatement counts{
      "read_row",
      "SELECT parent, name, subkeys, items FROM mbport_keys WHERE id=$1", 1};
  static const PgStatement whole{
      "read_row_data",
      "SELECT parent, name, subkeys, items, data FROM mbport_keys WHERE id=$1",
      1};
  PgResult r;
  if (HRESULT s = conn_.Run(!packed     ? legacy
                            : with_data ? whole
                                        : counts,
                            PgParams().Int(id), &r);
      s < 0) {
    return s;
  }
  if (Pq().ntuples(r.get()) == 0) return S_OK;
  row->id = id;
  row->parent = PgInt(r.get(), 0, 0);
  row->name.assign(PgBytes(r.get(), 0, 1));
  row->typed = true;
  row->children_seen = -1;
  // The 0 of an unpacked store means that no count was read, not that the key is empty.
  row->subkeys = packed ? PgInt(r.get(), 0, 2) : 0;
  row->items = packed ? PgInt(r.get(), 0, 3) : 0;
  if (packed && with_data) {
    row->data.assign(PgBytes(r.get(), 0, 4));
  } else {
    // The caller may pass a row it used before, whose data would otherwise pass for this key's.
    row->data.clear();
  }
  *found = true;
  return S_OK;
}

// A writer sends its batch and then lists from the tables. A reader of an unpacked store lists
// through ahead_, and a reader of a packed store that wants the first batch with data goes through
// walk_. Other listings go straight to DbListChildren.
HRESULT PgEngine::ListChildren(KeyId parent, KeyId after, std::size_t limit,
                               bool with_data, std::vector<KeyRow>* out) {
  const bool packed = version_ >= 3;
  if (writing_) {
    if (HRESULT s = Flush(); s < 0) return s;
  } else if (!packed) {
    // Both the start and the limit must be those of a first batch, as nothing else is fetched
    // ahead. A later page, or one of another size, is read from the database.
    if (!(after == 0 && limit == kFirstBatchRows &&
          ahead_.TakeChildren(parent, out))) {
      if (HRESULT s = DbListChildren(parent, after, limit, false, out); s < 0) {
        return s;
      }
    }
    // Runs for a listing that itself came from ahead_ as well, so that a walk going down finds the
    // next level fetched each time. A failure here fails the listing, though *out is already
    // filled.
    return ahead_.Fetch(&conn_, *out);
  }
  // A writer gets here too, after its flush, and must go on to the plain listing below.
  if (!writing_ && with_data && after == 0 && limit == kFirstBatchRows) {
    return walk_.FirstChildren(&conn_, parent, out);
  }
  // The legacy statement has no data column, so with_data is dropped for an unpacked store;
  // DbListChildren would otherwise read column 5 of a result that has two.
  return DbListChildren(parent, after, limit, with_data && packed, out);
}

// A packed store's listing tells, for each key it lists, whether the key
// has children: a walk passes the leaves by without a query of their own
// (a bushy export 0.73x as long as with the names and rows of a listing's
// children fetched ahead by two queries, bench/compare --pg).
HRESULT PgEngine::DbListChildren(KeyId parent, KeyId after, std::size_t limit,
                                 bool with_data, std::vector<KeyRow>* out) {
  const bool packed = version_ >= 3;
  static const PgStatement legacy{
      "list_legacy_children",
      "SELECT id, name FROM mbport_keys WHERE parent=$1 AND id>$2 "
      "ORDER BY id LIMIT $3",
      3};
// EXISTS can stop at the first child, so the cost doesn't grow with their number. children_seen is
// therefore 1 or 0, not a count. The casts make it an int8, the width PgInt reads.
#define MB_HAS_CHILDREN                                                   \
  "CASE WHEN EXISTS (SELECT 1 FROM mbport_keys c WHERE c.parent = k.id) " \
  "THEN 1::bigint ELSE 0::bigint END"
  static const PgStatement counts{
      "list_children",
      "SELECT id, name, subkeys, items, " MB_HAS_CHILDREN
      " FROM mbport_keys k WHERE parent=$1 AND id>$2 ORDER BY id LIMIT $3",
      3};
  // The data comes last, so that the columns before it have the same places as in the statement
  // without it.
  static const PgStatement whole{
      "list_children_data",
      "SELECT id, name, subkeys, items, " MB_HAS_CHILDREN
      ", data FROM mbport_keys k WHERE parent=$1 AND id>$2 ORDER BY id "
      "LIMIT $3",
      3};
#undef MB_HAS_CHILDREN
  PgResult r;
  if (HRESULT s = conn_.Run(!packed     ? legacy
                            : with_data ? whole
                                        : counts,
                            PgParams().Int(parent).Int(after).Int(
                                static_cast<std::int64_t>(limit)),
                            &r);
      s < 0) {
    return s;
  }
  const auto n = static_cast<std::size_t>(Pq().ntuples(r.get()));
  // resize keeps rows that were in *out already, so the loop has to set or clear each field that
  // an earlier use may have filled.
  out->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int at = static_cast<int>(i);
    KeyRow& row = (*out)[i];
    row.id = PgInt(r.get(), at, 0);
    row.parent = parent;
    row.name.assign(PgBytes(r.get(), at, 1));
    row.typed = true;
    row.subkeys = packed ? PgInt(r.get(), at, 2) : 0;
    row.items = packed ? PgInt(r.get(), at, 3) : 0;
    row.children_seen = packed ? PgInt(r.get(), at, 4) : -1;
    if (with_data) {
      row.data.assign(PgBytes(r.get(), at, 5));
    } else {
      row.data.clear();
    }
  }
  return S_OK;
}

// An id without a row is left out without an error, and the statement asks for no order, so a
// caller must match the results by id and not by position. An id given twice yields one row.
HRESULT PgEngine::ReadLargeValues(std::span<const std::int64_t> ids,
                                  std::vector<LargeValueRow>* out) {
  if (writing_) {
    for (std::int64_t id : ids) {
      // One pending value is enough to need a flush, and the flush sends the whole batch, so the
      // loop ends at the first one found.
      if (!batch_.LargePending(id)) continue;
      // The writer's own large values may still be in its batch.
      if (HRESULT s = Flush(); s < 0) return s;
      break;
    }
  }
  // The ids travel as the text of an array in a single parameter, so the same prepared statement
  // serves a list of any length.
  static const PgStatement s{"read_large_values",
                             "SELECT id, key, value FROM mbport_large_values "
                             "WHERE id = ANY($1::text::bigint[])",
                             1};
  PgResult r;
  if (HRESULT st = conn_.Run(s, PgParams().Bytes(PgIntArray(ids)), &r);
      st < 0) {
    return st;
  }
  const auto n = static_cast<std::size_t>(Pq().ntuples(r.get()));
  out->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int at = static_cast<int>(i);
    LargeValueRow& row = (*out)[i];
    row.id = PgInt(r.get(), at, 0);
    row.key = PgInt(r.get(), at, 1);
    row.value.assign(PgBytes(r.get(), at, 2));
  }
  return S_OK;
}

HRESULT PgEngine::ListItemRows(KeyId key, std::int64_t after_row,
                               std::size_t limit, std::size_t byte_budget,
                               std::vector<ItemRow>* out) {
  // What was fetched ahead was cut to these two limits, so it answers only a request with the same
  // start, row limit and byte budget.
  if (!writing_ && after_row == 0 && limit == kFirstBatchRows &&
      byte_budget == kFirstBatchBytes && ahead_.TakeItems(key, out)) {
    return S_OK;
  }
  // upto - length(value) is the number of bytes before a row, and a row is kept while that is
  // below the budget. With a budget of 100 and values of 60 bytes each, the rows have 0, 60 and
  // 120 before them, so two are returned, 120 bytes in all. A page can thus pass the budget by
  // part of its last value, but with a budget above 0 it can't be empty while rows remain.
  static const PgStatement s{
      "list_items",
      "SELECT id, ident, attributes, user_type, data_type, data_tag, value "
      "FROM (SELECT *, sum(length(value)) OVER (ORDER BY id) AS upto "
      "FROM (SELECT * FROM mbport_items WHERE key=$1 AND id>$2 "
      "ORDER BY id LIMIT $3) AS batch) AS counted "
      "WHERE upto - length(value) < $4 ORDER BY id",
      4};
  PgResult r;
  if (HRESULT st = conn_.Run(s,
                             PgParams()
                                 .Int(key)
                                 .Int(after_row)
                                 .Int(static_cast<std::int64_t>(limit))
                                 .Int(static_cast<std::int64_t>(byte_budget)),
                             &r);
      st < 0) {
    return st;
  }
  const auto n = static_cast<std::size_t>(Pq().ntuples(r.get()));
  out->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    ReadItemColumns(r.get(), static_cast<int>(i), 0, &(*out)[i]);
    (*out)[i].key = key;
  }
  return S_OK;
}

// When several items of the key share the identifier, the one with the lowest row id is returned.
HRESULT PgEngine::FindItemRow(KeyId key, std::int64_t identifier, ItemRow* row,
                              bool* found) {
  *found = false;
  static const PgStatement s{
      "find_item",
      "SELECT id, ident, attributes, user_type, data_type, "
      "data_tag, value FROM mbport_items WHERE key=$1 AND ident=$2 "
      "ORDER BY id LIMIT 1",
      2};
  PgResult r;
  if (HRESULT st = conn_.Run(s, PgParams().Int(key).Int(identifier), &r);
      st < 0) {
    return st;
  }
  if (Pq().ntuples(r.get()) == 0) return S_OK;
  ReadItemColumns(r.get(), 0, 0, row);
  row->key = key;
  *found = true;
  return S_OK;
}

// Pages through the items of all keys in the order of key and row id; the caller goes on by
// passing both from the last row it got. The pair is compared as a whole: after (5, 9) come (5,
// 10) and (6, 1) alike. The byte budget works as in ListItemRows.
HRESULT PgEngine::ListAllItemRows(KeyId after_key, std::int64_t after_row,
                                  std::size_t limit, std::size_t byte_budget,
                                  std::vector<ItemRow>* out) {
  static const PgStatement page{
      "upgrade_items",
      "SELECT key, id, ident, attributes, user_type, data_type, data_tag, "
      "value FROM (SELECT *, sum(length(value)) OVER (ORDER BY key, id) AS "
      "upto FROM (SELECT * FROM mbport_items WHERE (key, id) > ($1, $2) "
      "ORDER BY key, id LIMIT $3) AS batch) AS counted "
      "WHERE upto - length(value) < $4 ORDER BY key, id",
      4};
  PgResult r;
  if (HRESULT s = conn_.Run(page,
                            PgParams()
                                .Int(after_key)
                                .Int(after_row)
                                .Int(static_cast<std::int64_t>(limit))
                                .Int(static_cast<std::int64_t>(byte_budget)),
                            &r);
      s < 0) {
    return s;
  }
  const auto n = static_cast<std::size_t>(Pq().ntuples(r.get()));
  out->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    (*out)[i].key = PgInt(r.get(), static_cast<int>(i), 0);
    // The key is in column 0 here, so the item's columns start at 1.
    ReadItemColumns(r.get(), static_cast<int>(i), 1, &(*out)[i]);
  }
  return S_OK;
}

HRESULT PgEngine::ScanKeyNames(const KeyNameVisitor& visit) {
  return Guarded([&] { return ScanKeyNamesPaged(visit); });
}

// The order puts the children of one parent together and equal names side by side. The last row's
// parent, name and id are the place where the next page starts; the id is needed because names may
// repeat across a page's end.
HRESULT PgEngine::ScanKeyNamesPaged(const KeyNameVisitor& visit) {
  if (HRESULT s = Flush(); s < 0) return s;
  if (version_ == 0) return S_OK;
  // The first page has no lower bound, so no smallest parent or name has to be made up for it.
  static const PgStatement first{"scan_keys_first",
                                 "SELECT id, name, parent FROM mbport_keys "
                                 "WHERE id != 0 "
                                 "ORDER BY parent, name, id LIMIT $1",
                                 1};
  static const PgStatement next{"scan_keys_next",
                                "SELECT id, name, parent FROM mbport_keys "
                                "WHERE (parent, name, id) > ($1, $2, $3) "
                                "AND id != 0 "
                                "ORDER BY parent, name, id LIMIT $4",
                                4};
  // A copy of the name, not a view, as it is a parameter of the next query after the result it
  // came from is gone.
  std::string name;
  KeyId id = kNoKey, parent = kNoKey;
  for (bool first_page = true;; first_page = false) {
    PgResult r;
    const HRESULT s =
        first_page
            ? conn_.Run(first, PgParams().Int(kScanRows), &r)
            : conn_.Run(
                  next,
                  PgParams().Int(parent).Bytes(name).Int(id).Int(kScanRows),
                  &r);
    if (s < 0) return s;
    const int n = Pq().ntuples(r.get());
    for (int i = 0; i < n; ++i) {
      id = PgInt(r.get(), i, 0);
      name.assign(PgBytes(r.get(), i, 1));
      parent = PgInt(r.get(), i, 2);
      visit(id, parent, name);
    }
    // Only LIMIT cuts these pages, so a short one is the last. If the rows are an exact multiple
    // of kScanRows, one more query finds an empty page and ends the scan.
    if (n < kScanRows) return S_OK;
  }
}

HRESULT PgEngine::ScanKeyData(const KeyDataVisitor& visit) {
  return Guarded([&] { return ScanKeyDataPaged(visit); });
}

// Visits key rows in the order of their ids. The same KeyRow is filled again for each visit, so a
// visitor must copy what it wants to keep, and its name is left empty because the statement
// doesn't select it.
HRESULT PgEngine::ScanKeyDataPaged(const KeyDataVisitor& visit) {
  if (HRESULT s = Flush(); s < 0) return s;
  if (version_ < 3) return S_OK;
  static const PgStatement s{
      "scan_rows",
      "SELECT id, parent, subkeys, items, data FROM (SELECT *, "
      "sum(length(data)) OVER (ORDER BY id) AS upto FROM (SELECT id, "
      "parent, subkeys, items, data FROM mbport_keys WHERE id > $1 ORDER BY "
      "id LIMIT $2) AS batch) AS counted WHERE upto - length(data) < $3 "
      "ORDER BY id",
      3};
  KeyRow row;
  // The statement takes ids above $1, so starting one below the root includes the root's own row.
  for (KeyId after = kRootKey - 1;;) {
    PgResult r;
    if (HRESULT st = conn_.Run(
            s, PgParams().Int(after).Int(kScanRows).Int(kScanBytes), &r);
        st < 0) {
      return st;
    }
    const int n = Pq().ntuples(r.get());
    // A short page isn't the end here, since the byte limit cuts pages too: rows of 3 MiB have 0,
    // 3, 6 and 9 MiB before them, so a page takes three of them. Only an empty page shows that
    // nothing is left, and one can't come earlier, as the first row of a page passes the limit.
    if (n == 0) return S_OK;
    for (int i = 0; i < n; ++i) {
      row.id = after = PgInt(r.get(), i, 0);
      row.parent = PgInt(r.get(), i, 1);
      row.subkeys = PgInt(r.get(), i, 2);
      row.items = PgInt(r.get(), i, 3);
      row.data.assign(PgBytes(r.get(), i, 4));
      visit(row);
    }
  }
}

HRESULT PgEngine::ScanLargeValues(const LargeValueVisitor& visit) {
  return Guarded([&] { return ScanLargeValuesPaged(visit); });
}

// Passes the length of each value and not the value, so the size of the values doesn't matter to
// the memory a page takes. length gives an int4, which is cast to the int8 that PgInt reads.
HRESULT PgEngine::ScanLargeValuesPaged(const LargeValueVisitor& visit) {
  if (HRESULT s = Flush(); s < 0) return s;
  if (version_ < 3) return S_OK;
  static const PgStatement s{
      "scan_large_values",
      "SELECT id, key, length(value)::bigint FROM mbport_large_values "
      "WHERE id > $1 ORDER BY id LIMIT $2",
      2};
  for (std::int64_t after = 0;;) {
    PgResult r;
    if (HRESULT st = conn_.Run(s, PgParams().Int(after).Int(kScanRows), &r);
        st < 0) {
      return st;
    }
    const int n = Pq().ntuples(r.get());
    for (int i = 0; i < n; ++i) {
      after = PgInt(r.get(), i, 0);
      visit(after, PgInt(r.get(), i, 1), PgInt(r.get(), i, 2));
    }
    if (n < kScanRows) return S_OK;
  }
}

HRESULT PgEngine::ScanItemRows(const ItemIdentifierVisitor& visit) {
  return Guarded([&] { return ScanItemRowsPaged(visit); });
}

// Visits the items of layouts 1 and 2, one row each; other layouts give no visits. Items of a key
// with the same identifier come one after the other, each with a visit of its own.
HRESULT PgEngine::ScanItemRowsPaged(const ItemIdentifierVisitor& visit) {
  if (version_ == 0 || version_ >= 3) return S_OK;
  static const PgStatement first{"scan_items_first",
                                 "SELECT key, ident, id FROM mbport_items "
                                 "ORDER BY key, ident, id LIMIT $1",
                                 1};
  static const PgStatement next{"scan_items_next",
                                "SELECT key, ident, id FROM mbport_items "
                                "WHERE (key, ident, id) > ($1, $2, $3) "
                                "ORDER BY key, ident, id LIMIT $4",
                                4};
  std::int64_t key = 0, ident = 0, row = 0;
  for (bool first_page = true;; first_page = false) {
    PgResult r;
    const HRESULT s =
        first_page
            ? conn_.Run(first, PgParams().Int(kScanRows), &r)
            : conn_.Run(next,
                        PgParams().Int(key).Int(ident).Int(row).Int(kScanRows),
                        &r);
    if (s < 0) return s;
    const int n = Pq().ntuples(r.get());
    for (int i = 0; i < n; ++i) {
      key = PgInt(r.get(), i, 0);
      ident = PgInt(r.get(), i, 1);
      // The row id isn't passed on but is part of the position. Should a page end at (7, 3, 20),
      // the next starts after that very row and still finds (7, 3, 21); with key and identifier
      // alone it would be skipped.
      row = PgInt(r.get(), i, 2);
      visit(key, ident);
    }
    if (n < kScanRows) return S_OK;
  }
}

// Works as NextKeyId does: the batch is sent so that its chunks count, and an empty table gives 1.
HRESULT PgEngine::NextChunkId(std::int64_t* next) {
  if (HRESULT s = Flush(); s < 0) return s;
  PgResult r;
  if (HRESULT s =
          conn_.Exec("SELECT coalesce(max(id), 0) FROM mbport_chunks", &r);
      s < 0) {
    return s;
  }
  *next = std::atoll(Pq().getvalue(r.get(), 0, 0)) + 1;
  return S_OK;
}

// Lists the chunks of one key by id, from the one after the id given, within a row limit and a
// byte budget that is counted as in ListItemRows. A writer's batch is sent first, whether or not
// it holds chunks of this key.
HRESULT PgEngine::ListChunks(KeyId key, std::int64_t after, std::size_t limit,
                             std::size_t byte_budget,
                             std::vector<ChunkRow>* out) {
  if (writing_) {
    if (HRESULT s = Flush(); s < 0) return s;
  }
  static const PgStatement s{
      "list_chunks",
      "SELECT id, items, data FROM (SELECT *, sum(length(data)) OVER (ORDER "
      "BY id) AS upto FROM (SELECT id, items, data FROM mbport_chunks WHERE "
      "key = $1 AND id > $2 ORDER BY id LIMIT $3) AS batch) AS counted "
      "WHERE upto - length(data) < $4 ORDER BY id",
      4};
  PgResult r;
  if (HRESULT st = conn_.Run(s,
                             PgParams()
                                 .Int(key)
                                 .Int(after)
                                 .Int(static_cast<std::int64_t>(limit))
                                 .Int(static_cast<std::int64_t>(byte_budget)),
                             &r);
      st < 0) {
    return st;
  }
  const auto n = static_cast<std::size_t>(Pq().ntuples(r.get()));
  out->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int at = static_cast<int>(i);
    ChunkRow& row = (*out)[i];
    row.id = PgInt(r.get(), at, 0);
    row.key = key;
    row.items = PgInt(r.get(), at, 1);
    row.data.assign(PgBytes(r.get(), at, 2));
    row.typed = true;
  }
  return S_OK;
}

HRESULT PgEngine::ReadChunk(std::int64_t id, ChunkRow* row, bool* found) {
  *found = false;
  if (writing_ && batch_.ChunkPending(id)) {
    if (HRESULT s = Flush(); s < 0) return s;
  }
  // The chunk that came with the path look-up is handed out once. The swap leaves the caller's old
  // row in its place, so the flag has to go down with it, and a second read of the same id asks
  // the database.
  if (item_ahead_.chunk_valid && item_ahead_.chunk.id == id) {
    item_ahead_.chunk_valid = false;
    row->swap(item_ahead_.chunk);
    *found = true;
    return S_OK;
  }
  static const PgStatement s{
      "read_chunk", "SELECT key, items, data FROM mbport_chunks WHERE id = $1",
      1};
  PgResult r;
  if (HRESULT st = conn_.Run(s, PgParams().Int(id), &r); st < 0) return st;
  if (Pq().ntuples(r.get()) == 0) return S_OK;
  row->id = id;
  row->key = PgInt(r.get(), 0, 0);
  row->items = PgInt(r.get(), 0, 1);
  row->data.assign(PgBytes(r.get(), 0, 2));
  row->typed = true;
  *found = true;
  return S_OK;
}

// The last chunk is the one with the highest id. A writer's batch has to be sent first, as a chunk
// still waiting there could be the last. A key without chunks gives S_OK with *found false.
HRESULT PgEngine::ReadLastChunk(KeyId key, ChunkRow* row, bool* found) {
  *found = false;
  if (writing_) {
    if (HRESULT s = Flush(); s < 0) return s;
  }
  static const PgStatement s{
      "last_chunk",
      "SELECT id, items, data FROM mbport_chunks WHERE key = $1 ORDER BY id "
      "DESC LIMIT 1",
      1};
  PgResult r;
  if (HRESULT st = conn_.Run(s, PgParams().Int(key), &r); st < 0) return st;
  if (Pq().ntuples(r.get()) == 0) return S_OK;
  row->id = PgInt(r.get(), 0, 0);
  row->key = key;
  row->items = PgInt(r.get(), 0, 1);
  row->data.assign(PgBytes(r.get(), 0, 2));
  row->typed = true;
  *found = true;
  return S_OK;
}

HRESULT PgEngine::ReadIndexRow(KeyId key, std::int64_t bucket,
                               std::string* data, bool* found) {
  *found = false;
  if (writing_) {
    // The batch answers for itself, so no flush is needed. A true return with a null pointer
    // settles that the row isn't there, and the database must not be asked, as it could still hold
    // an older state.
    if (const std::string* pending = nullptr;
        batch_.IndexPending(key, bucket, &pending)) {
      *found = pending != nullptr;
      if (*found) *data = *pending;
      return S_OK;
    }
  }
  // Both key and bucket must match the path look-up. As with the chunk, the answer serves once,
  // because the swap gives the data away; an index row found missing is reported from here too.
  if (item_ahead_.index_valid && item_ahead_.key == key &&
      item_ahead_.bucket == bucket) {
    item_ahead_.index_valid = false;
    *found = item_ahead_.index_found;
    if (*found) data->swap(item_ahead_.index);
    return S_OK;
  }
  static const PgStatement s{
      "read_index_row",
      "SELECT data FROM mbport_item_index WHERE key = $1 AND bucket = $2", 2};
  PgResult r;
  if (HRESULT st = conn_.Run(s, PgParams().Int(key).Int(bucket), &r); st < 0) {
    return st;
  }
  if (Pq().ntuples(r.get()) == 0) return S_OK;
  data->assign(PgBytes(r.get(), 0, 0));
  *found = true;
  return S_OK;
}

HRESULT PgEngine::ScanChunks(const ChunkVisitor& visit) {
  return Guarded([&] { return ScanChunksPaged(visit); });
}

// The order by key and id brings the chunks of a key together. Pages are cut by rows and by bytes,
// so the scan ends at an empty page, as in ScanKeyDataPaged. The ChunkRow is reused from visit to
// visit.
HRESULT PgEngine::ScanChunksPaged(const ChunkVisitor& visit) {
  if (HRESULT s = Flush(); s < 0) return s;
  if (version_ < 5) return S_OK;
  static const PgStatement s{
      "scan_chunks",
      "SELECT id, key, items, data FROM (SELECT *, sum(length(data)) OVER "
      "(ORDER BY key, id) AS upto FROM (SELECT id, key, items, data FROM "
      "mbport_chunks WHERE (key, id) > ($1, $2) ORDER BY key, id LIMIT $3) "
      "AS batch) AS counted WHERE upto - length(data) < $4 ORDER BY key, id",
      4};
  ChunkRow row;
  // Before every row, however damaged its key.
  KeyId key = std::numeric_limits<KeyId>::min();
  std::int64_t id = 0;
  for (;;) {
    PgResult r;
    if (HRESULT st = conn_.Run(
            s, PgParams().Int(key).Int(id).Int(kScanRows).Int(kScanBytes), &r);
        st < 0) {
      return st;
    }
    const int n = Pq().ntuples(r.get());
    if (n == 0) return S_OK;
    for (int i = 0; i < n; ++i) {
      row.id = id = PgInt(r.get(), i, 0);
      row.key = key = PgInt(r.get(), i, 1);
      row.items = PgInt(r.get(), i, 2);
      row.data.assign(PgBytes(r.get(), i, 3));
      row.typed = true;
      visit(row);
    }
  }
}

HRESULT PgEngine::ScanIndexRows(const IndexRowVisitor& visit) {
  return Guarded([&] { return ScanIndexRowsPaged(visit); });
}

// No byte limit applies here, so a page shorter than kScanRows is the last. The pair of key and
// bucket says where the next page starts.
HRESULT PgEngine::ScanIndexRowsPaged(const IndexRowVisitor& visit) {
  if (HRESULT s = Flush(); s < 0) return s;
  if (version_ < 5) return S_OK;
  static const PgStatement s{
      "scan_index",
      "SELECT key, bucket, data FROM mbport_item_index WHERE (key, bucket) > "
      "($1, $2) ORDER BY key, bucket LIMIT $3",
      3};
  // The lowest possible key, so that rows with negative keys are visited as well.
  KeyId key = std::numeric_limits<KeyId>::min();
  std::int64_t bucket = 0;
  for (;;) {
    PgResult r;
    if (HRESULT st =
            conn_.Run(s, PgParams().Int(key).Int(bucket).Int(kScanRows), &r);
        st < 0) {
      return st;
    }
    const int n = Pq().ntuples(r.get());
    for (int i = 0; i < n; ++i) {
      key = PgInt(r.get(), i, 0);
      bucket = PgInt(r.get(), i, 1);
      // The data is a view into this page's result, which is freed before the next page is read; a
      // visitor that keeps the bytes must copy them.
      visit(key, bucket, PgBytes(r.get(), i, 2));
    }
    if (n < kScanRows) return S_OK;
  }
}

}  // namespace mb
