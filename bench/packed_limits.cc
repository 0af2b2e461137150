/*
 * Turns a benchmark shape into one row per key and times nothing itself: it writes those rows to a
 * new SQLite file, or reads such a file back into a port file. VisitPackedRows assigns ids and
 * packs each key's items into one byte string, and PackedWriteLimit inserts what it is handed
 * inside a single transaction. PackedReadLimit finds the root by stepping down from parent id 0,
 * then walks the tree depth first through a PortSink. The read needs the table and the id order
 * that a committed write leaves behind.
 */
#include "bench/packed_limits.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "bench/bare_sqlite.h"
#include "bench/port_sink.h"
#include "metabase/admin_base.h"
#include "platform/little_endian.h"
#include "port/port_format.h"
#include "store/sqlite/sqlite_session.h"
#include "store/store_rules.h"

namespace mb::bench {

bool VisitPackedRows(const Shape& shape, const PackedRow& row) {
  // The root's ancestors hold nothing; the root and every key below it get
  // their ids when their parent names them, and their rows when visited.
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(shape.root, &names) != 0 || names.empty()) {
    return false;
  }
  std::int64_t next = 1;
  std::int64_t parent = 0;
  // Each ancestor has exactly one subkey, the next name on the path, and no items. For names a, b,
  // c this emits (1, 0, a) and (2, 1, b), and c becomes the root with id 3 and parent 2.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    row(next, parent, names[i], 1, 0, "");
    parent = next++;
  }
  struct Named {
    std::int64_t parent;
    std::u16string name;
  };
  // Holds the keys that have an id but have not been visited yet. The visit supplies only the id,
  // so parent and name are looked up here.
  std::unordered_map<std::int64_t, Named> named;
  const std::int64_t root_id = next++;
  named[root_id] = {parent, std::u16string(names.back())};
  std::string data;
  VisitShapeWithIds(
      shape, root_id,
      [&](const ShapeKey& key, std::int64_t id) {
        data.clear();
        for (const ShapeItem& item : key.items) {
          // Value-initialized, so the fields not set below go into the head as zero.
          METADATA_RECORD r{};
          r.identifier = item.identifier;
          r.dataType = item.data_type;
          r.dataLen = static_cast<std::uint32_t>(item.value->size());
          AppendRecordItemHead(r, &data);
          // The value follows its head directly and nothing is put between items, so dataLen must
          // be the exact byte count: 5 for a five-byte value.
          data += *item.value;
        }
        auto it = named.find(id);
        row(id, it->second.parent, it->second.name, key.children.size(),
            key.items.size(), data);
        // Erased only after row returns, because row was given a view of the name stored in this
        // entry.
        named.erase(it);
      },
      [&](std::int64_t of, const std::u16string& name) {
        // Continues the counter the ancestors used, so ids stay unique and a child's id is larger
        // than its parent's.
        const std::int64_t id = next++;
        named[id] = {of, name};
        return id;
      });
  return true;
}

std::string PackedWriteLimit(const Shape& shape, const std::string& path) {
  // The layout's limits run SQLite as the store does; the row-per-item
  // ones stay the fixed reference they were.
  ConfigureSqliteLibrary();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  // db takes the handle before rc is checked, since a failed open can still return one that has to
  // be closed and that carries the message.
  Db db(raw);
  if (rc != SQLITE_OK) return Error(raw, "open");
  Stmt insert;
  if (sqlite3_exec(db.get(),
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                   "PRAGMA cache_size=-16384; "
                   "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER "
                   "NOT NULL, name BLOB NOT NULL, subkeys INTEGER NOT NULL, "
                   "items INTEGER NOT NULL, data BLOB NOT NULL);"
                   "CREATE UNIQUE INDEX keys_by_name ON keys(parent, name);"
                   "CREATE INDEX keys_in_order ON keys(parent, id);"
                   "BEGIN IMMEDIATE",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      !Prepare(db.get(),
               "INSERT INTO keys(id, parent, name, subkeys, items, data) "
               "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
               &insert)) {
    return Error(db.get(), "prepare");
  }
  std::string failure;
  auto row = [&](std::int64_t id, std::int64_t parent, std::u16string_view name,
                 std::size_t subkeys, std::size_t items,
                 const std::string& data) {
    sqlite3_stmt* s = insert.get();
    const std::string name_bytes = Utf16Le(name);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, parent);
    BindBlob(s, 3, name_bytes);
    sqlite3_bind_int64(s, 4, static_cast<std::int64_t>(subkeys));
    sqlite3_bind_int64(s, 5, static_cast<std::int64_t>(items));
    BindBlob(s, 6, data);
    // The callback cannot stop the walk, so later rows are still tried after an error, but only
    // the first message is kept.
    if (sqlite3_step(s) != SQLITE_DONE && failure.empty()) {
      failure = Error(db.get(), "insert key");
    }
    // A statement must be reset before it takes new bindings, and the error text is read before
    // that.
    sqlite3_reset(s);
  };
  if (!VisitPackedRows(shape, row)) return "bad root path";
  // Returning here leaves the transaction uncommitted, so SQLite rolls the rows back when the
  // connection closes.
  if (!failure.empty()) return failure;
  if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Error(db.get(), "commit");
  }
  return "";
}

std::string PackedReadLimit(const std::string& path, const std::u16string& root,
                            const std::string& file) {
  ConfigureSqliteLibrary();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return Error(raw, "open");
  Stmt find, children;
  // The explicit transaction gives the many small queries below one snapshot of the file.
  if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !Prepare(db.get(),
               "SELECT id, data FROM keys WHERE parent=?1 AND name=?2",
               &find) ||
      !Prepare(db.get(),
               "SELECT id, name, data FROM keys WHERE parent=?1 ORDER BY id",
               &children)) {
    return Error(db.get(), "prepare");
  }
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(root, &names) != 0) return "bad root path";
  std::int64_t id = 0;
  std::string data;
  // Each round looks up one name under the id found in the round before, starting at 0, the parent
  // of the topmost keys. After the last round, id and data are the root's.
  for (std::u16string_view name : names) {
    const std::string bytes = Utf16Le(name);
    sqlite3_bind_int64(find.get(), 1, id);
    BindBlob(find.get(), 2, bytes);
    if (sqlite3_step(find.get()) != SQLITE_ROW) {
      return "no key at the root path";
    }
    id = sqlite3_column_int64(find.get(), 0);
    const auto* d =
        static_cast<const char*>(sqlite3_column_blob(find.get(), 1));
    // SQLite returns a null pointer for a zero-length blob, so a key without items needs the
    // fallback to "".
    data.assign(d ? d : "",
                static_cast<std::size_t>(sqlite3_column_bytes(find.get(), 1)));
    sqlite3_reset(find.get());
  }
  PortSink sink(file, /*durable=*/true);
  if (!sink.ok()) return "cannot create " + file;
  struct Child {
    std::int64_t id;
    std::u16string name;
    std::string data;
  };
  // Recursion depth is the tree's, which the store caps.
  std::function<void(std::int64_t, const std::u16string&, const std::string&)>
      visit = [&](std::int64_t key, const std::u16string& key_path,
                  const std::string& items) {
        sink.KeyPath(key_path);
        sink.Bytes(items);
        // The recursion shares one children statement, so the rows are copied out and the
        // statement reset before descending. A nested visit would otherwise rebind it in the
        // middle of this loop, and column pointers do not outlive the next step.
        std::vector<Child> subkeys;
        sqlite3_stmt* s = children.get();
        sqlite3_bind_int64(s, 1, key);
        while (sqlite3_step(s) == SQLITE_ROW) {
          Child& c = subkeys.emplace_back();
          c.id = sqlite3_column_int64(s, 0);
          Utf16FromLe(sqlite3_column_blob(s, 1),
                      static_cast<std::size_t>(sqlite3_column_bytes(s, 1)),
                      &c.name);
          const auto* d = static_cast<const char*>(sqlite3_column_blob(s, 2));
          c.data.assign(d ? d : "",
                        static_cast<std::size_t>(sqlite3_column_bytes(s, 2)));
        }
        sqlite3_reset(s);
        // A key's subkey names are written together, before the first subtree begins.
        for (const Child& c : subkeys) sink.SubkeyName(c.name);
        for (const Child& c : subkeys) {
          visit(c.id, key_path + u"/" + c.name, c.data);
        }
      };
  visit(id, root, data);
  return sink.Close() ? "" : "cannot write " + file;
}

}  // namespace mb::bench
