// A port file as text, one line per item, for mbctl dump, or as a JSON
// document of its items (tools/json_form.h) for mbctl dump --json.
#ifndef MBPORT_TOOLS_DUMP_H_
#define MBPORT_TOOLS_DUMP_H_

#include <functional>
#include <string>
#include <string_view>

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

// Reads file to its end and writes it through write as a JSON document of
// its items, every byte of the file kept (a secure value only with
// show_secure), so that mbctl pack makes the same file from it. write is
// given whole lines, but for a value larger than any store keeps, which
// comes in pieces and is never held whole. A malformed file ends the
// document with an "error" item, the same text that *damage is set to
// ("error at byte N: ..."), and false is returned.
[[nodiscard]] bool DumpPortFileJson(
    PortFileReader& file, bool show_secure,
    const std::function<void(std::string_view)>& write, std::string* damage);

}  // namespace mb

#endif  // MBPORT_TOOLS_DUMP_H_
