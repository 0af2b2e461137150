// The engine interface: what the store needs of a database engine, one
// connection's transactions and the rows it keeps, as kept. An engine is a
// dialect (its SQL, its connection, the row primitives below) and knows no
// rule of the store: the packed-row core (packed_core.h) builds keys and
// items from its rows, and validates every row it is handed, for a store's
// rows are outside input (a file may come from elsewhere, a backup, a
// damaged disk).
//
// Layouts, by schema version: 1 and 2 keep a row per key (id, parent,
// name) and a row per item; 2 adds the history; 3 packs a key's items into
// its row (packed_items.h) with the numbers of its items and children,
// keeps values too large to pack in rows of their own, and gives the root
// a row (id kRootKey, parent kNoKey, no name); 4 gives each revision of
// the history its identity; 5 bounds a key's row: the items after its
// first chunk go to chunk rows, with an index of them by identifier
// (item_chunks.h).
//
// A failure is a status as the Admin Base interface reports it (148 busy,
// 8 out of space, 5 refused, ...); the engine also sets the thread's error
// description (platform/com.h) to its own reason for it.
#ifndef MBPORT_STORE_ROW_ENGINE_H_
#define MBPORT_STORE_ROW_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "store/store_rows.h"

namespace mb {

// The schema version this build writes; it reads every one from 1 on.
inline constexpr int kSchemaVersion = 5;

// The batch contract. An enumeration's first request of a key's children
// asks for kFirstBatchRows of them, after id 0; of its items, for
// kFirstBatchRows of them or kFirstBatchBytes of values, after row 0. An
// engine that fetches ahead fetches such first batches, and serves exactly
// such requests from what it fetched.
inline constexpr std::size_t kFirstBatchRows = 256;
inline constexpr std::size_t kFirstBatchBytes = 256 * 1024;

// A key's row as kept. What the engine did not read is left as it was.
struct KeyRow {
  KeyId id = kNoKey;
  KeyId parent = kNoKey;
  std::string name;  // its bytes as kept: UTF-16LE when sound
  std::int64_t subkeys = 0;
  std::int64_t items = 0;
  std::string data;  // the packed items (layout 3), its first chunk's (5)
  // False when a column held a value of another type than the layout's
  // (SQLite keeps any value in any column): the row is damaged.
  bool typed = true;
  // What the engine saw of the rows whose parent is this key when it read
  // the row (see ListChildren): -1 when it did not look, 0 when there are
  // none, else at least that many.
  std::int64_t children_seen = -1;

  // Exchanges the rows, their strings' storage too: rows change places
  // between a listing and the rows kept from it without an allocation.
  void swap(KeyRow& other) noexcept {
    std::swap(id, other.id);
    std::swap(parent, other.parent);
    name.swap(other.name);
    std::swap(subkeys, other.subkeys);
    std::swap(items, other.items);
    data.swap(other.data);
    std::swap(typed, other.typed);
    std::swap(children_seen, other.children_seen);
  }
};

// A new key's row, to be written: the views are valid for the call only.
struct NewKeyRow {
  KeyId id = kNoKey;
  KeyId parent = kNoKey;
  std::string_view name;  // UTF-16LE
  std::int64_t subkeys = 0;
  std::int64_t items = 0;
  std::string_view data;
};

// A change of an existing key's row: its number of children by
// more_subkeys; with sets_items, its number of items to items; and with
// sets_data, its packed items to data.
struct KeyRowChange {
  KeyId id = kNoKey;
  std::int64_t more_subkeys = 0;
  bool sets_items = false;
  std::int64_t items = 0;
  bool sets_data = false;
  std::string_view data;  // valid for the call only

  static KeyRowChange Subkeys(KeyId id, std::int64_t more) {
    return {id, more, false, 0, false, {}};
  }
  static KeyRowChange Count(KeyId id, std::int64_t more, std::int64_t n) {
    return {id, more, true, n, false, {}};
  }
  static KeyRowChange Items(KeyId id, std::int64_t more, std::int64_t n,
                            std::string_view data) {
    return {id, more, true, n, true, data};
  }
};

// A chunk row (layout 5), as kept: the chunk's id, its key, the number of
// items it says it holds, and their packed bytes. What the engine did not
// read is left as it was.
struct ChunkRow {
  std::int64_t id = 0;
  KeyId key = kNoKey;
  std::int64_t items = 0;
  std::string data;
  bool typed = true;  // as KeyRow::typed

  void swap(ChunkRow& other) noexcept {
    std::swap(id, other.id);
    std::swap(key, other.key);
    std::swap(items, other.items);
    data.swap(other.data);
    std::swap(typed, other.typed);
  }
};

// A chunk row to be written: the view is valid for the call only.
struct ChunkWrite {
  std::int64_t id = 0;
  KeyId key = kNoKey;
  std::int64_t items = 0;
  std::string_view data;
};

// A path to resolve below base, its names' bytes as kept (UTF-16LE), one
// below another; and, when has_item, the identifier of the item of its
// key that the caller reads next, and its bucket in the index (layout 5),
// which an engine that fetches ahead may fetch with the key's row: the
// index row, and the chunk row it names for the identifier. The views are
// valid for the call only.
struct PathLookup {
  KeyId base = kNoKey;
  std::span<const std::string> names;
  bool has_item = false;
  std::uint32_t identifier = 0;
  std::int64_t bucket = 0;
};

// What a path's resolution found: ids[i] is the key the first i + 1
// names name, up to the first name that is not there (ids is shorter
// then). When the whole path is there, the engine may give its key's row
// too, as ReadKeyRow reads it with its data, with has_row (never on the
// layouts of a row per item).
struct PathFound {
  std::vector<KeyId> ids;
  bool has_row = false;
  KeyRow row;
};

// An item's row in layouts 1 and 2, its numbers as kept (an earlier build
// or damage may have put anything there).
struct ItemRow {
  std::int64_t row = 0;  // grows with creation order
  KeyId key = kNoKey;
  std::int64_t identifier = 0;
  std::int64_t attributes = 0;
  std::int64_t user_type = 0;
  std::int64_t data_type = 0;
  std::int64_t data_tag = 0;
  std::string value;
};

// A large value's row (layout 3).
struct LargeValueRow {
  std::int64_t id = 0;
  KeyId key = kNoKey;  // the key whose item it is
  std::string value;
  bool typed = true;  // as KeyRow::typed
};

// Scans of every row, for checking a whole store. A visitor must not call
// the engine that scans; what it is given is valid for the call only.
using KeyNameVisitor =
    std::function<void(KeyId id, KeyId parent, std::string_view name)>;
using KeyDataVisitor = std::function<void(const KeyRow& row)>;
using LargeValueVisitor =
    std::function<void(std::int64_t id, KeyId key, std::int64_t size)>;
using ItemIdentifierVisitor =
    std::function<void(KeyId key, std::int64_t identifier)>;
using ChunkVisitor = std::function<void(const ChunkRow& row)>;
using IndexRowVisitor =
    std::function<void(KeyId key, std::int64_t bucket, std::string_view data)>;

// Why a large value of key's, the row id, could not be deleted.
inline std::string NotKeysLargeValue(KeyId key, std::int64_t id) {
  return "damaged: key #" + std::to_string(key) +
         ": the row of one of its values, " + std::to_string(id) +
         ", is missing or another key's";
}

// Why a chunk of key's, the row id, could not be changed or deleted.
inline std::string NotKeysChunk(KeyId key, std::int64_t id) {
  return "damaged: key #" + std::to_string(key) + ": its chunk " +
         std::to_string(id) + " is missing or another key's";
}

class RowEngine {
 public:
  virtual ~RowEngine() = default;

  // The store as reasons name it ("store PATH"), its password masked.
  virtual const std::string& shown() const = 0;

  // --- Transactions. Every call below but these runs inside the one a
  // Begin call opened; reads see that transaction's own writes.

  // A read-only transaction that sees one snapshot until Rollback. *version
  // is the layout it sees, 0 when there is no store yet (it then reads as
  // empty: no call but Rollback is made).
  [[nodiscard]] virtual HRESULT BeginSnapshot(int* version) = 0;
  // A write transaction holding the store-wide write lock, waited for up to
  // timeout_ms; 148 when it was not had in time. *version is the layout
  // found, 0 when there is no store yet.
  [[nodiscard]] virtual HRESULT BeginWrite(std::uint32_t timeout_ms,
                                           int* version) = 0;
  // Makes the write transaction durable; on failure nothing of it stays
  // and the transaction is over.
  [[nodiscard]] virtual HRESULT Commit() = 0;
  virtual void Rollback() = 0;

  // --- Layouts, in a write transaction.

  // Makes a new store: layout kSchemaVersion with the root's row.
  [[nodiscard]] virtual HRESULT CreateSchema() = 0;
  // Adds to a store of layout 1 or 2 what layouts 3 and 4 have (the
  // history's table for 1, its identities for 2, the packed columns, the
  // large values' table and the root's row), leaving the item rows for the
  // core to pack.
  [[nodiscard]] virtual HRESULT AddPackedLayout(int from_version) = 0;
  // Upgrades a store of layout 3 to 4: gives the history's records their
  // identities (0 for those there are) and stamps layout 4.
  [[nodiscard]] virtual HRESULT AddRevisionIdentities() = 0;
  // Ends an upgrade: counts every key's children into its row, drops the
  // item rows and stamps layout kSchemaVersion.
  [[nodiscard]] virtual HRESULT FinishPackedLayout() = 0;
  // Upgrades a store of layout 4 to 5: adds the chunks' and the index's
  // tables and stamps layout 5, leaving the key rows that hold more than
  // a chunk for the core to split.
  [[nodiscard]] virtual HRESULT AddItemChunks() = 0;
  // The number of item rows whose key has no row.
  [[nodiscard]] virtual HRESULT CountItemRowsWithoutKey(std::int64_t* n) = 0;
  // Replaces *out with up to limit ids above after, in order, of the key
  // rows that hold more than max_items items or max_bytes bytes of them:
  // the rows of layout 3 that an upgrade splits into chunks.
  [[nodiscard]] virtual HRESULT ListOversizedKeys(KeyId after,
                                                  std::size_t limit,
                                                  std::int64_t max_items,
                                                  std::int64_t max_bytes,
                                                  std::vector<KeyId>* out) = 0;

  // --- Key rows.

  // One above the largest id of any key row (1 for a store of the root's
  // row alone): the id a new key gets. In a write transaction.
  [[nodiscard]] virtual HRESULT NextKeyId(KeyId* next) = 0;
  // The id of parent's child of that name (its bytes), or kNoKey.
  [[nodiscard]] virtual HRESULT FindChild(KeyId parent, std::string_view name,
                                          KeyId* child) = 0;
  // Resolves lookup's names as FindChild would, one after another, into
  // *found. An engine whose round trips cost resolves them at once; this
  // one looks them up one by one and gives no row.
  [[nodiscard]] virtual HRESULT ResolvePath(const PathLookup& lookup,
                                            PathFound* found) {
    found->ids.clear();
    found->has_row = false;
    KeyId at = lookup.base;
    for (const std::string& name : lookup.names) {
      if (HRESULT s = FindChild(at, name, &at); s < 0 || at == kNoKey) {
        return s;
      }
      found->ids.push_back(at);
    }
    return S_OK;
  }
  // BeginSnapshot, then, in a store there is, ResolvePath of first: an
  // engine whose round trips cost sends both at once. When it fails, no
  // snapshot is open.
  [[nodiscard]] virtual HRESULT BeginSnapshotAt(const PathLookup& first,
                                                int* version,
                                                PathFound* found) {
    found->ids.clear();
    found->has_row = false;
    if (HRESULT s = BeginSnapshot(version); s < 0 || *version == 0) return s;
    const HRESULT s = ResolvePath(first, found);
    if (s < 0) Rollback();
    return s;
  }
  // Reads id's row into *row: id, parent, name, subkeys and items, and
  // data too with with_data; *found false when there is none.
  [[nodiscard]] virtual HRESULT ReadKeyRow(KeyId id, bool with_data,
                                           KeyRow* row, bool* found) = 0;
  // Replaces *out with up to limit rows whose parent is parent and whose
  // ids are above after, in order of id, reusing the storage of the rows
  // there: id, name, subkeys and items always, data too with with_data. An
  // engine sets a row's children_seen where it can tell cheaply, as the
  // core then needs no listing of a leaf's children.
  [[nodiscard]] virtual HRESULT ListChildren(KeyId parent, KeyId after,
                                             std::size_t limit, bool with_data,
                                             std::vector<KeyRow>* out) = 0;
  // Writes a new key's row. Reads of this transaction see it at once; an
  // engine may send it later, at the latest before its next read or at
  // the commit.
  [[nodiscard]] virtual HRESULT InsertKeyRow(const NewKeyRow& row) = 0;
  // Changes an existing key's row, as InsertKeyRow writes.
  [[nodiscard]] virtual HRESULT UpdateKeyRow(const KeyRowChange& change) = 0;
  // Deletes the rows of every key below key (and key's, unless keep_key)
  // and of their large values, chunks and index, following parent links at
  // most max_levels levels down and never to the root's row. Counts are
  // the caller's to change.
  [[nodiscard]] virtual HRESULT DeleteSubtreeRows(KeyId key, bool keep_key,
                                                  std::size_t max_levels) = 0;
  // Deletes the rows of key's large values, chunks and index, one statement
  // each; its own row is the caller's to change.
  [[nodiscard]] virtual HRESULT DeleteItemRows(KeyId key) = 0;

  // --- Chunks and the index (layout 5, item_chunks.h).

  // One above the largest id of any chunk row (1 when there is none): the
  // id the next chunk gets, which the core gives out. In a write
  // transaction.
  [[nodiscard]] virtual HRESULT NextChunkId(std::int64_t* next) = 0;
  // Replaces *out with key's chunk rows whose ids are above after, in order
  // of id: up to limit of them, stopping once byte_budget bytes are held
  // (at least one row when there is one).
  [[nodiscard]] virtual HRESULT ListChunks(KeyId key, std::int64_t after,
                                           std::size_t limit,
                                           std::size_t byte_budget,
                                           std::vector<ChunkRow>* out) = 0;
  // Reads the chunk row of that id into *row; *found false when there is
  // none. (Whose it is, the caller checks.)
  [[nodiscard]] virtual HRESULT ReadChunk(std::int64_t id, ChunkRow* row,
                                          bool* found) = 0;
  // Reads key's chunk row of the largest id into *row; *found false when
  // key has none.
  [[nodiscard]] virtual HRESULT ReadLastChunk(KeyId key, ChunkRow* row,
                                              bool* found) = 0;
  // Writes a new chunk row, of an id NextChunkId gave, as InsertKeyRow
  // writes.
  [[nodiscard]] virtual HRESULT InsertChunk(const ChunkWrite& chunk) = 0;
  // Changes key's chunk row of that id, or deletes it. One that is not
  // there, or is another key's, is damage (1392, the reason in the words
  // of NotKeysChunk), found at once or at the latest by the commit.
  [[nodiscard]] virtual HRESULT UpdateChunk(const ChunkWrite& chunk) = 0;
  [[nodiscard]] virtual HRESULT DeleteChunk(std::int64_t id, KeyId key) = 0;
  // key's index row of that bucket into *data; *found false when there is
  // none.
  [[nodiscard]] virtual HRESULT ReadIndexRow(KeyId key, std::int64_t bucket,
                                             std::string* data,
                                             bool* found) = 0;
  // Writes key's index row of that bucket, in place of the one there, or
  // deletes it; and deletes every index row of key's.
  [[nodiscard]] virtual HRESULT WriteIndexRow(KeyId key, std::int64_t bucket,
                                              std::string_view data) = 0;
  [[nodiscard]] virtual HRESULT DeleteIndexRow(KeyId key,
                                               std::int64_t bucket) = 0;
  [[nodiscard]] virtual HRESULT DeleteIndexRows(KeyId key) = 0;

  // --- Large values (layout 3 and up).

  // Replaces *out with the rows of those ids that are there, in any order.
  [[nodiscard]] virtual HRESULT ReadLargeValues(
      std::span<const std::int64_t> ids, std::vector<LargeValueRow>* out) = 0;
  // Writes a large value of key's; *id is its row's id (above 0).
  [[nodiscard]] virtual HRESULT InsertLargeValue(KeyId key,
                                                 std::string_view value,
                                                 std::int64_t* id) = 0;
  // Deletes key's large value of that id. One that is not there, or is
  // another key's, is damage (1392, the reason naming key, in the words of
  // NotKeysLargeValue), found at once or at the latest by the commit: a
  // damaged item must not take another key's value with it.
  [[nodiscard]] virtual HRESULT DeleteLargeValue(std::int64_t id,
                                                 KeyId key) = 0;

  // --- Item rows (layouts 1 and 2).

  // Replaces *out with key's item rows above after_row, in order: up to
  // limit of them, stopping once byte_budget bytes of values are held (at
  // least one row when there is one).
  [[nodiscard]] virtual HRESULT ListItemRows(KeyId key, std::int64_t after_row,
                                             std::size_t limit,
                                             std::size_t byte_budget,
                                             std::vector<ItemRow>* out) = 0;
  // The first of key's item rows with that identifier.
  [[nodiscard]] virtual HRESULT FindItemRow(KeyId key, std::int64_t identifier,
                                            ItemRow* row, bool* found) = 0;
  // Replaces *out with the item rows after (after_key, after_row) in the
  // order of key, then row, across keys, bounded as ListItemRows.
  [[nodiscard]] virtual HRESULT ListAllItemRows(KeyId after_key,
                                                std::int64_t after_row,
                                                std::size_t limit,
                                                std::size_t byte_budget,
                                                std::vector<ItemRow>* out) = 0;

  // --- Scans, in a snapshot. The database engines stream them: their
  // memory use does not grow with the number of rows.

  // Every key row but the root's, by parent, then the name's bytes, then
  // id: rows of one parent and one name come together.
  [[nodiscard]] virtual HRESULT ScanKeyNames(const KeyNameVisitor& visit) = 0;
  // Every key row, the root's too (layout 3), in order of id: id, parent,
  // subkeys, items and data.
  [[nodiscard]] virtual HRESULT ScanKeyData(const KeyDataVisitor& visit) = 0;
  // Every large value's row, in order of id, with its size.
  [[nodiscard]] virtual HRESULT ScanLargeValues(
      const LargeValueVisitor& visit) = 0;
  // Every item row (layouts 1 and 2), by key, then identifier, then row.
  [[nodiscard]] virtual HRESULT ScanItemRows(
      const ItemIdentifierVisitor& visit) = 0;
  // Every chunk row (layout 5), by key, then id; and every index row, by
  // key, then bucket.
  [[nodiscard]] virtual HRESULT ScanChunks(const ChunkVisitor& visit) = 0;
  [[nodiscard]] virtual HRESULT ScanIndexRows(const IndexRowVisitor& visit) = 0;
  // The engine's own check of its storage (pages, indexes, values of the
  // wrong type): appends a line for each problem to *problems.
  [[nodiscard]] virtual HRESULT CheckStorage(
      std::vector<std::string>* problems) = 0;

  // --- History (store_history.h), in layout 2 and up.

  // The newest revision and the oldest record kept (newest + 1 when none).
  [[nodiscard]] virtual HRESULT ReadRevisionSpan(std::uint64_t* newest,
                                                 std::uint64_t* oldest) = 0;
  // Replaces *out with up to limit records of the revisions above after,
  // in order.
  [[nodiscard]] virtual HRESULT ListRevisions(
      std::uint64_t after, std::size_t limit,
      std::vector<RevisionRecord>* out) = 0;
  // In a write transaction: records changes as revision (one above the
  // newest ever recorded) with its identity, and drops the records of
  // revisions keep or more below it (keep is at least 1).
  [[nodiscard]] virtual HRESULT AppendRevision(std::uint64_t revision,
                                               std::string_view changes,
                                               std::uint64_t identity,
                                               std::uint64_t keep) = 0;
  // Outside a transaction: returns once another session may have committed
  // a write transaction since this session's last snapshot began, at once
  // when one has, or when timeout_ms have passed. Returning early is
  // allowed; missing a commit is not.
  [[nodiscard]] virtual HRESULT WaitForCommit(std::uint32_t timeout_ms) = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_ROW_ENGINE_H_
