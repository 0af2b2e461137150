// The PostgreSQL engine's schema, its migration from the layouts of a row
// per item, and its check of the tables' storage. The server's DDL is
// transactional: a failure, a rollback or a lost connection before the
// commit leaves the store as it was.
#include <cstdlib>
#include <string_view>

#include "metabase/status.h"
#include "store/pg/pg_copy_rows.h"
#include "store/pg/pg_engine.h"

namespace mb {
namespace {

// Keys as schema version 1 made them. (Their items had a table of their
// own then, mbport_items, a row per item, which version 3 drops.)
const char kKeysSchema[] =
    "CREATE TABLE mbport_schema(version integer NOT NULL);"
    "CREATE TABLE mbport_keys("
    "  id bigint PRIMARY KEY,"
    "  parent bigint NOT NULL,"
    "  name bytea NOT NULL,"
    "  UNIQUE (parent, name));"
    "CREATE INDEX mbport_keys_in_order ON mbport_keys(parent, id);";

// The history of revisions, new in schema version 2 (a store of version 1
// gets it at its first write), each with its identity since version 4.
const char kHistorySchema[] =
    "CREATE TABLE mbport_history("
    "  revision bigint PRIMARY KEY,"
    "  changes bytea NOT NULL,"
    "  identity bigint NOT NULL DEFAULT 0)";

// Version 4: the identities of a history of version 2 or 3, whose records
// have none (0).
const char kIdentitySchema[] =
    "ALTER TABLE mbport_history "
    "ADD COLUMN identity bigint NOT NULL DEFAULT 0";

// Version 3: a key's row holds its items, packed (store/packed_items.h),
// with their number and the number of its children; values too large to
// pack have rows of their own. The root, which has no name, gets a row
// (id 0, parent -1) for its items and counts. The keys' table leaves half
// of each page free: a key's row rewritten with its items' change then
// fits beside the old one, which spares the index entries a row moved
// elsewhere needs (an import over an existing tree rewrites rows about
// three times as fast).
const char kPackedSchema[] =
    "ALTER TABLE mbport_keys ADD COLUMN subkeys bigint NOT NULL DEFAULT 0,"
    "  ADD COLUMN items bigint NOT NULL DEFAULT 0,"
    "  ADD COLUMN data bytea NOT NULL DEFAULT '\\x',"
    "  SET (fillfactor = 50);"
    "CREATE TABLE mbport_large_values("
    "  id bigint PRIMARY KEY,"
    "  key bigint NOT NULL,"
    "  value bytea NOT NULL);"
    "CREATE INDEX mbport_large_values_by_key ON mbport_large_values(key);"
    "INSERT INTO mbport_keys(id, parent, name) VALUES(0, -1, '\\x')";

// Version 5: a key's row holds its first chunk of items; the items after it
// are in chunk rows, in order of id, with an index of them by identifier
// (store/item_chunks.h).
const char kChunkSchema[] =
    "CREATE TABLE mbport_chunks("
    "  id bigint PRIMARY KEY,"
    "  key bigint NOT NULL,"
    "  items bigint NOT NULL,"
    "  data bytea NOT NULL);"
    "CREATE INDEX mbport_chunks_by_key ON mbport_chunks(key, id);"
    "CREATE TABLE mbport_item_index("
    "  key bigint NOT NULL,"
    "  bucket bigint NOT NULL,"
    "  data bytea NOT NULL,"
    "  PRIMARY KEY (key, bucket))";

}  // namespace

HRESULT PgEngine::CreateSchema() {
  const std::string stamp = "INSERT INTO mbport_schema VALUES(" +
                            std::to_string(kSchemaVersion) + ")";
  PgResult r;
  for (const char* sql : {kKeysSchema, kHistorySchema, kPackedSchema,
                          kChunkSchema, stamp.c_str()}) {
    if (HRESULT s = conn_.Exec(sql, &r); s < 0) return s;
  }
  return S_OK;
}

HRESULT PgEngine::HoldTablesForUpgrade(bool with_history) {
  PgResult r;
  // The tables are held by every reader's snapshot: the wait for them is
  // the writer's, said as what it is when it runs out.
  if (wait_ms_ > 0) {
    if (HRESULT s = conn_.RunText("SELECT set_config('lock_timeout', $1, true)",
                                  {std::to_string(wait_ms_) + "ms"}, &r);
        s < 0) {
      return s;
    }
  }
  const std::string lock = std::string("LOCK TABLE mbport_keys") +
                           (with_history ? ", mbport_history" : "") +
                           " IN ACCESS EXCLUSIVE MODE" +
                           (wait_ms_ > 0 ? "" : " NOWAIT");
  HRESULT s = conn_.Exec(lock.c_str(), &r);
  if (StatusCode(s) == ERROR_PATH_BUSY) {
    conn_.SetReason("busy: the store's upgrade to schema version " +
                    std::to_string(kSchemaVersion) +
                    " waits for the sessions reading it to end (waited " +
                    std::to_string(wait_ms_) + " ms)");
    return s;
  }
  // The tables held, the upgrade's own statements wait as any writer's do.
  if (s >= 0 && wait_ms_ > 0 && wait_ms_ < kLeastInnerWaitMs) {
    s = conn_.RunText("SELECT set_config('lock_timeout', $1, true)",
                      {std::to_string(kLeastInnerWaitMs) + "ms"}, &r);
  }
  return s;
}

HRESULT PgEngine::AddPackedLayout(int from_version) {
  PgResult r;
  HRESULT s = HoldTablesForUpgrade(from_version >= 2);
  if (s >= 0) {
    s = conn_.Exec(from_version < 2 ? kHistorySchema : kIdentitySchema, &r);
  }
  if (s >= 0) s = conn_.Exec(kPackedSchema, &r);
  if (s >= 0) s = conn_.Exec(kChunkSchema, &r);
  if (s < 0) return s;
  // Layouts before 3 have no large values yet.
  if (from_version < 3) batch_.Start(1);
  version_ = kSchemaVersion;
  return S_OK;
}

HRESULT PgEngine::AddRevisionIdentities() {
  PgResult r;
  HRESULT s = HoldTablesForUpgrade(/*with_history=*/true);
  if (s >= 0) s = conn_.Exec(kIdentitySchema, &r);
  if (s >= 0) s = Stamp();
  if (s < 0) return s;
  version_ = kSchemaVersion;
  return S_OK;
}

HRESULT PgEngine::AddItemChunks() {
  PgResult r;
  HRESULT s = HoldTablesForUpgrade(/*with_history=*/true);
  if (s >= 0) s = conn_.Exec(kChunkSchema, &r);
  if (s >= 0) s = Stamp();
  if (s < 0) return s;
  version_ = kSchemaVersion;
  return S_OK;
}

HRESULT PgEngine::Stamp() {
  PgResult r;
  const std::string stamp =
      "UPDATE mbport_schema SET version = " + std::to_string(kSchemaVersion);
  return conn_.Exec(stamp.c_str(), &r);
}

HRESULT PgEngine::FinishPackedLayout() {
  if (HRESULT s = Flush(); s < 0) return s;
  PgResult r;
  if (HRESULT s = conn_.Exec(
          "UPDATE mbport_keys k SET subkeys = c.n FROM (SELECT parent, "
          "count(*) AS n FROM mbport_keys GROUP BY parent) AS c "
          "WHERE k.id = c.parent",
          &r);
      s < 0) {
    return s;
  }
  if (HRESULT s = conn_.Exec("DROP TABLE mbport_items", &r); s < 0) return s;
  return Stamp();
}

HRESULT PgEngine::ListOversizedKeys(KeyId after, std::size_t limit,
                                    std::int64_t max_items,
                                    std::int64_t max_bytes,
                                    std::vector<KeyId>* out) {
  out->clear();
  if (HRESULT s = Flush(); s < 0) return s;
  static const PgStatement s{
      "oversized_keys",
      "SELECT id FROM mbport_keys WHERE id > $1 AND (items > $2 OR "
      "length(data)::bigint > $3) ORDER BY id LIMIT $4",
      4};
  PgResult r;
  if (HRESULT st =
          conn_.Run(s,
                    PgParams().Int(after).Int(max_items).Int(max_bytes).Int(
                        static_cast<std::int64_t>(limit)),
                    &r);
      st < 0) {
    return st;
  }
  for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
    out->push_back(GetInt8(Pq().getvalue(r.get(), i, 0)));
  }
  return S_OK;
}

HRESULT PgEngine::CountItemRowsWithoutKey(std::int64_t* n) {
  if (HRESULT s = Flush(); s < 0) return s;
  PgResult r;
  if (HRESULT s =
          conn_.Exec("SELECT count(*) FROM mbport_items i WHERE NOT EXISTS "
                     "(SELECT 1 FROM mbport_keys k WHERE k.id = i.key)",
                     &r);
      s < 0) {
    return s;
  }
  *n = std::atoll(Pq().getvalue(r.get(), 0, 0));
  return S_OK;
}

HRESULT PgEngine::CheckStorage(std::vector<std::string>* problems) {
  if (HRESULT s = Flush(); s < 0) return s;
  if (version_ == 0) return S_OK;
  {
    // The tables the layout has: one dropped is damage, not a failure.
    PgResult r;
    if (HRESULT s = conn_.Exec("SELECT to_regclass('mbport_keys') IS NULL, "
                               "to_regclass('mbport_history') IS NULL, "
                               "to_regclass('mbport_large_values') IS NULL, "
                               "to_regclass('mbport_chunks') IS NULL, "
                               "to_regclass('mbport_item_index') IS NULL",
                               &r);
        s < 0) {
      return s;
    }
    const char* tables[] = {"mbport_keys", "mbport_history",
                            "mbport_large_values", "mbport_chunks",
                            "mbport_item_index"};
    // The layout each table is new in.
    const int since[] = {1, 2, 3, 5, 5};
    for (int col = 0; col < 5; ++col) {
      if (version_ < since[col]) continue;
      if (std::string_view(Pq().getvalue(r.get(), 0, col)) == "t") {
        problems->push_back(std::string("the table ") + tables[col] +
                            " is missing");
      }
    }
    if (!problems->empty()) return S_OK;
  }
  static const PgStatement s{"odd_names",
                             "SELECT id, length(name)::bigint FROM mbport_keys "
                             "WHERE length(name) % 2 = 1 ORDER BY id LIMIT 100",
                             0};
  PgResult r;
  if (HRESULT st = conn_.Run(s, PgParams(), &r); st < 0) return st;
  for (int i = 0; i < Pq().ntuples(r.get()); ++i) {
    problems->push_back("key " + std::to_string(PgInt(r.get(), i, 0)) +
                        ": a name of " + std::to_string(PgInt(r.get(), i, 1)) +
                        " bytes, which UTF-16LE cannot be");
  }
  return S_OK;
}

}  // namespace mb
