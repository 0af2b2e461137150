/*
 * Produces a benchmark's input file and times bare SQLite on the same rows. A generated tree goes
 * either straight to a PortSink, or into SQLite tables with one row per key and one per item,
 * which a second pass walks back out to a PortSink. The two routes must emit identical bytes, so
 * the row ids double as the order: rows are inserted in walk order and read back by id. The
 * database file is the only state the write and the read share, so the write has to finish first.
 * Functions return an empty string on success and a message otherwise.
 */
#include "bench/limits.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bench/bare_sqlite.h"
#include "bench/port_sink.h"
#include "metabase/admin_base.h"
#include "platform/little_endian.h"
#include "store/store_rules.h"

namespace mb::bench {

std::string GeneratePortFile(const Shape& shape, const std::string& file) {
  PortSink sink(file);
  if (!sink.ok()) return "cannot create " + file;
  VisitShape(shape, [&](const ShapeKey& key) {
    sink.KeyPath(*key.path);
    for (std::size_t i = 0; i < key.items.size(); ++i) {
      const ShapeItem& item = key.items[i];
      // The count restarts at each key and is one-based: with secure_every 3, the items at index
      // 2, 5 and 8 are secure. Testing for above 0 first also keeps the modulo from dividing by
      // zero.
      const bool secure =
          shape.secure_every > 0 &&
          (i + 1) % static_cast<std::size_t>(shape.secure_every) == 0;
      sink.Record(item.identifier, secure ? METADATA_SECURE : 0, 0,
                  item.data_type, 0, *item.value);
    }
    // Path, items, then child names is the order ReadLimit writes too; changing it in one place
    // breaks the byte comparison.
    for (const std::u16string& name : key.children) sink.SubkeyName(name);
  });
  return sink.Close() ? "" : "cannot write " + file;
}

// The row-per-item layout, as the store's version 2 kept it: the fixed
// reference that the store's own layout is measured against.
const char kRowPerItemSchema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, "
    "name BLOB NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, name);"
    "CREATE INDEX keys_in_order ON keys(parent, id);"
    "CREATE TABLE items(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, "
    "ident INTEGER NOT NULL, attributes INTEGER NOT NULL, "
    "user_type INTEGER NOT NULL, data_type INTEGER NOT NULL, "
    "data_tag INTEGER NOT NULL, value BLOB NOT NULL);"
    "CREATE UNIQUE INDEX items_by_ident ON items(key, ident);"
    "CREATE INDEX items_in_order ON items(key, id);";

std::string WriteLimit(const Shape& shape, const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  // Takes the handle before rc is checked, because SQLite usually hands one back even when the
  // open fails, and it must still be closed.
  Db db(raw);
  if (rc != SQLITE_OK) return Error(raw, "open");
  // Run outside a transaction, since SQLite cannot switch to WAL inside one. The plain CREATE
  // statements fail on a file that already has these tables.
  if (sqlite3_exec(db.get(), kRowPerItemSchema, nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Error(db.get(), "create the schema");
  }
  Stmt key_stmt, item_stmt;
  // The synchronous setting must come before BEGIN, as SQLite does not change it inside a
  // transaction. A negative cache_size counts KiB, so this is 16 MiB.
  if (sqlite3_exec(db.get(),
                   "PRAGMA synchronous=FULL; PRAGMA cache_size=-16384; "
                   "BEGIN IMMEDIATE",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      !Prepare(db.get(), "INSERT INTO keys(parent, name) VALUES(?1, ?2)",
               &key_stmt) ||
      !Prepare(db.get(),
               "INSERT INTO items(key, ident, attributes, user_type, "
               "data_type, data_tag, value) VALUES(?1, ?2, 0, 0, ?3, 0, ?4)",
               &item_stmt)) {
    return Error(db.get(), "prepare");
  }
  auto insert_key = [&](std::int64_t parent, std::u16string_view name,
                        std::int64_t* id) {
    sqlite3_stmt* s = key_stmt.get();
    sqlite3_bind_int64(s, 1, parent);
    // Held in a named string so the bytes live until the step has run.
    const std::string bytes = Utf16Le(name);
    BindBlob(s, 2, bytes);
    const bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    *id = sqlite3_last_insert_rowid(db.get());
    return ok;
  };
  // The root's ancestors, as an import's AddKey of its key makes them.
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(shape.root, &names) != 0 || names.empty()) {
    return "bad root path";
  }
  // Parent 0 marks a top-level key; rowids in the new table start at 1, so no key has that id. For
  // a path a/b, a is stored with parent 0 and gets id 1, then b with parent 1.
  std::int64_t id = 0;
  for (std::u16string_view name : names) {
    if (!insert_key(id, name, &id)) return Error(db.get(), "insert key");
  }
  // The callbacks have no way to report an error, so the first message is kept here and checked
  // after the walk.
  std::string failure;
  VisitShapeWithIds(
      shape, id,
      [&](const ShapeKey& key, std::int64_t key_id) {
        sqlite3_stmt* s = item_stmt.get();
        for (const ShapeItem& item : key.items) {
          sqlite3_bind_int64(s, 1, key_id);
          sqlite3_bind_int64(s, 2, item.identifier);
          sqlite3_bind_int64(s, 3, item.data_type);
          BindBlob(s, 4, *item.value);
          if (sqlite3_step(s) != SQLITE_DONE && failure.empty()) {
            failure = Error(db.get(), "insert item");
          }
          sqlite3_reset(s);
        }
      },
      [&](std::int64_t parent, const std::u16string& name) {
        std::int64_t child = 0;
        if (!insert_key(parent, name, &child) && failure.empty()) {
          failure = Error(db.get(), "insert key");
        }
        return child;
      });
  // Leaving before COMMIT discards the inserted rows, as closing the connection rolls the
  // transaction back.
  if (!failure.empty()) return failure;
  if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Error(db.get(), "commit");
  }
  return "";
}

std::string ReadLimit(const std::string& path, const std::u16string& root,
                      const std::string& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return Error(raw, "open");
  Stmt find, items, children;
  // One transaction around all the reads spares SQLite from starting and ending a read transaction
  // for every statement.
  if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !Prepare(db.get(), "SELECT id FROM keys WHERE parent=?1 AND name=?2",
               &find) ||
      !Prepare(db.get(),
               "SELECT ident, attributes, user_type, data_type, data_tag, "
               "value FROM items WHERE key=?1 ORDER BY id",
               &items) ||
      !Prepare(db.get(),
               "SELECT id, name FROM keys WHERE parent=?1 ORDER BY id",
               &children)) {
    return Error(db.get(), "prepare");
  }
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(root, &names) != 0) return "bad root path";
  std::int64_t id = 0;
  // Goes down one level per name: each id found becomes the parent for the next lookup, starting
  // from 0.
  for (std::u16string_view name : names) {
    const std::string bytes = Utf16Le(name);
    sqlite3_bind_int64(find.get(), 1, id);
    BindBlob(find.get(), 2, bytes);
    if (sqlite3_step(find.get()) != SQLITE_ROW)
      return "no key at the root path";
    id = sqlite3_column_int64(find.get(), 0);
    sqlite3_reset(find.get());
  }
  // Created only once the root is found, so a failed lookup leaves an existing file alone.
  PortSink sink(file, /*durable=*/true);
  if (!sink.ok()) return "cannot create " + file;
  struct Child {
    std::int64_t id;
    std::u16string name;
  };
  // Recursion depth is the tree's, which the store caps.
  std::function<void(std::int64_t, const std::u16string&)> visit =
      [&](std::int64_t key, const std::u16string& key_path) {
        sink.KeyPath(key_path);
        sqlite3_stmt* s = items.get();
        sqlite3_bind_int64(s, 1, key);
        while (sqlite3_step(s) == SQLITE_ROW) {
          const auto column = [&](int i) {
            return static_cast<std::uint32_t>(sqlite3_column_int64(s, i));
          };
          // SQLite returns a null pointer for a zero-length blob, hence the fallback below. The
          // pointer holds only until the next step or reset, so the record is written within this
          // pass.
          const auto* value =
              static_cast<const char*>(sqlite3_column_blob(s, 5));
          sink.Record(column(0), column(1), column(2), column(3), column(4),
                      {value ? value : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(s, 5))});
        }
        sqlite3_reset(s);
        // Children are gathered in full and the statement reset before any recursion, because
        // every depth shares the same two statements and a nested visit would rebind one still in
        // use. It also puts all the child names ahead of the first child's own path.
        std::vector<Child> subkeys;
        s = children.get();
        sqlite3_bind_int64(s, 1, key);
        while (sqlite3_step(s) == SQLITE_ROW) {
          subkeys.push_back({sqlite3_column_int64(s, 0), {}});
          Utf16FromLe(sqlite3_column_blob(s, 1),
                      static_cast<std::size_t>(sqlite3_column_bytes(s, 1)),
                      &subkeys.back().name);
          sink.SubkeyName(subkeys.back().name);
        }
        sqlite3_reset(s);
        for (const Child& c : subkeys) visit(c.id, key_path + u"/" + c.name);
      };
  visit(id, root);
  return sink.Close() ? "" : "cannot write " + file;
}

}  // namespace mb::bench
