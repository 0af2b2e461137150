// The limits of a PostgreSQL server for the work mbport does there,
// measured on the same rows: COPY of them in; and COPY of them out, each
// row once, into the same port file bytes.
#ifndef MBPORT_BENCH_PG_LIMITS_H_
#define MBPORT_BENCH_PG_LIMITS_H_

#include <string>

#include "bench/shape.h"

namespace mb::bench {

// The copy limit: the keys and items of shape, in an import's creation
// order, into tables of a row per item (as the store's schema version 2
// had them) in the database uri names, with two COPYs in one transaction.
[[nodiscard]] std::string PgCopyLimit(const Shape& shape,
                                      const std::string& uri);

// The read floor: every key and every item of those tables, each sent once
// by a binary COPY of a plain ordered scan, held in memory and written
// depth first under root into file, synced and renamed as an export's
// file is. An export cannot read its rows with less of the server's work.
[[nodiscard]] std::string PgReadFloor(const std::string& uri,
                                      const std::u16string& root,
                                      const std::string& file);

// The same two limits for a layout of one row per key, its items packed as
// the record bytes an export writes (packed_limits.h), in a table of its
// own: a COPY of the rows in, and a COPY of every row out, written depth
// first into file, synced and renamed.
[[nodiscard]] std::string PgPackedCopyLimit(const Shape& shape,
                                            const std::string& uri);
[[nodiscard]] std::string PgPackedReadFloor(const std::string& uri,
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
