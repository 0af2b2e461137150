// The packed-row core: the one implementation of StoreSession, over any
// engine's row primitives (row_engine.h). It keeps a key's items packed in
// bounded chunks (item_chunks.h): the first in the key's row, the rest in
// chunk rows with an index of them by identifier; large values in rows of
// their own; and reads stores of the earlier layouts as they are,
// converting them at their first write.
//
// Every row an engine hands it is outside input and is validated where it
// is read: names (1 to kMaxKeyNameLen code units, none 0 or '/'), the
// packed bytes, counts against the rows, a large value's owner and size,
// the root's row never listed as a child, and no walk deeper than
// kMaxKeyDepth levels. A violation is ERROR_FILE_CORRUPT, the reason
// naming the key; a delete refuses a damaged subtree before it deletes
// anything.
//
// A write transaction holds back what it writes so that each row is
// written once: the keys it makes until their items are known (an import
// names a key's children before it gives their items), the open key's
// chunk of items and index row until it moves on to another chunk, row or
// key, and changes of children counts; everything is written before a read
// of rows that could see it, and at the commit. So a writer holds one
// chunk of a key at a time, whatever the key's size. A snapshot keeps the
// rows of the children it listed (up to a bound) for the reads of their
// items that a walk makes next, and reads a key's chunks one after the
// other.
//
// One thread; the engine belongs to the core.
#ifndef MBPORT_STORE_PACKED_CORE_H_
#define MBPORT_STORE_PACKED_CORE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/held_keys.h"
#include "store/item_chunks.h"
#include "store/packed_items.h"
#include "store/row_engine.h"
#include "store/store_session.h"

namespace mb {

class PackedCore final : public StoreSession {
 public:
  explicit PackedCore(std::unique_ptr<RowEngine> engine);
  ~PackedCore() override;
  PackedCore(const PackedCore&) = delete;
  PackedCore& operator=(const PackedCore&) = delete;

  HRESULT BeginSnapshot() override;
  HRESULT BeginWrite(std::uint32_t timeout_ms, KeyId* first_new_key) override;
  HRESULT Commit() override;
  void Rollback() override;

  HRESULT FindChild(KeyId parent, std::u16string_view name,
                    KeyId* child) override;
  // In a snapshot, the engine resolves the path, at once where it can,
  // and the row of its key comes with it: its first read also begins the
  // engine's snapshot (BeginSnapshotAt).
  HRESULT FindPath(KeyId base, std::span<const std::u16string_view> names,
                   std::optional<std::uint32_t> item,
                   std::vector<KeyId>* ids) override;
  HRESULT InsertKey(KeyId parent, std::u16string_view name,
                    KeyId* child) override;
  HRESULT DeleteSubtree(KeyId key, bool keep_key) override;
  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       std::vector<ChildKey>* out) override;
  HRESULT ListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                    std::size_t byte_budget,
                    std::vector<StoredItem>* out) override;
  HRESULT FindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                   bool* found) override;
  HRESULT FindItemAttributes(KeyId key, std::uint32_t identifier,
                             std::uint32_t* attributes, bool* found) override;
  HRESULT ListItemAttributes(KeyId key, std::size_t limit,
                             std::vector<ItemAttributes>* out,
                             bool* complete) override;
  HRESULT MayHoldClearItems(KeyId key, bool* may) override;
  HRESULT ClearItemsSealed(KeyId key) override;
  HRESULT InsertItem(KeyId key, const Item& item, bool sealed) override;
  HRESULT ReplaceItem(KeyId key, const Item& item, bool sealed) override;
  HRESULT DeleteItem(KeyId key, std::uint32_t identifier, bool* found) override;
  HRESULT DeleteAllItems(KeyId key, bool* any) override;
  HRESULT ReadKeyCounts(KeyId key, KeyCounts* counts, bool* kept) override;

  HRESULT RecordRevision(std::string_view changes, std::uint64_t keep,
                         std::uint64_t* revision) override;
  HRESULT ReadRevisionSpan(std::uint64_t* newest,
                           std::uint64_t* oldest) override;
  HRESULT ListRevisions(std::uint64_t after, std::size_t limit,
                        std::vector<RevisionRecord>* out) override;
  HRESULT WaitForCommit(std::uint32_t timeout_ms) override;

  HRESULT ScanKeys(const KeyRowVisitor& visit) override;
  HRESULT ScanItems(const ItemRowVisitor& visit) override;
  HRESULT CheckStorage(std::vector<std::string>* problems) override;

 private:
  enum class Mode { kNone, kSnapshot, kWrite };

  // The key whose items a write transaction holds: the numbers its row
  // has as this transaction left them, one chunk of its items, and one
  // index row.
  struct OpenItems {
    KeyId key = kNoKey;
    std::int64_t items = 0;      // the key's items, every chunk's
    std::int64_t row_items = 0;  // as its row was last written or read
    std::int64_t first = 0;      // of them in its row, the first chunk
    // The chunk in memory: its id (kKeyRowChunk: the key's row), its
    // entries, whether they changed since they were read, and whether a
    // chunk row has its id yet.
    bool loaded = false;
    std::int64_t chunk = kKeyRowChunk;
    PackedItemList list;
    bool changed = false;
    bool stored = true;
    // The chunk a new item goes to, once known.
    bool last_known = false;
    std::int64_t last = kKeyRowChunk;
    // The index row in memory, whether it changed and whether it has a row.
    bool bucket_loaded = false;
    IndexBucket bucket;
    bool bucket_changed = false;
    bool bucket_stored = false;
    // Every index row of the key's was made by this transaction, none of a
    // bucket above newest_bucket: those need no reading.
    bool index_new = false;
    std::int64_t newest_bucket = -1;
    // The key's index holds the mark of items kept in the clear
    // (kClearMarkBucket), as this transaction read or wrote it.
    bool clear_marked = false;
    PackedEntry entry;   // storage reused for reading one of them
    KeyRow row;          // and for reading the key's row
    ChunkRow chunk_row;  // and a chunk row

    // More items than its row holds: its index is kept.
    bool chunked() const { return items > first; }
    void Clear();
  };

  // A key row a snapshot read, with the chunk of its items being read, the
  // chunks fetched after it, and what the last look-up by identifier read
  // (an index row and a chunk).
  struct ReadRow {
    KeyId key = kNoKey;
    KeyRow row;
    std::int64_t chunk = kKeyRowChunk;
    ChunkRow chunk_row;  // when chunk is a chunk row's
    PackedItemReader reader{std::string_view()};
    std::size_t place = 0;  // of the entry read last in the chunk
    PackedEntry entry;      // that entry, without its value
    std::vector<ChunkRow> ahead;
    std::size_t ahead_at = 0;
    IndexBucket bucket;
    bool bucket_valid = false;
    ChunkRow found_row;  // id 0: none

    // Reads the key's row from its first entry.
    void Start();
  };

  // --- Transactions (packed_core.cc).

  // Forgets what belongs to the transaction that ends.
  void Forget();
  // In a snapshot: begins the engine's, unless it has begun. BeginSnapshot
  // leaves that to the first read, so that an engine may send the begin
  // with it: first, when given, is that read, a path, resolved into
  // *found.
  [[nodiscard]] HRESULT Begun(const PathLookup* first = nullptr,
                              PathFound* found = nullptr);
  // In a write transaction: refuses a call from a snapshot.
  [[nodiscard]] HRESULT RefuseUnlessWriting() const;

  // --- Validation (packed_core.cc): each the status of a row that does not
  // hold together, 1392 with the reason naming the key.

  [[nodiscard]] HRESULT Damaged(KeyId key, std::string_view why) const;
  // A row read by its id: there, typed, with counts that can be.
  [[nodiscard]] HRESULT CheckRow(KeyId key, const KeyRow& row,
                                 bool found) const;
  // A row listed as one of parent's children: CheckRow's, and a name that
  // can be, decoded into *name, and not the root's row.
  [[nodiscard]] HRESULT CheckChildRow(KeyId parent, const KeyRow& row,
                                      std::u16string* name) const;
  // A legacy item row as an item, its numbers in range.
  [[nodiscard]] HRESULT ItemFromRow(const ItemRow& row, StoredItem* out) const;

  // A chunk row read as key's: its, typed, its entries whole and as many
  // as it says, within a chunk's bounds.
  [[nodiscard]] HRESULT CheckChunk(KeyId key, const ChunkRow& row,
                                   bool found) const;
  // The first chunk of key's row, of entries items: within a chunk's
  // bounds in this layout.
  [[nodiscard]] HRESULT CheckFirstChunk(KeyId key, std::size_t entries,
                                        std::size_t bytes) const;

  // --- Reads (packed_core_reads.cc).

  // Reads key's row into read_, unless it is there already: from the rows
  // prefetched, or from the engine.
  [[nodiscard]] HRESULT ReadKeyRow(KeyId key);
  // Keeps row, listed as a child, for ReadKeyRow; what is kept is bounded.
  void Prefetch(KeyRow* row);
  // Makes read_ read the chunk of position's, after the entry at it.
  // *there is false when the key has no such chunk.
  [[nodiscard]] HRESULT SeekRead(std::int64_t position, bool* there);
  // Moves read_ to the chunk after its own; *more is false at the end.
  [[nodiscard]] HRESULT NextReadChunk(bool* more);
  // Looks the item of identifier up in read_'s key: *found, and then
  // read_.entry, *value (inline) and *position say what and where.
  [[nodiscard]] HRESULT FindRead(std::uint32_t identifier, bool* found,
                                 std::string_view* value,
                                 std::int64_t* position);
  // Looks the item of identifier up in key, in the open key's chunks in a
  // write transaction, else in read_: *found, and then *entry (read_'s or
  // open_'s), *value (inline) and *position say what and where.
  [[nodiscard]] HRESULT FindEntry(KeyId key, std::uint32_t identifier,
                                  bool* found, const PackedEntry** entry,
                                  std::string_view* value,
                                  std::int64_t* position);
  // The position of the place-th item of chunk, as this layout numbers
  // them (the layouts before chunks count from the first item), and back.
  std::int64_t Position(std::int64_t chunk, std::size_t place) const;
  void Unposition(std::int64_t position, std::int64_t* chunk,
                  std::size_t* place) const;
  // The item of entry with its value: inline, the bytes given, or else
  // read from its row.
  [[nodiscard]] HRESULT CopyEntry(KeyId key, const PackedEntry& entry,
                                  std::string_view inline_value, Item* item);
  // Reads the large values wanted_ names into the items of *out, each
  // checked to be its key's and of its entry's size.
  [[nodiscard]] HRESULT ReadLargeValues(KeyId key,
                                        std::vector<StoredItem>* out);
  // After a reading of the snapshot's chunk: the status of its bytes.
  [[nodiscard]] HRESULT Cut(KeyId key) const;
  // ListItems and FindItem of the layouts of an item row per item.
  [[nodiscard]] HRESULT ListItemRows(KeyId key, std::int64_t after_row,
                                     std::size_t limit, std::size_t budget,
                                     std::vector<StoredItem>* out);
  [[nodiscard]] HRESULT FindItemRow(KeyId key, std::uint32_t identifier,
                                    StoredItem* item, bool* found);
  // ListItems of the open key in a write transaction.
  [[nodiscard]] HRESULT ListOpenItems(KeyId key, std::int64_t after_row,
                                      std::size_t limit, std::size_t budget,
                                      std::vector<StoredItem>* out);

  // --- Writes (packed_core_writes.cc).

  // Makes key the open one, its row read, having written what was held of
  // the one open before.
  [[nodiscard]] HRESULT OpenKey(KeyId key);
  // Writes what is held of the open key: its chunk, its index row and its
  // row's numbers, with the change of its children count so far.
  [[nodiscard]] HRESULT WriteOpenKey();

  // --- The open key's chunks (packed_core_chunks.cc).

  // Makes the open key's chunk of that id the one in memory, having
  // written the one there before. Without found, a chunk that is not there
  // is damage; with it, *found says.
  [[nodiscard]] HRESULT LoadChunk(std::int64_t chunk, bool* found = nullptr);
  // Makes the open key's chunk row after the chunk of id after the one in
  // memory; *more is false when there is none.
  [[nodiscard]] HRESULT LoadNextChunk(std::int64_t after, bool* more);
  // Makes row, key's chunk row as read, the chunk in memory.
  [[nodiscard]] HRESULT AdoptChunk(const ChunkRow& row);
  // Writes the chunk in memory if it changed (the key's row for the
  // first).
  [[nodiscard]] HRESULT WriteChunk();
  // Makes the index row of bucket the one in memory, having written the
  // one there before; and writes it if it changed.
  [[nodiscard]] HRESULT LoadBucket(std::int64_t bucket);
  [[nodiscard]] HRESULT WriteBucket();
  // Finds the open key's item of identifier: *found, and then its chunk is
  // the one in memory and *at its place there.
  [[nodiscard]] HRESULT Locate(std::uint32_t identifier, bool* found,
                               std::size_t* at);
  // Adds an item (with large_row, its value's row; with sealed, its value
  // sealed), or the bytes of a whole entry (which say whether it is), to
  // the open key's last chunk, or to a new one after it when it is full.
  [[nodiscard]] HRESULT Append(const Item& item, std::int64_t large_row,
                               bool sealed);
  [[nodiscard]] HRESULT AppendEntry(const PackedEntry& read,
                                    std::string_view entry);
  [[nodiscard]] HRESULT AppendTo(std::uint32_t identifier,
                                 std::size_t entry_bytes, bool clear,
                                 const Item* item, std::int64_t large_row,
                                 bool sealed, std::string_view entry);
  // The open key, beyond its row, holds an item kept in the clear: its
  // index has the mark of it.
  [[nodiscard]] HRESULT MarkClear();
  // Indexes the first chunk's items, as the open key's second chunk
  // begins.
  [[nodiscard]] HRESULT MakeIndex();
  // Takes the item at of the chunk in memory out, and its index entry.
  [[nodiscard]] HRESULT EraseAt(std::size_t at);
  // A chunk id no chunk row has, for a new one.
  [[nodiscard]] HRESULT NewChunkId(std::int64_t* id);
  // Writes everything the transaction holds back.
  [[nodiscard]] HRESULT WritePending();
  // Writes the row of the held key id, with subkeys children, n items of
  // data, and forgets it as held.
  [[nodiscard]] HRESULT WriteHeldKey(const HeldKeys::Key& key,
                                     std::int64_t subkeys, std::size_t n,
                                     std::string_view data);
  [[nodiscard]] HRESULT WriteNewKeyRow(const NewKeyRow& row);
  // The change of parent's children count held back, taken out.
  std::int64_t TakeMoreSubkeys(KeyId key);
  // A large value of item, of key, gets its row now, *row its id; else
  // *row is 0.
  [[nodiscard]] HRESULT StoreLargeValue(KeyId key, const Item& item,
                                        std::int64_t* row);
  // Deletes the row of the value of the item at in the open key's chunk,
  // if it has one.
  [[nodiscard]] HRESULT DropLargeValue(std::size_t at);
  // Reads the subtree below key (key's own row too) as a delete will
  // remove it, every row validated, so that a damaged subtree is refused
  // before anything of it is deleted. *row is key's row.
  [[nodiscard]] HRESULT CheckSubtree(KeyId key, KeyRow* row);
  void DiscardPending();
  // Marks of the keys this transaction made, by their id less its first.
  bool Marked(const std::vector<bool>& marks, KeyId key) const;
  void Mark(std::vector<bool>* marks, KeyId key);

  // --- Upgrade (packed_core_upgrade.cc).

  // An earlier layout to this build's, inside the write transaction: its
  // commit makes the new layout whole; a failure before leaves the old one
  // whole.
  [[nodiscard]] HRESULT Upgrade(int from_version);
  // Layouts 1 and 2: every key's item rows into its chunks.
  [[nodiscard]] HRESULT PackItemRows();
  // Layouts 3 and 4: every key row holding more than a chunk, into chunks.
  [[nodiscard]] HRESULT SplitKeyRows();
  // Makes key the open one with no items, its row's to be written anew.
  void Rebuild(KeyId key);

  std::unique_ptr<RowEngine> engine_;
  Mode mode_ = Mode::kNone;
  bool begun_ = false;  // the engine's snapshot, in Mode::kSnapshot
  int version_ = 0;     // of the layout the transaction sees; 0: no store

  // A large value a read needs: its row, its entry's size and item, and
  // the index of the item it goes to in the read's result.
  struct LargeWanted {
    std::int64_t id;
    std::uint32_t size;
    std::uint32_t identifier;
    std::size_t at;
  };

  // Of a snapshot: the row read last (a write transaction's scratch row),
  // and the rows of children listed and not read yet.
  ReadRow read_;
  using PrefetchedRows = std::unordered_map<KeyId, KeyRow>;
  PrefetchedRows prefetched_;
  std::size_t prefetched_bytes_ = 0;
  std::size_t missed_while_full_ = 0;  // reads of rows not kept, since a hit
  // Nodes of rows read, their storage kept for the next ones.
  std::vector<PrefetchedRows::node_type> spare_rows_;
  // Storage reused by each read.
  std::vector<KeyRow> listed_;
  std::vector<ItemRow> item_rows_;
  std::vector<LargeWanted> wanted_;
  std::vector<std::int64_t> wanted_ids_;
  std::vector<LargeValueRow> large_;
  std::vector<StoredItem> one_;
  std::string index_bytes_;

  // Of a write transaction: its first key, the id of the next key it
  // makes, the key whose items it holds, the changes of children counts
  // not yet written, which of its own keys have had their row written with
  // items and which have had a child's row written, and the keys it made
  // whose rows wait.
  KeyId first_new_key_ = 0;
  KeyId next_key_ = 1;
  std::int64_t next_chunk_ = 0;  // 0: not yet asked
  OpenItems open_;
  std::map<KeyId, std::int64_t> more_subkeys_;
  std::vector<bool> new_with_items_;
  std::vector<bool> children_written_;
  HeldKeys held_;
  std::string name_bytes_;  // a name's bytes, FindChild's for InsertKey
  // FindPath's: its names' bytes, and what the engine found.
  std::vector<std::string> path_bytes_;
  PathFound path_found_;
};

}  // namespace mb

#endif  // MBPORT_STORE_PACKED_CORE_H_
