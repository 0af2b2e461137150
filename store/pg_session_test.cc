/*
 * Checks which locations count as PostgreSQL URIs and how a URI is shown once its password is
 * masked. The scheme must be followed by "://": a path that merely contains the word, or
 * "postgresql:" alone, is not one.
 */
#include "store/pg_session.h"

#include <gtest/gtest.h>

namespace mb {
namespace {

TEST(PgSessionTest, UrisSelectTheEngineAndHideTheirPasswords) {
  EXPECT_TRUE(IsPgUri("postgresql://h/db"));
  EXPECT_TRUE(IsPgUri("postgres://h/db"));
  EXPECT_FALSE(IsPgUri("/var/lib/postgresql/store.db"));
  EXPECT_FALSE(IsPgUri("postgresql:store.db"));
  // A password may stand before the host or in the query. A port's colon, an '@' inside the query
  // and a parameter whose name only ends in "password" must stay untouched.
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"postgresql://u:secret@h:5432/db", "postgresql://u:****@h:5432/db"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgresql://h/db", "postgresql://h/db"},
      {"postgresql://h:5432/db", "postgresql://h:5432/db"},
      {"postgresql://h/db?password=secret&sslmode=require",
       "postgresql://h/db?password=****&sslmode=require"},
      {"postgresql://u:a@h/db?user=v&password=b",
       "postgresql://u:****@h/db?user=v&password=****"},
      {"postgresql://h/db?oldpassword=x", "postgresql://h/db?oldpassword=x"},
      {"postgresql://h:5432/db?application_name=a@b",
       "postgresql://h:5432/db?application_name=a@b"},
      {"postgresql://u:p%40ss@h", "postgresql://u:****@h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskedPgUri(c.uri), c.shown) << c.uri;
  }
}

}  // namespace
}  // namespace mb
