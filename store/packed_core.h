// The packed-row core: the one implementation of StoreSession, over any
// engine's row primitives (row_engine.h). It keeps a key's items packed in
// the key's row (packed_items.h), large values in rows of their own, and
// reads stores of the earlier row-per-item layouts as they are, converting
// them at their first write.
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
// items until it moves on to another key, and changes of children counts;
// everything is written before a read of rows that could see it, and at the
// commit. A snapshot keeps the rows of the children it listed (up to a
// bound) for the reads of their items that a walk makes next.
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
#include <vector>

#include "store/held_keys.h"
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
  HRESULT ListItemAttributes(KeyId key,
                             std::vector<ItemAttributes>* out) override;
  HRESULT InsertItem(KeyId key, const Item& item, bool sealed) override;
  HRESULT ReplaceItem(KeyId key, const Item& item, bool sealed) override;
  HRESULT DeleteItem(KeyId key, std::uint32_t identifier, bool* found) override;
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

  // The key whose items a write transaction holds.
  struct OpenItems {
    KeyId key = kNoKey;
    PackedItemList items;
    bool changed = false;  // since the key's row was read
    PackedEntry entry;     // storage reused for reading one of them
    void Clear() {
      key = kNoKey;
      items.Clear();
      changed = false;
    }
  };

  // The key row a snapshot read last, held while its items are read.
  struct ReadRow : PackedRowCursor {
    KeyId key = kNoKey;
    KeyRow row;
  };

  // --- Transactions (packed_core.cc).

  // Forgets what belongs to the transaction that ends.
  void Forget();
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

  // --- Reads (packed_core_reads.cc).

  // Reads key's row into read_, unless it is there already: from the rows
  // prefetched, or from the engine.
  [[nodiscard]] HRESULT ReadKeyRow(KeyId key);
  // Keeps row, listed as a child, for ReadKeyRow; what is kept is bounded.
  void Prefetch(KeyRow* row);
  // The item of entry with its value: inline, the bytes given, or else
  // read from its row.
  [[nodiscard]] HRESULT CopyEntry(KeyId key, const PackedEntry& entry,
                                  std::string_view inline_value, Item* item);
  // Reads the large values wanted_ names into the items of *out, each
  // checked to be its key's and of its entry's size.
  [[nodiscard]] HRESULT ReadLargeValues(KeyId key,
                                        std::vector<StoredItem>* out);
  // After a reading of the snapshot's row: the status of its bytes.
  [[nodiscard]] HRESULT Cut(KeyId key) const;
  // ListItems, FindItem and ListItemAttributes of the layouts of an item
  // row per item.
  [[nodiscard]] HRESULT ListItemRows(KeyId key, std::int64_t after_row,
                                     std::size_t limit, std::size_t budget,
                                     std::vector<StoredItem>* out);
  [[nodiscard]] HRESULT FindItemRow(KeyId key, std::uint32_t identifier,
                                    StoredItem* item, bool* found);

  // --- Writes (packed_core_writes.cc).

  // Makes key the open one, its items read from its row, having written
  // the row of the one open before.
  [[nodiscard]] HRESULT OpenKey(KeyId key);
  // Writes the open key's row if its items changed, with the change of its
  // children count so far.
  [[nodiscard]] HRESULT WriteOpenKey();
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
  // Deletes the row of the open key's at-th item's value, if it has one.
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

  // Layouts 1 and 2 to 3, inside the write transaction: its commit makes
  // the new layout whole; a failure before leaves the old one whole.
  [[nodiscard]] HRESULT Upgrade(int from_version);

  std::unique_ptr<RowEngine> engine_;
  Mode mode_ = Mode::kNone;
  int version_ = 0;  // of the layout the transaction sees; 0: no store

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

  // Of a write transaction: its first key, the id of the next key it
  // makes, the key whose items it holds, the changes of children counts
  // not yet written, which of its own keys have had their row written with
  // items and which have had a child's row written, and the keys it made
  // whose rows wait.
  KeyId first_new_key_ = 0;
  KeyId next_key_ = 1;
  OpenItems open_;
  std::map<KeyId, std::int64_t> more_subkeys_;
  std::vector<bool> new_with_items_;
  std::vector<bool> children_written_;
  HeldKeys held_;
  std::string name_bytes_;  // a name's bytes, FindChild's for InsertKey
};

}  // namespace mb

#endif  // MBPORT_STORE_PACKED_CORE_H_
