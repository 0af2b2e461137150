// A port file as text, one line per item, for mbctl dump.
#ifndef MBPORT_TOOLS_DUMP_H_
#define MBPORT_TOOLS_DUMP_H_

#include <functional>
#include <string>

#include "port/file_reader.h"

namespace mb {

// Reads file to its end, calling line with each line (UTF-8, no newline):
// per item its byte offset, kind and content, then a summary of keys,
// records and bytes. A malformed file ends instead with one line naming the
// offset of the bad item and what is wrong there. Returns false when the
// file is malformed.
[[nodiscard]] bool DumpPortFile(
    PortFileReader& file, bool show_secure,
    const std::function<void(const std::string&)>& line);

}  // namespace mb

#endif  // MBPORT_TOOLS_DUMP_H_
