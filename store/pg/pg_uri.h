// The store's own parameters in a PostgreSQL connection URI, which libpq
// does not know and must not be given: `schema=NAME` names the schema that
// holds the store, made the session's search_path (as one quoted
// identifier: the name is outside input and never changes what SQL does).
#ifndef MBPORT_STORE_PG_PG_URI_H_
#define MBPORT_STORE_PG_PG_URI_H_

#include <string>
#include <string_view>

namespace mb {

// The longest schema name the server keeps (NAMEDATALEN - 1 bytes).
inline constexpr std::size_t kMaxSchemaName = 63;

struct PgStoreUri {
  std::string libpq_uri;  // the URI without the store's own parameters
  std::string schema;     // decoded; empty when the URI names none
};

// Splits uri (a postgresql:// or postgres:// URI) into what libpq is given
// and the store's parameters. Returns the empty text, or one line saying
// why the value of schema= is refused: given twice, empty, longer than
// kMaxSchemaName bytes once percent-decoded, holding a zero byte, a control
// character or a bad percent escape. Any other parameter is left for libpq
// to judge.
[[nodiscard]] std::string SplitPgStoreUri(std::string_view uri,
                                          PgStoreUri* out);

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_URI_H_
