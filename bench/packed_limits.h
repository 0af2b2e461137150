// The limits of a layout of one row per key, the key's items packed in it as
// the record bytes an export writes, measured with bare SQLite on the rows
// of a shape: what a store of that layout could at best do, beside the
// limits of today's row per item (limits.h).
//
//   keys(id INTEGER PRIMARY KEY, parent, name BLOB, subkeys, items,
//        data BLOB), indexed by (parent, name) and (parent, id)
#ifndef MBPORT_BENCH_PACKED_LIMITS_H_
#define MBPORT_BENCH_PACKED_LIMITS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bench/shape.h"

namespace mb::bench {

// One row of that layout. name and data are valid for the call only.
using PackedRow = std::function<void(
    std::int64_t id, std::int64_t parent, std::u16string_view name,
    std::size_t subkeys, std::size_t items, const std::string& data)>;

// Calls row for every key of shape, the root's ancestors first, with the
// ids an import gives them (from 1), each when its items are known: the
// order in which the store writes a key's row. False for a bad root path.
[[nodiscard]] bool VisitPackedRows(const Shape& shape, const PackedRow& row);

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
