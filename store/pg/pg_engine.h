// The PostgreSQL engine of the metabase store, for a metabase that many
// machines share: the row primitives of row_engine.h on the tables of one
// database.
//
// The store is a few tables in the database a libpq connection URI names:
// its schema version, its keys, its large values and its history. A write
// transaction holds the store's write lock, a row lock on its schema row
// taken within the caller's time-out, so writers never interleave; only a
// role that may write the store can take it, and it covers that store
// alone. A client that dies or loses its connection has its transaction
// rolled back by the server. A read session is one REPEATABLE READ, READ
// ONLY transaction: one snapshot. Names are kept as their UTF-16LE bytes
// and values as given. No SQL is ever built from input: every value is a
// bound parameter.
//
// Round trips are what a remote server costs, so a writer sends its rows in
// bulk (pg_write_batch.h) and looks a parent's children up all at once
// (pg_write_ahead.h), and a reader fetches the children of a listing's
// keys with one query (pg_read_ahead.h), and of a packed store those of
// the keys its walk lists next (pg_walk_ahead.h).
//
// The members are implemented by concern: the connection and its
// transactions (pg_engine.cc), schema and migration (pg_schema.cc), reads
// and scans (pg_reads.cc), writes (pg_writes.cc), history and waits
// (pg_history.cc).
#ifndef MBPORT_STORE_PG_PG_ENGINE_H_
#define MBPORT_STORE_PG_PG_ENGINE_H_

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "store/pg/pg_connection.h"
#include "store/pg/pg_read_ahead.h"
#include "store/pg/pg_walk_ahead.h"
#include "store/pg/pg_write_ahead.h"
#include "store/pg/pg_write_batch.h"
#include "store/row_engine.h"

namespace mb {

class PgEngine final : public RowEngine {
 public:
  // reply_ms bounds each wait for the server's reply (PgConnection).
  explicit PgEngine(std::string uri, std::uint32_t reply_ms = kDefaultReplyMs);

  const std::string& shown() const override { return shown_; }

  // Connects, and checks that the database's store, if it has one yet, is
  // of a schema version no newer than ours. The connection stays for the
  // engine's transactions.
  [[nodiscard]] HRESULT CheckSchema();

  // Transactions. A first write makes the store's tables, stamped with
  // the current version, before it takes the write lock (a row of them):
  // BeginWrite never finds version 0. BeginSnapshot refuses a database
  // whose store it cannot see (NoStore).
  //
  // A snapshot's begin (BEGIN, its hold of the tables, the version) goes
  // in one round trip, with the path of its first read when there is one
  // (BeginSnapshotAt), whose statement is written for the layout the
  // connection saw last; a store that is not there, or not of that layout,
  // is begun afresh step by step.
  HRESULT BeginSnapshot(int* version) override;
  HRESULT BeginSnapshotAt(const PathLookup& first, int* version,
                          PathFound* found) override;
  HRESULT BeginWrite(std::uint32_t timeout_ms, int* version) override;
  HRESULT Commit() override;
  void Rollback() override;

  // Schema and migration. The upgrade changes the tables readers hold:
  // it waits for them as long as the writer waits for the store.
  HRESULT CreateSchema() override;
  HRESULT AddPackedLayout(int from_version) override;
  HRESULT AddRevisionIdentities() override;
  HRESULT FinishPackedLayout() override;
  HRESULT AddItemChunks() override;
  HRESULT CountItemRowsWithoutKey(std::int64_t* n) override;
  HRESULT ListOversizedKeys(KeyId after, std::size_t limit,
                            std::int64_t max_items, std::int64_t max_bytes,
                            std::vector<KeyId>* out) override;
  // The names that cannot be UTF-16LE. A check of the server's own pages
  // needs an extension (amcheck) that a store's user cannot count on:
  // there is none here.
  HRESULT CheckStorage(std::vector<std::string>* problems) override;

  // Reads. A writer's reads see what its batch holds: they send it first
  // where it could change their answer.
  HRESULT NextKeyId(KeyId* next) override;
  HRESULT FindChild(KeyId parent, std::string_view name, KeyId* child) override;
  // A snapshot's path in one statement, its key's row with it.
  HRESULT ResolvePath(const PathLookup& lookup, PathFound* found) override;
  HRESULT ReadKeyRow(KeyId id, bool with_data, KeyRow* row,
                     bool* found) override;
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
  // The scans read a page of rows at a time, each page starting after the
  // last row of the one before in the scan's order, which a unique index
  // keeps.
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

  // Writes, gathered in the batch.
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

  // History. A commit that took a revision notifies a channel, which a
  // wait listens to.
  HRESULT ReadRevisionSpan(std::uint64_t* newest,
                           std::uint64_t* oldest) override;
  HRESULT ListRevisions(std::uint64_t after, std::size_t limit,
                        std::vector<RevisionRecord>* out) override;
  HRESULT AppendRevision(std::uint64_t revision, std::string_view changes,
                         std::uint64_t identity, std::uint64_t keep) override;
  HRESULT WaitForCommit(std::uint32_t timeout_ms) override;

 private:
  // How long a write transaction's statements may wait for a server lock
  // once the store's write lock is held, whatever the caller's time-out.
  static constexpr std::uint32_t kLeastInnerWaitMs = 10000;

  // Opens a transaction with sql, connecting first. A connection the server
  // dropped since the last transaction (it was idle too long, the server
  // restarted) is only found out now: it is made afresh once, which loses
  // nothing, as no transaction was open on it.
  [[nodiscard]] HRESULT Begin(const char* sql);
  // The version a snapshot found: refused when this build cannot read it,
  // else the snapshot's layout, and the one its next begin expects.
  [[nodiscard]] HRESULT TakeVersion(int found, int* version);
  // BeginSnapshot's steps one at a time, each awaited: for a store whose
  // tables are not all there, which the reason then names.
  [[nodiscard]] HRESULT BeginSnapshotStepByStep(int* version);
  // BeginSnapshot, and the resolution of first, when given, into *found,
  // in one round trip where the store is of the layout expected.
  [[nodiscard]] HRESULT BeginSnapshotWith(const PathLookup* first, int* version,
                                          PathFound* found);
  // The statement that resolves a path on a layout (the key's row with it
  // from layout 3 on, and on layout 5 the index row and the chunk of the
  // item when the path names one), and its parameters.
  static const char* ResolveSql(int layout, bool with_item);
  static bool FetchesItem(int layout, bool with_item) {
    return layout >= 5 && with_item;
  }
  static void ResolveParams(const PathLookup& lookup, int layout,
                            PgParams* params);
  // What the statement for layout gave into *found; and the item's rows
  // into item_ahead_.
  void ReadResolved(const PGresult* r, int layout, const PathLookup& lookup,
                    PathFound* found);
  // In a snapshot that finds no store: sets the reason, naming the cause
  // (the URI's schema missing or not to be used, a search_path that names
  // no schema this role may use, a store there this role may not use, or
  // no store yet), and returns 5 for a missing privilege, else 3.
  [[nodiscard]] HRESULT NoStore();
  // Forgets what belongs to the transaction that ends.
  void Forget();
  // In an upgrade: takes the store's tables from their readers (the
  // history's too when there is one), waiting for them as long as the
  // writer waits for the store, then lets the upgrade's statements wait
  // as any writer's do.
  [[nodiscard]] HRESULT HoldTablesForUpgrade(bool with_history);
  // Stamps the layout kSchemaVersion.
  [[nodiscard]] HRESULT Stamp();
  // In a new transaction: refuses a server that cannot write, makes the
  // store's tables if there are none yet, takes the store's write lock,
  // waiting up to timeout_ms, and reads the version. *made_by_another is
  // set when another first writer made the tables meanwhile: the
  // transaction must start over.
  [[nodiscard]] HRESULT PrepareWrite(std::uint32_t timeout_ms, int* version,
                                     bool* made_by_another);
  // The write lock was not had within timeout_ms: says so, and who holds
  // it for how long where the server tells (it does for the same role).
  [[nodiscard]] HRESULT Busy(std::uint32_t timeout_ms);
  // Sends what the batch holds.
  [[nodiscard]] HRESULT Flush() { return batch_.Flush(&conn_); }
  // Runs scan in a savepoint of its own: a scan that fails (a table
  // damage dropped) leaves the snapshot usable for the check's next one.
  [[nodiscard]] HRESULT Guarded(const std::function<HRESULT()>& scan);
  [[nodiscard]] HRESULT ScanKeyNamesPaged(const KeyNameVisitor& visit);
  [[nodiscard]] HRESULT ScanKeyDataPaged(const KeyDataVisitor& visit);
  [[nodiscard]] HRESULT ScanLargeValuesPaged(const LargeValueVisitor& visit);
  [[nodiscard]] HRESULT ScanItemRowsPaged(const ItemIdentifierVisitor& visit);
  [[nodiscard]] HRESULT ScanChunksPaged(const ChunkVisitor& visit);
  [[nodiscard]] HRESULT ScanIndexRowsPaged(const IndexRowVisitor& visit);
  [[nodiscard]] HRESULT DbListChildren(KeyId parent, KeyId after,
                                       std::size_t limit, bool with_data,
                                       std::vector<KeyRow>* out);

  std::string shown_;  // the URI as reasons show it
  PgConnection conn_;
  int version_ = 0;  // of the layout the transaction sees; 0: no store
  // The layout the connection saw last (its check, its last transaction),
  // which a snapshot's first statements are written for; 0 when none.
  int expected_version_ = 0;
  bool standby_ = false;  // the server is a standby: waits poll
  int standby_waits_ = 0;
  bool writing_ = false;
  std::uint32_t wait_ms_ = 0;  // the writer's wait for the store
  // A writer's: its rows not sent yet, what it looked up ahead, and the
  // keys it made, by parent and name (PgChildName), so that it never asks
  // the database for a key it made: the key's row may be in the batch.
  PgWriteBatch batch_;
  PgWriteAhead looked_up_;
  std::unordered_map<std::string, KeyId> made_children_;
  std::unordered_set<KeyId> made_;
  // A reader's, from its snapshot.
  PgReadAhead ahead_;
  // A second connection, for a large walk's queries alongside conn_'s.
  PgConnection aide_;
  PgWalkAhead walk_{&aide_};
  // The index row of the item a path named, and the chunk row it names for
  // the item, fetched with the path, each until it is read. (The core
  // checks both: the chunk is the one the index names only if the bytes
  // say so.)
  struct ItemAhead {
    bool index_valid = false;
    KeyId key = kNoKey;
    std::int64_t bucket = 0;
    bool index_found = false;
    std::string index;
    bool chunk_valid = false;
    ChunkRow chunk;
  };
  ItemAhead item_ahead_;
};

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_ENGINE_H_
