// The limits of a PostgreSQL server for the work mbport does there,
// measured on the same rows: COPY of them in one transaction, and one
// ordered query streaming them into the same port file bytes.
#ifndef MBPORT_BENCH_PG_LIMITS_H_
#define MBPORT_BENCH_PG_LIMITS_H_

#include <string>

#include "bench/shape.h"

namespace mb::bench {

// The copy limit: the keys and items of shape, in an import's creation
// order, into a new store in the database uri names (the store's own
// schema), with two COPYs in one transaction.
[[nodiscard]] std::string PgCopyLimit(const Shape& shape,
                                      const std::string& uri);

// The streamed-read limit: one query giving the keys and items under root
// in the order an export writes them, streamed row by row into file.
[[nodiscard]] std::string PgStreamLimit(const std::string& uri,
                                        const std::u16string& root,
                                        const std::string& file);

// Makes (or remakes) an empty database of that name on the server of the
// admin URI, and returns its URI; or drops it. Empty text on success.
[[nodiscard]] std::string PgFreshDatabase(const std::string& admin_uri,
                                          const std::string& name,
                                          std::string* uri);
void PgDropDatabase(const std::string& admin_uri, const std::string& name);

}  // namespace mb::bench

#endif  // MBPORT_BENCH_PG_LIMITS_H_
