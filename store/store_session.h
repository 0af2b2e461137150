// A session on a metabase store: one connection's transactions and the
// key and item operations the Admin Base Object builds its semantics from
// (admin_base_object.h). It knows no rule of the store (names, depth,
// sizes, the secure rule); it keeps, finds, lists and deletes keys and
// items as it is told, and refuses rows that do not hold together. The
// packed-row core (packed_core.h) implements it once, over any engine's
// rows (row_engine.h); tests wrap it to add faults.
//
// Items have positions that grow with creation order; an in-place
// replacement keeps its item's, and a deletion renumbers those after it.
//
// A failure is a status as the Admin Base interface reports it (148 busy,
// 8 out of space, 5 refused, 1392 a damaged row, ...), the thread's error
// description (platform/com.h) set to the reason for it.
#ifndef MBPORT_STORE_STORE_SESSION_H_
#define MBPORT_STORE_STORE_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metabase/item.h"
#include "platform/com.h"
#include "store/store_rows.h"

namespace mb {

// One connection to a store. Every operation but the Begin calls runs
// inside the transaction that a Begin call opened; those that write are
// refused (5) in a snapshot.
class StoreSession {
 public:
  virtual ~StoreSession() = default;

  // A read-only transaction that sees one snapshot until Rollback.
  [[nodiscard]] virtual HRESULT BeginSnapshot() = 0;
  // A write transaction holding the store-wide write lock, waited for up to
  // timeout_ms; 148 when it was not had in time. *first_new_key is set so
  // that every key this transaction creates has an id at or above it: a key
  // below it was there before the transaction.
  [[nodiscard]] virtual HRESULT BeginWrite(std::uint32_t timeout_ms,
                                           KeyId* first_new_key) = 0;
  // Makes the write transaction durable; on failure nothing of it stays.
  [[nodiscard]] virtual HRESULT Commit() = 0;
  virtual void Rollback() = 0;

  // *child is kNoKey when parent has no child of that name.
  [[nodiscard]] virtual HRESULT FindChild(KeyId parent,
                                          std::u16string_view name,
                                          KeyId* child) = 0;
  // The keys names lead to below base, as FindChild one name after another
  // finds them: (*ids)[i] is the key of the first i + 1 names, and *ids
  // ends before the first name that is not there. item, when given, is the
  // identifier of the item of the path's key that the caller reads next:
  // a session may fetch it with the key.
  [[nodiscard]] virtual HRESULT FindPath(
      KeyId base, std::span<const std::u16string_view> names,
      std::optional<std::uint32_t> item, std::vector<KeyId>* ids) = 0;
  // Inserts the key; *child is kNoKey when parent has a child of that name
  // already (which is then left as it is).
  [[nodiscard]] virtual HRESULT InsertKey(KeyId parent,
                                          std::u16string_view name,
                                          KeyId* child) = 0;
  // Deletes the key, everything below it and all their items; with
  // keep_key, only what is below it. A subtree whose rows do not hold
  // together is refused (1392) before anything of it is deleted.
  [[nodiscard]] virtual HRESULT DeleteSubtree(KeyId key, bool keep_key) = 0;
  // The two List calls replace *out with what they list, reusing the
  // storage of the elements already there.
  //
  // Up to limit children of parent whose ids are above after, in order.
  [[nodiscard]] virtual HRESULT ListChildren(KeyId parent, KeyId after,
                                             std::size_t limit,
                                             std::vector<ChildKey>* out) = 0;
  // Items of key whose rows are above after_row, in order: up to limit of
  // them, stopping early once byte_budget bytes of values are held (at
  // least one item is returned when there is one).
  [[nodiscard]] virtual HRESULT ListItems(KeyId key, std::int64_t after_row,
                                          std::size_t limit,
                                          std::size_t byte_budget,
                                          std::vector<StoredItem>* out) = 0;
  [[nodiscard]] virtual HRESULT FindItem(KeyId key, std::uint32_t identifier,
                                         StoredItem* item, bool* found) = 0;
  // The attributes of key's item of that identifier, without its value.
  [[nodiscard]] virtual HRESULT FindItemAttributes(KeyId key,
                                                   std::uint32_t identifier,
                                                   std::uint32_t* attributes,
                                                   bool* found) = 0;
  // Replaces *out with the identifier and attributes of every item of key
  // when it has at most limit items (*complete true); else *out is empty
  // and *complete false.
  [[nodiscard]] virtual HRESULT ListItemAttributes(
      KeyId key, std::size_t limit, std::vector<ItemAttributes>* out,
      bool* complete) = 0;
  // In a write transaction: whether key may hold secure items whose values
  // are kept in the clear (as earlier builds kept them); false only when it
  // holds none. It reads a row at most, not the key's items.
  [[nodiscard]] virtual HRESULT MayHoldClearItems(KeyId key, bool* may) = 0;
  // In a write transaction: key's secure items are all sealed now, so that
  // MayHoldClearItems says false of it.
  [[nodiscard]] virtual HRESULT ClearItemsSealed(KeyId key) = 0;
  // Adds an item to key, which has none of its identifier; it comes last.
  // With sealed, item.value is the sealed form of the item's value (only a
  // secure item's is), which reads give back as such.
  [[nodiscard]] virtual HRESULT InsertItem(KeyId key, const Item& item,
                                           bool sealed) = 0;
  // Replaces key's item of the same identifier, which is there, in its
  // place; sealed as for InsertItem.
  [[nodiscard]] virtual HRESULT ReplaceItem(KeyId key, const Item& item,
                                            bool sealed) = 0;
  [[nodiscard]] virtual HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                                           bool* found) = 0;
  // Deletes every item of key, whatever their number, in a few statements
  // that do not grow with it; *any says whether it had one.
  [[nodiscard]] virtual HRESULT DeleteAllItems(KeyId key, bool* any) = 0;
  // The numbers of children and items key has, as its row keeps them, with
  // every change of this transaction; *kept is false, and *counts left as
  // it was, when the store's layout keeps no counts.
  [[nodiscard]] virtual HRESULT ReadKeyCounts(KeyId key, KeyCounts* counts,
                                              bool* kept) = 0;

  // The history of revisions (store_history.h).
  //
  // In a write transaction: records changes as the store's next revision,
  // one above the newest ever recorded, sets *revision to it, and drops the
  // records of revisions keep or more below it (keep is at least 1, so the
  // newest record stays and numbers are never given twice). A store whose
  // newest revision is the largest it can hold is refused (1392).
  [[nodiscard]] virtual HRESULT RecordRevision(std::string_view changes,
                                               std::uint64_t keep,
                                               std::uint64_t* revision) = 0;
  // In a snapshot: the newest revision and the oldest record kept.
  [[nodiscard]] virtual HRESULT ReadRevisionSpan(std::uint64_t* newest,
                                                 std::uint64_t* oldest) = 0;
  // In a snapshot: replaces *out with up to limit records of the revisions
  // above after, in order.
  [[nodiscard]] virtual HRESULT ListRevisions(
      std::uint64_t after, std::size_t limit,
      std::vector<RevisionRecord>* out) = 0;
  // Outside a transaction: returns once another session may have committed
  // a write transaction since this session's last snapshot began, at once
  // when one has, or when timeout_ms have passed. Returning early is
  // allowed; missing a commit is not.
  [[nodiscard]] virtual HRESULT WaitForCommit(std::uint32_t timeout_ms) = 0;

  // For checking a whole store (store_check.h), inside a snapshot. The rows
  // are given as kept, whatever they hold; the database engines stream
  // them, so their memory use does not grow with the number of rows.
  //
  // Every key row, ordered by parent, then by the bytes of the name's
  // UTF-16LE form, then by id: rows of one parent and one name come
  // together.
  [[nodiscard]] virtual HRESULT ScanKeys(const KeyRowVisitor& visit) = 0;
  // Every item row, each key's together, ordered by identifier: items of
  // one key and identifier come together.
  [[nodiscard]] virtual HRESULT ScanItems(const ItemRowVisitor& visit) = 0;
  // The check of the storage (the engine's pages and indexes, the key rows'
  // counts and packed bytes): appends one line for each problem it finds
  // to *problems, nothing when it finds none.
  [[nodiscard]] virtual HRESULT CheckStorage(
      std::vector<std::string>* problems) = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_STORE_SESSION_H_
