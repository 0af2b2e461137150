// The SQLite engine's schema, its migration from the layouts of a row per
// item, and its check of the file's storage.
#include <algorithm>

#include "store/sqlite/sqlite_engine.h"

namespace mb {
namespace {

// Keys as schema version 1 made them.
const char kKeysSchema[] =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  name BLOB NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, name);"
    "CREATE INDEX keys_in_order ON keys(parent, id);";

// The history of revisions, new in schema version 2 (a store of version 1
// gets it at its first write), each with its identity since version 4.
const char kHistorySchema[] =
    "CREATE TABLE history("
    "  revision INTEGER PRIMARY KEY,"
    "  changes BLOB NOT NULL,"
    "  identity INTEGER NOT NULL DEFAULT 0);";

// Version 4: the identities of a history of version 2 or 3, whose records
// have none (0).
const char kIdentitySchema[] =
    "ALTER TABLE history ADD COLUMN identity INTEGER NOT NULL DEFAULT 0;";

// Version 3: a key's row holds its items, packed (store/packed_items.h), with
// their number and the number of its children; values too large to pack
// have rows of their own. The root, which has no name, gets a row (id 0,
// parent -1) for its items and counts.
const char kPackedSchema[] =
    "ALTER TABLE keys ADD COLUMN subkeys INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE keys ADD COLUMN items INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE keys ADD COLUMN data BLOB NOT NULL DEFAULT x'';"
    "CREATE TABLE large_values("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL,"
    "  value BLOB NOT NULL);"
    "CREATE INDEX large_values_by_key ON large_values(key);"
    "INSERT INTO keys(id, parent, name) VALUES(0, -1, x'');";

// Version 5: a key's row holds its first chunk of items; the items after it
// are in chunk rows, in order of id, with an index of them by identifier
// (store/item_chunks.h). An index row is up to 3 KiB, more than a row of a
// table without rowids keeps in its page: it has a rowid and an index.
const char kChunkSchema[] =
    "CREATE TABLE chunks("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL,"
    "  items INTEGER NOT NULL,"
    "  data BLOB NOT NULL);"
    "CREATE INDEX chunks_by_key ON chunks(key, id);"
    "CREATE TABLE item_index("
    "  key INTEGER NOT NULL,"
    "  bucket INTEGER NOT NULL,"
    "  data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX item_index_by_bucket ON item_index(key, bucket);";

}  // namespace

HRESULT SqliteEngine::Stamp() {
  const std::string stamp =
      "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  const int rc = db_.Exec(stamp.c_str());
  return rc == SQLITE_OK ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::CreateSchema() {
  for (const char* sql :
       {kKeysSchema, kHistorySchema, kPackedSchema, kChunkSchema}) {
    if (int rc = db_.Exec(sql); rc != SQLITE_OK) return Fail(rc);
  }
  const std::string id =
      "PRAGMA application_id=" + std::to_string(kSqliteApplicationId);
  if (int rc = db_.Exec(id.c_str()); rc != SQLITE_OK) return Fail(rc);
  if (HRESULT s = Stamp(); s < 0) return s;
  version_ = kSchemaVersion;
  return S_OK;
}

HRESULT SqliteEngine::AddPackedLayout(int from_version) {
  if (int rc = db_.Exec(from_version < 2 ? kHistorySchema : kIdentitySchema);
      rc != SQLITE_OK) {
    return Fail(rc);
  }
  if (int rc = db_.Exec(kPackedSchema); rc != SQLITE_OK) return Fail(rc);
  if (int rc = db_.Exec(kChunkSchema); rc != SQLITE_OK) return Fail(rc);
  version_ = kSchemaVersion;
  return S_OK;
}

HRESULT SqliteEngine::AddRevisionIdentities() {
  if (int rc = db_.Exec(kIdentitySchema); rc != SQLITE_OK) return Fail(rc);
  if (HRESULT s = Stamp(); s < 0) return s;
  version_ = kSchemaVersion;
  return S_OK;
}

HRESULT SqliteEngine::AddItemChunks() {
  if (int rc = db_.Exec(kChunkSchema); rc != SQLITE_OK) return Fail(rc);
  if (HRESULT s = Stamp(); s < 0) return s;
  version_ = kSchemaVersion;
  return S_OK;
}

HRESULT SqliteEngine::FinishPackedLayout() {
  if (int rc = db_.Exec("UPDATE keys SET subkeys = (SELECT count(*) FROM keys "
                        "AS c WHERE c.parent = keys.id)");
      rc != SQLITE_OK) {
    return Fail(rc);
  }
  if (int rc = db_.Exec("DROP TABLE items"); rc != SQLITE_OK) return Fail(rc);
  return Stamp();
}

HRESULT SqliteEngine::ListOversizedKeys(KeyId after, std::size_t limit,
                                        std::int64_t max_items,
                                        std::int64_t max_bytes,
                                        std::vector<KeyId>* out) {
  out->clear();
  StatementUse use(db_.get(), &oversized_,
                   "SELECT id FROM keys WHERE id > ?1 AND (items > ?2 OR "
                   "length(data) > ?3) ORDER BY id LIMIT ?4",
                   after, max_items, max_bytes, limit);
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) out->push_back(use.Int(0));
  return rc == SQLITE_DONE ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::CountItemRowsWithoutKey(std::int64_t* n) {
  const int rc = db_.ReadInt(
      "SELECT count(*) FROM items WHERE key NOT IN (SELECT id FROM keys)", n);
  return rc == SQLITE_OK ? S_OK : Fail(rc);
}

HRESULT SqliteEngine::CheckStorage(std::vector<std::string>* problems) {
  if (!db_.get()) return S_OK;  // no file: nothing to check
  if (HRESULT s = CheckIntegrity(problems); s < 0) return s;
  if (version_ == 0) return S_OK;
  // The tables the layout has: one dropped is damage, not a failure.
  std::vector<std::string> tables;
  {
    StatementUse use(db_.get(), &find_table_,
                     "SELECT name FROM sqlite_schema WHERE type = 'table'");
    if (use.rc() != SQLITE_OK) return Fail(use.rc());
    int rc;
    while ((rc = use.Step()) == SQLITE_ROW) tables.emplace_back(use.Bytes(0));
    if (rc != SQLITE_DONE) return Fail(rc);
  }
  std::vector<const char*> wanted = {"keys"};
  if (version_ >= 2) wanted.push_back("history");
  wanted.push_back(version_ >= 3 ? "large_values" : "items");
  if (version_ >= 5) {
    wanted.push_back("chunks");
    wanted.push_back("item_index");
  }
  for (const char* table : wanted) {
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) {
      problems->push_back(std::string("the table ") + table + " is missing");
    }
  }
  if (!problems->empty()) return S_OK;
  StatementUse use(db_.get(), &odd_names_,
                   "SELECT id, typeof(name), length(name) FROM keys "
                   "WHERE typeof(name) != 'blob' OR length(name) % 2 "
                   "ORDER BY id LIMIT 100");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    const std::string type(use.Bytes(1));
    problems->push_back(
        (use.Int(0) == 0 ? std::string("the root's row")
                         : "key " + std::to_string(use.Int(0))) +
        ": " +
        (type == "blob"
             ? "a name of " + std::to_string(use.Int(2)) +
                   " bytes, which UTF-16LE cannot be"
             : "a name kept as " + type + ", not as UTF-16LE bytes"));
  }
  if (rc != SQLITE_DONE && problems->empty()) return Fail(rc);
  if (version_ < 3) return S_OK;
  StatementUse large(db_.get(), &odd_large_,
                     "SELECT id FROM large_values "
                     "WHERE typeof(value) != 'blob' OR typeof(key) != "
                     "'integer' ORDER BY id LIMIT 100");
  if (large.rc() != SQLITE_OK) return Fail(large.rc());
  while ((rc = large.Step()) == SQLITE_ROW) {
    problems->push_back("large value " + std::to_string(large.Int(0)) +
                        ": its row holds a value of another type");
  }
  if (rc != SQLITE_DONE && problems->empty()) return Fail(rc);
  if (version_ < 5) return S_OK;
  StatementUse chunks(
      db_.get(), &odd_chunks_,
      "SELECT 'chunk ' || id FROM chunks WHERE typeof(data) != 'blob' OR "
      "typeof(key) != 'integer' OR typeof(items) != 'integer' UNION ALL "
      "SELECT 'the index row of key ' || quote(key) || ', bucket ' || "
      "quote(bucket) FROM item_index WHERE typeof(data) != 'blob' OR "
      "typeof(key) != 'integer' OR typeof(bucket) != 'integer' LIMIT 100");
  if (chunks.rc() != SQLITE_OK) return Fail(chunks.rc());
  while ((rc = chunks.Step()) == SQLITE_ROW) {
    problems->push_back(std::string(chunks.Bytes(0)) +
                        ": its row holds a value of another type");
  }
  if (rc != SQLITE_DONE && problems->empty()) return Fail(rc);
  return S_OK;
}

// PRAGMA integrity_check answers "ok" alone, or rows of what it found, the
// first headed by a line naming the database, which is left out; damage
// can stop it early.
HRESULT SqliteEngine::CheckIntegrity(std::vector<std::string>* problems) {
  StatementUse use(db_.get(), &integrity_check_, "PRAGMA integrity_check");
  if (use.rc() != SQLITE_OK) return Fail(use.rc());
  const std::string kPrefix = "SQLite integrity check: ";
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    const std::string row(use.Bytes(0));
    if (row == "ok") continue;
    for (std::size_t start = 0; start < row.size();) {
      std::size_t end = row.find('\n', start);
      if (end == std::string::npos) end = row.size();
      const std::string line = row.substr(start, end - start);
      if (!line.empty() && !line.starts_with("*** in database")) {
        problems->push_back(kPrefix + line);
      }
      start = end + 1;
    }
  }
  if (rc == SQLITE_DONE) return S_OK;
  if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB) {
    problems->push_back(
        kPrefix + "stopped: " + sqlite3_errmsg(db_.get()) + " (SQLite code " +
        std::to_string(sqlite3_extended_errcode(db_.get())) + ")");
    return S_OK;
  }
  return Fail(rc);
}

}  // namespace mb
