#include "bench/pg_limits.h"

#include <libpq-fe.h>

#include <memory>
#include <vector>

#include "bench/port_sink.h"
#include "platform/little_endian.h"
#include "store/pg/pg_copy_rows.h"
#include "store/pg/pg_session.h"
#include "store/store_rules.h"

namespace mb::bench {
namespace {

struct FinishConn {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, FinishConn>;

std::string Exec(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  const ExecStatusType t = PQresultStatus(r);
  std::string error;
  if (t != PGRES_COMMAND_OK && t != PGRES_TUPLES_OK) {
    error = PQerrorMessage(conn);
  }
  PQclear(r);
  return error;
}

std::string Copy(PGconn* conn, const char* sql, CopyRows* rows) {
  PGresult* start = PQexec(conn, sql);
  const bool in = PQresultStatus(start) == PGRES_COPY_IN;
  PQclear(start);
  if (!in) return PQerrorMessage(conn);
  const std::string data = rows->Take();
  if (PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 ||
      PQputCopyEnd(conn, nullptr) != 1) {
    return PQerrorMessage(conn);
  }
  std::string error;
  while (PGresult* r = PQgetResult(conn)) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQerrorMessage(conn);
    PQclear(r);
  }
  return error;
}

}  // namespace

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

void PgDropDatabase(const std::string& admin_uri, const std::string& name) {
  Conn conn(PQconnectdb(admin_uri.c_str()));
  (void)Exec(conn.get(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

std::string PgCopyLimit(const Shape& shape, const std::string& uri) {
  {
    // The store's own schema, made by the store.
    std::unique_ptr<StoreSession> session;
    KeyId first_new_key = 0;
    if (OpenPgSession(uri, true, &session) < 0 ||
        session->BeginWrite(1000, &first_new_key) < 0 ||
        session->Commit() < 0) {
      return "cannot create the store in " + uri;
    }
  }
  Conn conn(PQconnectdb(uri.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  if (std::string e = Exec(conn.get(), "BEGIN"); !e.empty()) return e;
  CopyRows keys, items;
  std::int64_t next_key = 1, next_item = 1;
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(shape.root, &names) != 0 || names.empty()) {
    return "bad root path";
  }
  std::int64_t id = 0;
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
        keys.Row(3);
        keys.Int(next_key);
        keys.Int(parent);
        keys.Bytes(Utf16Le(name));
        return next_key++;
      });
  if (std::string e = Copy(conn.get(),
                           "COPY mbport_keys(id, parent, name) FROM STDIN "
                           "(FORMAT binary)",
                           &keys);
      !e.empty()) {
    return e;
  }
  if (std::string e = Copy(conn.get(),
                           "COPY mbport_items(id, key, ident, attributes, "
                           "user_type, data_type, data_tag, value) FROM STDIN "
                           "(FORMAT binary)",
                           &items);
      !e.empty()) {
    return e;
  }
  return Exec(conn.get(), "COMMIT");
}

std::string PgStreamLimit(const std::string& uri, const std::u16string& root,
                          const std::string& file) {
  Conn conn(PQconnectdb(uri.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(root, &names) != 0 || names.empty()) return "bad root";
  // The root's id, found name by name.
  std::int64_t id = 0;
  for (std::u16string_view name : names) {
    const std::string parent = std::to_string(id);
    const std::string bytes = Utf16Le(name);
    const char* values[] = {parent.c_str(), bytes.data()};
    const int lengths[] = {0, static_cast<int>(bytes.size())};
    const int formats[] = {0, 1};
    PGresult* r = PQexecParams(
        conn.get(), "SELECT id FROM mbport_keys WHERE parent=$1 AND name=$2", 2,
        nullptr, values, lengths, formats, 0);
    const bool found =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (found) id = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    if (!found) return "no key at the root path";
  }
  // In export order, one query: per key a row of kind 0 (its name and
  // depth), then its items (kind 1), then its subkeys' names (kind 2). The
  // walk's path of ids sorts keys depth first; a key's subkeys' rows carry
  // its own path, so they come before the first subkey's subtree.
  const std::string root_id = std::to_string(id);
  const char* values[] = {root_id.c_str()};
  if (!PQsendQueryParams(
          conn.get(),
          "WITH RECURSIVE walk(id, name, sortkey) AS ("
          "  SELECT id, name, ARRAY[id] FROM mbport_keys WHERE id = $1::bigint"
          "  UNION ALL SELECT k.id, k.name, w.sortkey || k.id"
          "  FROM mbport_keys k JOIN walk w ON k.parent = w.id) "
          "SELECT 0, w.sortkey, array_length(w.sortkey, 1)::bigint, w.name, "
          "0::bigint, 0::bigint, 0::bigint, 0::bigint, 0::bigint, 0::bigint, "
          "''::bytea FROM walk w "
          "UNION ALL SELECT 1, w.sortkey, 0, ''::bytea, i.id, i.ident, "
          "i.attributes, i.user_type, i.data_type, i.data_tag, i.value "
          "FROM walk w JOIN mbport_items i ON i.key = w.id "
          "UNION ALL SELECT 2, w.sortkey, 0, c.name, c.id, 0, 0, 0, 0, 0, "
          "''::bytea FROM walk w JOIN mbport_keys c ON c.parent = w.id "
          "ORDER BY 2, 1, 5",
          1, nullptr, values, nullptr, nullptr, 1) ||
      !PQsetSingleRowMode(conn.get())) {
    return PQerrorMessage(conn.get());
  }
  PortSink sink(file);
  if (!sink.ok()) return "cannot create " + file;
  std::vector<std::u16string> path;  // names below the root, by depth
  std::string error;
  std::u16string name;
  while (PGresult* r = PQgetResult(conn.get())) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      const auto u32 = [&](int col) {
        return static_cast<std::uint32_t>(GetInt8(PQgetvalue(r, 0, col)));
      };
      const auto* kind =
          reinterpret_cast<const unsigned char*>(PQgetvalue(r, 0, 0));
      const int k = kind[3];  // int4, big-endian: 0, 1 or 2
      if (k == 0 || k == 2) {
        Utf16FromLe(PQgetvalue(r, 0, 3),
                    static_cast<std::size_t>(PQgetlength(r, 0, 3)), &name);
      }
      if (k == 0) {
        const auto depth =
            static_cast<std::size_t>(GetInt8(PQgetvalue(r, 0, 2)));
        path.resize(depth - 1);
        path.push_back(name);
        std::u16string shown = root;
        for (std::size_t i = 1; i < path.size(); ++i) shown += u"/" + path[i];
        sink.KeyPath(shown);
      } else if (k == 1) {
        sink.Record(u32(5), u32(6), u32(7), u32(8), u32(9),
                    {PQgetvalue(r, 0, 10),
                     static_cast<std::size_t>(PQgetlength(r, 0, 10))});
      } else {
        sink.SubkeyName(name);
      }
    } else if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      error = PQerrorMessage(conn.get());
    }
    PQclear(r);
  }
  if (!error.empty()) return error;
  return sink.Close() ? "" : "cannot write " + file;
}

}  // namespace mb::bench
