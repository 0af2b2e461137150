// The SQLite engine of the metabase store: the row primitives of
// row_engine.h on one database file.
//
// The store is one database file in WAL mode: readers keep their snapshot
// while a writer works, and a writer's transaction is durable at COMMIT
// (synchronous=FULL). Every statement is prepared once with bound
// parameters; nothing from outside is ever part of SQL. Names are kept as
// their UTF-16LE bytes and values as given, so both come back exactly.
//
// The members are implemented by concern: the connection and its
// transactions (sqlite_engine.cc), schema and migration
// (sqlite_schema.cc), reads and scans (sqlite_reads.cc), writes
// (sqlite_writes.cc), history and waits (sqlite_history.cc).
#ifndef MBPORT_STORE_SQLITE_SQLITE_ENGINE_H_
#define MBPORT_STORE_SQLITE_SQLITE_ENGINE_H_

#include <string>

#include "store/row_engine.h"
#include "store/sqlite/sqlite_database.h"

namespace mb {

class SqliteEngine final : public RowEngine {
 public:
  // An engine on the store at path, which is opened at the first
  // transaction; for_write engines put it in WAL mode.
  SqliteEngine(std::string path, bool for_write)
      : path_(std::move(path)), for_write_(for_write) {}

  const std::string& shown() const override { return path_; }

  // Transactions. A snapshot of a missing file sees no store (version 0)
  // and opens nothing; a write transaction creates the file (mode 0600, in
  // folders made with mode 0700).
  HRESULT BeginSnapshot(int* version) override;
  HRESULT BeginWrite(std::uint32_t timeout_ms, int* version) override;
  HRESULT Commit() override;
  void Rollback() override;

  // Schema and migration.
  HRESULT CreateSchema() override;
  HRESULT AddPackedLayout(int from_version) override;
  HRESULT FinishPackedLayout() override;
  HRESULT AddRevisionIdentities() override;
  HRESULT AddItemChunks() override;
  HRESULT CountItemRowsWithoutKey(std::int64_t* n) override;
  HRESULT ListOversizedKeys(KeyId after, std::size_t limit,
                            std::int64_t max_items, std::int64_t max_bytes,
                            std::vector<KeyId>* out) override;
  // SQLite's integrity check of the whole file (pages, free list, every
  // index against its table, NOT NULL columns), then the names that
  // cannot be UTF-16LE. Damage that stops the integrity check is one more
  // problem, not a failure.
  HRESULT CheckStorage(std::vector<std::string>* problems) override;

  // Reads.
  HRESULT NextKeyId(KeyId* next) override;
  HRESULT FindChild(KeyId parent, std::string_view name, KeyId* child) override;
  HRESULT ReadKeyRow(KeyId id, bool with_data, KeyRow* row,
                     bool* found) override;
  // Counts the children of the rows it lists when their ids lie close
  // together (CountChildren).
  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       bool with_data, std::vector<KeyRow>* out) override;
  HRESULT ReadLargeValues(std::span<const std::int64_t> ids,
                          std::vector<LargeValueRow>* out) override;
  HRESULT ListItemRows(KeyId key, std::int64_t after_row, std::size_t limit,
                       std::size_t byte_budget,
                       std::vector<ItemRow>* out) override;
  HRESULT FindItemRow(KeyId key, std::int64_t identifier, ItemRow* row,
                      bool* found) override;
  HRESULT ListAllItemRows(KeyId after_key, std::int64_t after_row,
                          std::size_t limit, std::size_t byte_budget,
                          std::vector<ItemRow>* out) override;
  // The scans each read one index or the table alone, in its order.
  HRESULT ScanKeyNames(const KeyNameVisitor& visit) override;
  HRESULT ScanKeyData(const KeyDataVisitor& visit) override;
  HRESULT ScanLargeValues(const LargeValueVisitor& visit) override;
  HRESULT ScanItemRows(const ItemIdentifierVisitor& visit) override;
  HRESULT ScanChunks(const ChunkVisitor& visit) override;
  HRESULT ScanIndexRows(const IndexRowVisitor& visit) override;
  HRESULT NextChunkId(std::int64_t* next) override;
  HRESULT ListChunks(KeyId key, std::int64_t after, std::size_t limit,
                     std::size_t byte_budget,
                     std::vector<ChunkRow>* out) override;
  HRESULT ReadChunk(std::int64_t id, ChunkRow* row, bool* found) override;
  HRESULT ReadLastChunk(KeyId key, ChunkRow* row, bool* found) override;
  HRESULT ReadIndexRow(KeyId key, std::int64_t bucket, std::string* data,
                       bool* found) override;

  // Writes, each a statement run at once.
  HRESULT InsertKeyRow(const NewKeyRow& row) override;
  HRESULT UpdateKeyRow(const KeyRowChange& change) override;
  HRESULT DeleteSubtreeRows(KeyId key, bool keep_key,
                            std::size_t max_levels) override;
  HRESULT InsertLargeValue(KeyId key, std::string_view value,
                           std::int64_t* id) override;
  HRESULT DeleteLargeValue(std::int64_t id, KeyId key) override;
  HRESULT DeleteItemRows(KeyId key) override;
  HRESULT InsertChunk(const ChunkWrite& chunk) override;
  HRESULT UpdateChunk(const ChunkWrite& chunk) override;
  HRESULT DeleteChunk(std::int64_t id, KeyId key) override;
  HRESULT WriteIndexRow(KeyId key, std::int64_t bucket,
                        std::string_view data) override;
  HRESULT DeleteIndexRow(KeyId key, std::int64_t bucket) override;
  HRESULT DeleteIndexRows(KeyId key) override;

  // History. A wait for a commit asks SQLite's shared memory, not the file,
  // whether another connection has committed (PRAGMA data_version).
  HRESULT ReadRevisionSpan(std::uint64_t* newest,
                           std::uint64_t* oldest) override;
  HRESULT ListRevisions(std::uint64_t after, std::size_t limit,
                        std::vector<RevisionRecord>* out) override;
  HRESULT AppendRevision(std::uint64_t revision, std::string_view changes,
                         std::uint64_t identity, std::uint64_t keep) override;
  HRESULT WaitForCommit(std::uint32_t timeout_ms) override;

 private:
  // Opens the database, waiting up to busy_ms for a lock another process
  // holds while it is set up.
  [[nodiscard]] HRESULT OpenDb(int flags,
                               std::uint32_t busy_ms = kSqliteBusyTimeoutMs);
  // The status for rc, with SQLite's reason for it; a lock not had in time
  // is said as that.
  [[nodiscard]] HRESULT Fail(int rc);
  // Runs a statement that gives no rows, with args bound, to its end.
  template <typename... Args>
  [[nodiscard]] HRESULT Run(Statement* s, const char* sql,
                            const Args&... args) {
    StatementUse use(db_.get(), s, sql, args...);
    if (use.rc() != SQLITE_OK) return Fail(use.rc());
    const int rc = use.Run();
    return rc == SQLITE_DONE ? S_OK : Fail(rc);
  }
  // Reads a key row's columns from use, from first on: name, and with the
  // packed layout subkeys, items and, with with_data, data.
  void ReadRowColumns(const StatementUse& use, int first, bool with_data,
                      KeyRow* row) const;
  // Sets the children_seen of the rows listed (ascending ids) that count
  // no children, with one range query when their ids lie close together,
  // as one import makes a key's children: the query then costs one search,
  // not one a row. A bushy export so takes 1.05x as long as one trusting
  // the counts, against 1.14x with a search a row in the listing's own
  // query (bench/compare).
  [[nodiscard]] HRESULT CountChildren(std::vector<KeyRow>* rows);
  // Appends what PRAGMA integrity_check finds.
  [[nodiscard]] HRESULT CheckIntegrity(std::vector<std::string>* problems);
  [[nodiscard]] HRESULT Stamp();
  [[nodiscard]] HRESULT ReadDataVersion(std::int64_t* version);
  // A version-dependent statement of the item rows' layout.
  void ReadItemRow(const StatementUse& use, int first, ItemRow* row) const;
  // Reads a chunk row's items and data from use, from first on.
  static void ReadChunkColumns(const StatementUse& use, int first,
                               ChunkRow* row);
  // The status of a change of key's chunk id that changed no row.
  [[nodiscard]] HRESULT OneChunkChanged(KeyId key, std::int64_t id);

  std::string path_;
  bool for_write_;
  SqliteDatabase db_;
  int version_ = 0;  // of the layout the transaction sees; 0: no store
  // PRAGMA data_version as the last snapshot began; -1 before one has.
  std::int64_t seen_version_ = -1;
  std::uint32_t poll_ms_ = 5;  // WaitForCommit's next pause
  Statement find_child_, read_row_, read_row_data_, read_legacy_row_,
      list_children_, list_children_data_, list_legacy_children_,
      count_children_, read_large_, list_items_, find_item_, list_all_items_,
      scan_names_, scan_data_, scan_large_, scan_items_, integrity_check_,
      odd_names_, odd_large_, find_table_, insert_key_, update_items_,
      update_subkeys_, update_count_, delete_large_, delete_keys_,
      delete_chunks_, delete_index_, insert_large_, delete_large_value_,
      revision_span_, list_revisions_, list_early_revisions_, record_revision_,
      prune_history_, data_version_, oversized_, odd_chunks_, next_chunk_,
      list_chunks_, read_chunk_, last_chunk_, insert_chunk_, update_chunk_,
      delete_chunk_, read_index_, write_index_, delete_index_row_,
      delete_key_index_, delete_key_large_, delete_key_chunks_, scan_chunks_,
      scan_index_;
};

}  // namespace mb

#endif  // MBPORT_STORE_SQLITE_SQLITE_ENGINE_H_
