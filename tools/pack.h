// mbctl pack: the port file that a JSON document of its items describes
// (tools/json_form.h), the inverse of mbctl dump --json.
//
// The document is parsed as a stream, an item at a time, so memory does
// not grow with the number of items: it holds one item (one value) at
// most. A mistake stops the pack with one line that names where it is:
// "line L, column C, POINTER: what is wrong", L and C (C counted in
// characters, from 1) where the offending member's name, the item's "{" or
// the bad character stands, POINTER the JSON pointer of that member or
// item (left out, with its comma, for the document as a whole).
#ifndef MBPORT_TOOLS_PACK_H_
#define MBPORT_TOOLS_PACK_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "port/file_reader.h"

namespace mb {

// Fills buffer with up to size bytes of the document; 0 at its end.
using JsonRead = std::function<std::size_t(char* buffer, std::size_t size)>;
// Takes the next bytes of the port file; returns the empty text, or why
// they could not be written, which ends the pack.
using PortWrite = std::function<std::string(std::string_view bytes)>;

// Reads the document through read and passes the port file's bytes to
// write as each item is read. Returns the empty text, or the one line
// that says what is wrong; then what write was given so far is not a whole
// port file.
// uncut_digits, when not 0, is how many hex digits of a text the parser
// is given whole (tools/json_source.h), for tests.
[[nodiscard]] std::string PackItems(const JsonRead& read,
                                    const PortWrite& write,
                                    std::size_t uncut_digits = 0);

// PackItems from json into target, which is replaced only once the whole
// document is read and written, the way an export replaces its file
// (port/file_writer.h): on any failure target is as it was. An empty
// target is standard output, written as the items come.
[[nodiscard]] std::string PackPortFile(PortFileReader& json,
                                       const std::string& target);

}  // namespace mb

#endif  // MBPORT_TOOLS_PACK_H_
