// A database of its own for one test on the throw-away PostgreSQL cluster
// that scripts/test starts (MBPORT_TEST_PG_URI names its admin database,
// PGPASSFILE holds the password). Dropped when the object goes away.
#ifndef MBPORT_TESTS_PG_TEST_DB_H_
#define MBPORT_TESTS_PG_TEST_DB_H_

#include <string>

namespace mb {

class PgTestDatabase {
 public:
  PgTestDatabase();
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  // Empty when there is no server: why_not() says why.
  const std::string& uri() const { return uri_; }
  const std::string& why_not() const { return why_not_; }
  // The database's name: digits and letters only.
  const std::string& name() const { return name_; }

  // The server's port, as the URI names it; 0 when it names none.
  int port() const;
  // This database's URI with the server's port replaced by port (a
  // relay's on the same host).
  std::string UriAtPort(int port) const;
  // The password that PGPASSFILE holds for the server, which a relay's
  // port does not find there; empty when there is none.
  std::string Password() const;

  // Runs fixed SQL on the admin database; empty, or the server's error.
  std::string Admin(const std::string& sql) const;
  // Admin, the first value of the first row going to *value.
  std::string AdminValue(const std::string& sql, std::string* value) const;
  // Runs fixed SQL in this test database itself; empty, or the server's
  // error.
  [[nodiscard]] std::string Run(const std::string& sql) const;
  // Run, the first value of the first row going to *value.
  [[nodiscard]] std::string Value(const std::string& sql,
                                  std::string* value) const;
  // Ends every server backend connected to this database, as a server
  // restart or an idle time-out would; empty, or the error.
  std::string EndConnections() const;

 private:
  std::string admin_;
  std::string name_;
  std::string uri_;
  std::string why_not_;
};

}  // namespace mb

#endif  // MBPORT_TESTS_PG_TEST_DB_H_
