/*
 * Measures bulk loading and reading of a key tree in PostgreSQL through libpq, in two table
 * layouts: a row per item and a row per key with packed items. The write functions build binary
 * COPY streams in memory from a shape and send them in one transaction. The read functions scan
 * whole tables with COPY TO STDOUT, rebuild the tree in a map from id to key, and let WriteTree
 * write the part under the root to a port file. Each function opens its own connection and reports
 * failure as text, empty meaning success. A read needs the tables its matching write created in
 * the same database.
 */
#include "bench/pg_limits.h"

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/packed_limits.h"
#include "bench/port_sink.h"
#include "platform/little_endian.h"
#include "store/pg/pg_copy_rows.h"
#include "store/store_rules.h"

namespace mb::bench {
namespace {

// libpq wants PQfinish even for a connection that failed to open, so the handle is owned from the
// moment PQconnectdb returns.
struct FinishConn {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, FinishConn>;

// Runs sql and returns the error text, or an empty string. Several statements in one string run as
// a single implicit transaction unless they hold transaction commands, so a schema string takes
// effect completely or not at all.
std::string Exec(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  const ExecStatusType t = PQresultStatus(r);
  std::string error;
  if (t != PGRES_COMMAND_OK && t != PGRES_TUPLES_OK) {
    // Copied into a string because the text belongs to the connection and changes with later
    // calls.
    error = PQerrorMessage(conn);
  }
  PQclear(r);
  return error;
}

// Sends everything collected in rows as one COPY FROM STDIN. The server accepts data only after
// answering with the COPY_IN state, so an error in the statement itself, such as an unknown table,
// is reported before Take is called.
std::string Copy(PGconn* conn, const char* sql, CopyRows* rows) {
  PGresult* start = PQexec(conn, sql);
  const bool in = PQresultStatus(start) == PGRES_COPY_IN;
  PQclear(start);
  if (!in) return PQerrorMessage(conn);
  const std::string data = rows->Take();
  // A null message to PQputCopyEnd ends the stream normally; a non-null one would make the server
  // fail the COPY.
  if (PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 ||
      PQputCopyEnd(conn, nullptr) != 1) {
    return PQerrorMessage(conn);
  }
  std::string error;
  // Bad rows, such as a duplicate key, are reported only here, after the data has been sent.
  // Reading until null also finishes the command, so the connection can take the next one.
  while (PGresult* r = PQgetResult(conn)) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQerrorMessage(conn);
    PQclear(r);
  }
  return error;
}

}  // namespace

// Drops and recreates the database, then derives its URI by replacing what follows the last slash:
// "x/admin" with name "t1" gives "x/t1". The two statements are sent apart because neither may run
// inside a transaction block, which a joint string would form. A drop that fails is ignored, as a
// database still in place makes CREATE fail. uri is set only on success.
std::string PgFreshDatabase(const std::string& admin_uri,
                            const std::string& name, std::string* uri) {
  Conn conn(PQconnectdb(admin_uri.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  // name is the runner's own, letters, digits and '_' only.
  (void)Exec(conn.get(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  if (std::string e = Exec(conn.get(), "CREATE DATABASE " + name); !e.empty()) {
    return e;
  }
  *uri = admin_uri.substr(0, admin_uri.rfind('/') + 1) + name;
  return "";
}

// Connects through admin_uri because PostgreSQL does not let a session drop the database it is
// connected to. FORCE ends other sessions still using it. This is best effort: no failure is
// reported.
void PgDropDatabase(const std::string& admin_uri, const std::string& name) {
  Conn conn(PQconnectdb(admin_uri.c_str()));
  (void)Exec(conn.get(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

namespace {

// The layout of a row per item, as the store's schema version 2 had it.
const char kRowsSchema[] =
    "CREATE TABLE rows_keys(id bigint PRIMARY KEY, parent bigint NOT NULL, "
    "name bytea NOT NULL, UNIQUE (parent, name));"
    "CREATE INDEX rows_keys_in_order ON rows_keys(parent, id);"
    "CREATE TABLE rows_items(id bigint PRIMARY KEY, key bigint NOT NULL, "
    "ident bigint NOT NULL, attributes bigint NOT NULL, user_type bigint "
    "NOT NULL, data_type bigint NOT NULL, data_tag bigint NOT NULL, value "
    "bytea NOT NULL, UNIQUE (key, ident)) WITH (fillfactor = 50);"
    "CREATE INDEX rows_items_in_order ON rows_items(key, id)";

}  // namespace

std::string PgCopyLimit(const Shape& shape, const std::string& uri) {
  Conn conn(PQconnectdb(uri.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  if (std::string e = Exec(conn.get(), kRowsSchema); !e.empty()) return e;
  if (std::string e = Exec(conn.get(), "BEGIN"); !e.empty()) return e;
  // Keys and items are gathered in separate buffers during one walk, since a connection can run
  // only one COPY at a time.
  CopyRows keys, items;
  std::int64_t next_key = 1, next_item = 1;
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(shape.root, &names) != 0 || names.empty()) {
    return "bad root path";
  }
  std::int64_t id = 0;
  // Unlike the loop in VisitPackedRows, this one includes the root itself, so id ends as the
  // root's own id, which the walk below starts from. Names a, b give (1, 0, a) and (2, 1, b), and
  // id is 2.
  for (std::u16string_view name : names) {
    keys.Row(3);
    keys.Int(next_key);
    keys.Int(id);
    keys.Bytes(Utf16Le(name));
    id = next_key++;
  }
  // The same creation order as the write limit.
  VisitShapeWithIds(
      shape, id,
      [&](const ShapeKey& key, std::int64_t key_id) {
        for (const ShapeItem& item : key.items) {
          // The field count and the order of the values must match the column list of the COPY
          // below: item id, key id, five integers, value. Attributes, user_type and data_tag are
          // written as 0.
          items.Row(8);
          items.Int(next_item++);
          items.Int(key_id);
          for (std::int64_t v :
               {std::int64_t{item.identifier}, std::int64_t{0}, std::int64_t{0},
                std::int64_t{item.data_type}, std::int64_t{0}}) {
            items.Int(v);
          }
          items.Bytes(*item.value);
        }
      },
      [&](std::int64_t parent, const std::u16string& name) {
        // A key's row needs only its parent and name, so it is written as soon as it is named. The
        // returned id is the one just written, and it comes back as parent for the key's own
        // children.
        keys.Row(3);
        keys.Int(next_key);
        keys.Int(parent);
        keys.Bytes(Utf16Le(name));
        return next_key++;
      });
  if (std::string e = Copy(conn.get(),
                           "COPY rows_keys(id, parent, name) FROM STDIN "
                           "(FORMAT binary)",
                           &keys);
      !e.empty()) {
    return e;
  }
  if (std::string e = Copy(conn.get(),
                           "COPY rows_items(id, key, ident, attributes, "
                           "user_type, data_type, data_tag, value) FROM STDIN "
                           "(FORMAT binary)",
                           &items);
      !e.empty()) {
    return e;
  }
  // Both COPY commands become visible together here; an earlier return closes the connection and
  // the server discards them.
  return Exec(conn.get(), "COMMIT");
}

namespace {

// A big-endian int4 of a binary COPY stream.
int GetInt4(const char* p) {
  std::uint32_t v = 0;
  // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the
  // others. Bytes 00 00 01 02 give 258, and four FF bytes give -1, the length of a NULL.
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return static_cast<int>(v);
}

// A COPY ... TO STDOUT (FORMAT binary) of fixed SQL, each row's fields
// given to row as (bytes, length) pairs; a NULL field is (nullptr, -1).
using FieldView = std::pair<const char*, int>;
// Returns the empty text or an error. The field pointers lead into libpq's buffer, which is freed
// after each row call, so row must copy what it wants to keep.
std::string CopyOut(
    PGconn* conn, const char* sql,
    const std::function<void(const std::vector<FieldView>&)>& row) {
  PGresult* start = PQexec(conn, sql);
  const bool out = PQresultStatus(start) == PGRES_COPY_OUT;
  PQclear(start);
  if (!out) return PQerrorMessage(conn);
  std::vector<FieldView> fields;
  bool header = true;
  for (;;) {
    char* data = nullptr;
    // Blocks until a message arrives. A result of -1 means the data has ended, which does not yet
    // mean the COPY succeeded, and -2 is an error.
    const int n = PQgetCopyData(conn, &data, 0);
    if (n == -1) break;
    if (n < 0) return PQerrorMessage(conn);
    const char* p = data;
    const char* end = data + n;
    // The stream's header: signature, flags and an extension area.
    if (header) {
      header = false;
      // The fixed header takes 19 bytes: an 11-byte signature, 4 bytes of flags and, at offset 15,
      // the 4-byte length of the extension area, which is skipped too. The first row may follow in
      // the same message; if none does, no bytes remain and the row part is passed over.
      if (n < 19) {
        PQfreemem(data);
        return "a binary COPY without its header";
      }
      const auto extension =
          static_cast<std::size_t>(static_cast<std::uint32_t>(GetInt4(p + 15)));
      p += 19 + extension;
    }
    // One row a message, or the trailer (a field count of -1).
    if (end - p >= 2) {
      // The count is a signed 16-bit number, so the trailer's FF FF becomes -1 and yields no row.
      const int count =
          static_cast<std::int16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                    static_cast<unsigned char>(p[1]));
      p += 2;
      if (count >= 0) {
        fields.clear();
        for (int i = 0; i < count; ++i) {
          // Each field is a 4-byte length and then that many bytes, so a bigint takes 12 in total.
          // NULL has length -1 and no bytes, while an empty value has length 0 and a non-null
          // pointer.
          const int length = GetInt4(p);
          p += 4;
          fields.emplace_back(length < 0 ? nullptr : p, length);
          if (length > 0) p += length;
        }
        row(fields);
      }
    }
    PQfreemem(data);
  }
  // The final status shows whether the server completed the scan; it can fail after having sent
  // some rows.
  PGresult* r = PQgetResult(conn);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok ? "" : PQerrorMessage(conn);
}

// Needs a non-null field. The columns read this way are primary keys or declared NOT NULL.
std::int64_t Int8At(const FieldView& f) { return GetInt8(f.first); }

// Writes the tree of keys (by id, 0 the master root; each with its name and
// its children's ids in order) that names gives the path of, root, depth
// first into file, synced and renamed as an export's file is;
// write_items(key, sink) writes the records of a key.
template <typename Key, typename WriteItems>
std::string WriteTree(std::unordered_map<std::int64_t, Key>& keys,
                      const std::vector<std::u16string_view>& names,
                      const std::u16string& root, const std::string& file,
                      WriteItems write_items) {
  // Steps down from the master root one name at a time, comparing the children's names. Ids start
  // at 1, so -1 can stand for no match, and the unique (parent, name) constraint allows one match
  // at most.
  std::int64_t id = 0;
  for (std::u16string_view name : names) {
    std::int64_t found = -1;
    for (std::int64_t child : keys[id].children) {
      if (keys[child].name == name) found = child;
    }
    if (found < 0) return "no key at the root path";
    id = found;
  }
  PortSink sink(file, /*durable=*/true);
  if (!sink.ok()) return "cannot create " + file;
  // Recursion depth is the tree's, which the store caps.
  std::function<void(std::int64_t, const std::u16string&)> visit =
      [&](std::int64_t key, const std::u16string& path) {
        // This reference is held across the recursion, which works because an unordered_map keeps
        // references to its elements valid even when it rehashes.
        const Key& k = keys[key];
        sink.KeyPath(path);
        write_items(k, sink);
        // Names of the children come first as a group, then their subtrees in the same order,
        // matching PackedReadLimit.
        for (std::int64_t child : k.children) sink.SubkeyName(keys[child].name);
        for (std::int64_t child : k.children) {
          visit(child, path + u"/" + keys[child].name);
        }
      };
  visit(id, root);
  return sink.Close() ? "" : "cannot write " + file;
}

}  // namespace

// Loads both tables whole, whatever the root is, joins them in memory and writes only the subtree
// under root.
std::string PgReadFloor(const std::string& uri, const std::u16string& root,
                        const std::string& file) {
  Conn conn(PQconnectdb(uri.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(root, &names) != 0 || names.empty()) return "bad root";
  // Repeatable read gives the two scans one snapshot. Under the default level each COPY would take
  // its own, and items could turn up for keys the first scan had not seen.
  if (std::string e =
          Exec(conn.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      !e.empty()) {
    return e;
  }
  // Every key, children in creation order, and every item in its key's
  // order: two plain scans, each row sent once, in binary.
  struct Key {
    std::int64_t parent;
    std::u16string name;
    std::vector<std::int64_t> children;
    // The key's items are a run of the shared items vector: where it starts and how many there
    // are. A key without items keeps 0 and 0.
    std::size_t first_item = 0, items = 0;
  };
  std::unordered_map<std::int64_t, Key> keys;
  // Id 0 has no row in the table, so its entry is made by hand; the topmost keys are attached to
  // it.
  keys[0] = Key{-1, u"", {}, 0, 0};
  std::vector<std::pair<std::int64_t, std::int64_t>> order;  // parent, id
  if (std::string e = CopyOut(
          conn.get(),
          "COPY (SELECT id, parent, name FROM rows_keys ORDER BY parent, id) "
          "TO STDOUT (FORMAT binary)",
          [&](const std::vector<FieldView>& f) {
            Key& k = keys[Int8At(f[0])];
            k.parent = Int8At(f[1]);
            Utf16FromLe(f[2].first, static_cast<std::size_t>(f[2].second),
                        &k.name);
            order.emplace_back(k.parent, Int8At(f[0]));
          });
      !e.empty()) {
    return e;
  }
  // The scan was sorted by parent and id, so each children list ends up ascending by id.
  for (const auto& [parent, id] : order) keys[parent].children.push_back(id);
  struct ItemRow {
    std::uint32_t fields[5];
    // Positions in values, not pointers, because the string may move its storage while it grows.
    std::size_t offset, length;
  };
  std::vector<ItemRow> items;
  std::string values;
  std::int64_t current = -1;
  if (std::string e = CopyOut(
          conn.get(),
          "COPY (SELECT key, ident, attributes, user_type, data_type, "
          "data_tag, value FROM rows_items ORDER BY key, id) "
          "TO STDOUT (FORMAT binary)",
          [&](const std::vector<FieldView>& f) {
            const std::int64_t key = Int8At(f[0]);
            // Sorting by key makes a key's items adjacent, so a change of key starts a new run.
            // Rows of keys 3, 3, 5 give key 3 the run from 0 of length 2, and key 5 the run from 2
            // of length 1. The initial -1 matches no key.
            if (key != current) {
              current = key;
              keys[key].first_item = items.size();
            }
            ++keys[key].items;
            ItemRow& row = items.emplace_back();
            // Fields 1 to 5 are ident, attributes, user_type, data_type and data_tag, the order in
            // which they are later passed to Record.
            for (int i = 0; i < 5; ++i) {
              row.fields[i] = static_cast<std::uint32_t>(Int8At(f[1 + i]));
            }
            row.offset = values.size();
            row.length = static_cast<std::size_t>(f[6].second);
            values.append(f[6].first, row.length);
          });
      !e.empty()) {
    return e;
  }
  (void)Exec(conn.get(), "COMMIT");
  return WriteTree(keys, names, root, file, [&](const Key& k, PortSink& sink) {
    for (std::size_t i = 0; i < k.items; ++i) {
      const ItemRow& row = items[k.first_item + i];
      sink.Record(row.fields[0], row.fields[1], row.fields[2], row.fields[3],
                  row.fields[4],
                  std::string_view(values).substr(row.offset, row.length));
    }
  });
}

namespace {

// The packed layout, as the SQLite one (packed_limits.h) has it.
const char kPackedSchema[] =
    "CREATE TABLE packed_keys(id bigint PRIMARY KEY, parent bigint NOT NULL, "
    "name bytea NOT NULL, subkeys bigint NOT NULL, items bigint NOT NULL, "
    "data bytea NOT NULL, UNIQUE (parent, name));"
    "CREATE INDEX packed_keys_in_order ON packed_keys(parent, id)";

}  // namespace

// Loads the packed layout with a single COPY, since items travel inside their key's row. Ids and
// packed bytes come from VisitPackedRows, so the rows equal those PackedWriteLimit inserts.
std::string PgPackedCopyLimit(const Shape& shape, const std::string& uri) {
  Conn conn(PQconnectdb(uri.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  if (std::string e = Exec(conn.get(), kPackedSchema); !e.empty()) return e;
  if (std::string e = Exec(conn.get(), "BEGIN"); !e.empty()) return e;
  CopyRows rows;
  if (!VisitPackedRows(shape, [&](std::int64_t id, std::int64_t parent,
                                  std::u16string_view name, std::size_t subkeys,
                                  std::size_t items, const std::string& data) {
        // Six fields, in the order of the column list in the COPY below.
        rows.Row(6);
        rows.Int(id);
        rows.Int(parent);
        rows.Bytes(Utf16Le(name));
        rows.Int(static_cast<std::int64_t>(subkeys));
        rows.Int(static_cast<std::int64_t>(items));
        rows.Bytes(data);
      })) {
    // A bad root is detected before the first row is produced, so nothing has been sent, and the
    // open transaction ends with the connection.
    return "bad root path";
  }
  if (std::string e = Copy(conn.get(),
                           "COPY packed_keys(id, parent, name, subkeys, items, "
                           "data) FROM STDIN (FORMAT binary)",
                           &rows);
      !e.empty()) {
    return e;
  }
  return Exec(conn.get(), "COMMIT");
}

// Reads the packed table in one scan. A single statement has its own consistent snapshot, so
// unlike PgReadFloor this needs no explicit transaction.
std::string PgPackedReadFloor(const std::string& uri,
                              const std::u16string& root,
                              const std::string& file) {
  Conn conn(PQconnectdb(uri.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(root, &names) != 0 || names.empty()) return "bad root";
  struct Key {
    std::u16string name;
    std::vector<std::int64_t> children;
    std::string data;
  };
  std::unordered_map<std::int64_t, Key> keys;
  // Every row once, children in creation order.
  if (std::string e = CopyOut(
          conn.get(),
          "COPY (SELECT id, parent, name, data FROM packed_keys "
          "ORDER BY parent, id) TO STDOUT (FORMAT binary)",
          [&](const std::vector<FieldView>& f) {
            const std::int64_t id = Int8At(f[0]);
            Key& k = keys[id];
            Utf16FromLe(f[2].first, static_cast<std::size_t>(f[2].second),
                        &k.name);
            k.data.assign(f[3].first, static_cast<std::size_t>(f[3].second));
            // Indexing creates the parent's entry if it is not there yet, as happens for 0, which
            // has no row of its own. Scan order keeps the children ascending by id.
            keys[Int8At(f[1])].children.push_back(id);
          });
      !e.empty()) {
    return e;
  }
  // The stored data already consists of record bytes, so it goes to the sink unchanged, without
  // decoding single items.
  return WriteTree(keys, names, root, file,
                   [](const Key& k, PortSink& sink) { sink.Bytes(k.data); });
}

}  // namespace mb::bench
