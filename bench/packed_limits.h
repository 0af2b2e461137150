// The limits of a layout of one row per key, the key's items packed in it as
// the record bytes an export writes, measured with bare SQLite on the rows
// of a shape: what a store of that layout could at best do, beside the
// limits of today's row per item (limits.h).
//
//   keys(id INTEGER PRIMARY KEY, parent, name BLOB, subkeys, items,
//        data BLOB), indexed by (parent, name) and (parent, id)
#ifndef MBPORT_BENCH_PACKED_LIMITS_H_
#define MBPORT_BENCH_PACKED_LIMITS_H_

#include <string>

#include "bench/shape.h"

namespace mb::bench {

// Inserts every key of shape with its items packed into a new file at db
// (WAL, synchronous=FULL, as the store), one row a key, in one
// transaction with prepared statements. Returns the empty text, or what
// failed.
[[nodiscard]] std::string PackedWriteLimit(const Shape& shape,
                                           const std::string& db);

// Reads the keys under root from db depth first, one query a key for its
// subkeys with their rows, and writes the port file an export writes,
// synced and renamed as an export's file is. Returns the empty text, or
// what failed.
[[nodiscard]] std::string PackedReadLimit(const std::string& db,
                                          const std::u16string& root,
                                          const std::string& file);

}  // namespace mb::bench

#endif  // MBPORT_BENCH_PACKED_LIMITS_H_
