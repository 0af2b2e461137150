/*
 * Creates a PostgreSQL database for the life of one object and runs SQL on it or on the server's
 * admin database. The constructor sets uri_ last, so a non-empty uri_ means that the database
 * exists; Run, Value and the destructor rely on that. Errors come back as text, empty for success.
 * The URI is also taken apart to read or replace its port and to look up the password.
 */
#include "tests/pg_test_db.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace mb {
namespace {

// Runs fixed SQL on the database uri names; empty, or the error. *value,
// when given, receives the first column of the first row (empty if none).
std::string RunSql(const std::string& uri, const std::string& sql,
                   std::string* value = nullptr) {
  // Each call has its own connection, so SET, temporary tables or an open transaction do not reach
  // the next call.
  PGconn* conn = PQconnectdb(uri.c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* r = PQexec(conn, sql.c_str());
    // A query that finds no rows still gives TUPLES_OK and sets *value to "". On an error *value
    // keeps what it held.
    if (PQresultStatus(r) != PGRES_COMMAND_OK &&
        PQresultStatus(r) != PGRES_TUPLES_OK) {
      error = PQerrorMessage(conn);
    } else if (value != nullptr) {
      *value = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    }
    PQclear(r);
  }
  PQfinish(conn);
  return error;
}

}  // namespace

PgTestDatabase::PgTestDatabase() {
  const char* admin = std::getenv("MBPORT_TEST_PG_URI");
  if (admin == nullptr || *admin == '\0') {
    why_not_ =
        "no PostgreSQL server for the tests: scripts/test starts one and "
        "sets MBPORT_TEST_PG_URI";
    return;
  }
  admin_ = admin;
  // The process id keeps test programs on one server apart, the counter the objects of one
  // program.
  static std::atomic<int> count{0};
  // Names made of digits only: nothing from outside goes into the SQL.
  name_ =
      "mbport_test_" + std::to_string(getpid()) + "_" + std::to_string(count++);
  if (std::string e = RunSql(admin_, "CREATE DATABASE " + name_); !e.empty()) {
    why_not_ = "cannot create a test database: " + e;
    return;
  }
  uri_ = admin_.substr(0, admin_.rfind('/') + 1) + name_;
}

namespace {

// The user, host and port of a URI postgresql://user@host:port/...
bool SplitAuthority(const std::string& uri, std::string* user,
                    std::string* host, std::string* port, std::size_t* port_at,
                    std::size_t* port_end) {
  const std::size_t start = uri.find("://");
  if (start == std::string::npos) return false;
  const std::size_t end = uri.find('/', start + 3);
  const std::size_t at = uri.find('@', start + 3);
  // With scheme postgresql, user u, host h and port 5432, start is 10, at 14, colon 16 and end 21.
  // Without a port, this finds a colon before the @, which is refused below.
  const std::size_t colon = uri.rfind(':', end);
  if (end == std::string::npos || at == std::string::npos || at > end ||
      colon == std::string::npos || colon < at) {
    return false;
  }
  *user = uri.substr(start + 3, at - start - 3);
  *host = uri.substr(at + 1, colon - at - 1);
  *port = uri.substr(colon + 1, end - colon - 1);
  *port_at = colon + 1;
  *port_end = end;
  return true;
}

}  // namespace

int PgTestDatabase::port() const {
  std::string user, host, port;
  std::size_t at = 0, end = 0;
  if (!SplitAuthority(uri_, &user, &host, &port, &at, &end)) return 0;
  return std::atoi(port.c_str());
}

std::string PgTestDatabase::UriAtPort(int port) const {
  std::string user, host, old_port;
  std::size_t at = 0, end = 0;
  if (!SplitAuthority(uri_, &user, &host, &old_port, &at, &end)) return "";
  return uri_.substr(0, at) + std::to_string(port) + uri_.substr(end);
}

std::string PgTestDatabase::Password() const {
  std::string user, host, port;
  std::size_t at = 0, end = 0;
  const char* file = std::getenv("PGPASSFILE");
  if (file == nullptr ||
      !SplitAuthority(uri_, &user, &host, &port, &at, &end)) {
    return "";
  }
  std::ifstream in(file);
  const std::string prefix = host + ":" + port + ":";
  for (std::string line; std::getline(in, line);) {
    // host:port:database:user:password, the password last.
    if (!line.starts_with(prefix)) continue;
    // In h:5432:*:u:pw the prefix is 7 long, user_at is 8 and the password starts at 8 + 1 + 2 =
    // 11. The database field is not compared.
    const std::size_t user_at = line.find(':', prefix.size());
    if (user_at == std::string::npos ||
        line.compare(user_at + 1, user.size() + 1, user + ":") != 0) {
      continue;
    }
    return line.substr(user_at + user.size() + 2);
  }
  return "";
}

std::string PgTestDatabase::Admin(const std::string& sql) const {
  return RunSql(admin_, sql);
}

std::string PgTestDatabase::AdminValue(const std::string& sql,
                                       std::string* value) const {
  return RunSql(admin_, sql, value);
}

std::string PgTestDatabase::Run(const std::string& sql) const {
  // Given an empty URI, libpq would connect by its own defaults, so the reason is returned
  // instead.
  if (uri_.empty()) return why_not_;
  return RunSql(uri_, sql);
}

std::string PgTestDatabase::Value(const std::string& sql,
                                  std::string* value) const {
  if (uri_.empty()) return why_not_;
  return RunSql(uri_, sql, value);
}

std::string PgTestDatabase::EndConnections() const {
  // Sent over the admin database, so this session is not among those ended. The backends are only
  // signalled and may outlast the call briefly.
  return Admin(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname "
      "= '" +
      name_ + "'");
}

PgTestDatabase::~PgTestDatabase() {
  // FORCE ends sessions still connected, which would otherwise make the drop fail.
  if (!uri_.empty()) {
    (void)RunSql(admin_, "DROP DATABASE " + name_ + " WITH (FORCE)");
  }
}

}  // namespace mb
