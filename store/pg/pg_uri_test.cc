// The store's own URI parameter, taken out of what libpq is given.
#include "store/pg/pg_uri.h"

#include <gtest/gtest.h>

namespace mb {
namespace {

// Every URI here must be accepted, and the cases cover schema absent, alone, between two other
// parameters, and escaped. In the escaped one %22, %3B and %20 come out as a quote, a semicolon
// and a space, which shows that a name may hold SQL punctuation.
TEST(PgUriTest, TheSchemaParameterIsTakenOutAndDecoded) {
  struct Case {
    const char* uri;
    const char* libpq;
    const char* schema;
  } cases[] = {
      {"postgresql://h/db", "postgresql://h/db", ""},
      {"postgresql://h/db?schema=web", "postgresql://h/db", "web"},
      {"postgresql://h/db?connect_timeout=5&schema=web&sslmode=require",
       "postgresql://h/db?connect_timeout=5&sslmode=require", "web"},
      {"postgres://h/db?schema=a%22b%3B%20drop", "postgres://h/db",
       "a\"b; drop"},
      {"postgresql://h/db?schema=Caf%C3%A9", "postgresql://h/db",
       "Caf\xC3\xA9"},
      // A parameter that only begins like it is libpq's to judge.
      {"postgresql://h/db?schemas=x", "postgresql://h/db?schemas=x", ""},
  };
  for (const Case& c : cases) {
    PgStoreUri split;
    EXPECT_EQ(SplitPgStoreUri(c.uri, &split), "") << c.uri;
    EXPECT_EQ(split.libpq_uri, c.libpq) << c.uri;
    EXPECT_EQ(split.schema, c.schema) << c.uri;
  }
}

// The whole message is compared, so rewording one in SplitPgStoreUri fails here. The zero byte and
// the newline arrive as %00 and %0A, which shows that the control character check runs on the
// decoded name.
TEST(PgUriTest, AnUnusableSchemaNameIsRefusedSayingWhy) {
  const std::string long_name(64, 'n');
  struct Case {
    // Owned, unlike the other table's, as the last case joins its text at run time and a pointer
    // into that temporary would dangle.
    std::string uri;
    const char* why;
  } cases[] = {
      {"postgresql://h/db?schema=", "schema=: the schema's name is empty"},
      {"postgresql://h/db?schema", "schema=: the schema's name is empty"},
      {"postgresql://h/db?schema=a&schema=b", "the URI gives schema= twice"},
      {"postgresql://h/db?schema=a%2",
       "schema=: a percent escape that is not "
       "two hex digits"},
      {"postgresql://h/db?schema=a%zz",
       "schema=: a percent escape that is "
       "not two hex digits"},
      {"postgresql://h/db?schema=a%00b",
       "schema=: the schema's name holds a control character"},
      {"postgresql://h/db?schema=a%0Ab",
       "schema=: the schema's name holds a control character"},
      {"postgresql://h/db?schema=" + long_name,
       "schema=: a schema's name is at most 63 bytes"},
  };
  for (const Case& c : cases) {
    PgStoreUri split;
    EXPECT_EQ(SplitPgStoreUri(c.uri, &split), c.why) << c.uri;
  }
  PgStoreUri split;
  // Dropping one of the 64 letters leaves 63, the longest name accepted, so the limit is tested
  // from both sides.
  EXPECT_EQ(SplitPgStoreUri("postgresql://h/db?schema=" + long_name.substr(1),
                            &split),
            "");
  EXPECT_EQ(split.schema.size(), 63u);
}

}  // namespace
}  // namespace mb
