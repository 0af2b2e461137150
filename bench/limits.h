// The machine's own limits for the work mbport does, measured with bare
// SQLite and plain file writes on the same rows, so that mbport's figures
// can be read as ratios to them.
#ifndef MBPORT_BENCH_LIMITS_H_
#define MBPORT_BENCH_LIMITS_H_

#include <string>

#include "bench/shape.h"

namespace mb::bench {

// Writes shape as the port file an export of it gives.
[[nodiscard]] std::string GeneratePortFile(const Shape& shape,
                                           const std::string& file);

// The write limit of the row-per-item layout that the store kept before
// its version 3: inserts the keys and items of shape into a new file at db
// (WAL, synchronous=FULL, as the store) in one transaction with prepared
// statements, in the order an import creates them. Returns the empty
// text, or what failed.
[[nodiscard]] std::string WriteLimit(const Shape& shape, const std::string& db);

// The read limit of that layout: reads the rows under root from the file
// WriteLimit made depth first and writes the port file bytes an export writes,
// through a 64 KiB buffer. Returns the empty text, or what failed.
[[nodiscard]] std::string ReadLimit(const std::string& db,
                                    const std::u16string& root,
                                    const std::string& file);

}  // namespace mb::bench

#endif  // MBPORT_BENCH_LIMITS_H_
