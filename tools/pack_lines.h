// The quick reading of mbctl pack: a document framed the way dump --json
// writes it (tools/json_form.h), taken a line at a time.
//
// Its first line is the document's head exactly; each line after it holds
// one item, an object, with the comma between two items at the start of
// the later one's line or the end of the earlier one's; and the line "]}"
// closes it, the last line. Each item line is parsed on its own, into a
// buffer that holds that line alone, and its values go to the ItemPacker
// the full reading (PackItems, tools/pack.h) uses, so the two cannot mean
// different things by a document.
//
// Any other framing, a line longer than kLongestLine, a line the parser
// refuses, a value the quick reading does not take (an object in an item,
// a number that is not an unsigned integer) or a mistake the ItemPacker
// finds, gives the document up: it must then be read again from its start
// by PackItems, which names the mistake's place exactly, and what write
// was given dropped. This reading says nothing of what is wrong.
#ifndef MBPORT_TOOLS_PACK_LINES_H_
#define MBPORT_TOOLS_PACK_LINES_H_

#include <cstddef>
#include <string>

#include "tools/pack.h"

namespace mb {

// The longest item line taken: one with a binary value of the most bytes
// a store keeps, and room to spare. Memory grows with the longest line
// met, up to about ten times this.
inline constexpr std::size_t kLongestLine = (2u << 20) + (64u << 10);

enum class LinesRead {
  kPacked,      // the whole document; write has the whole port file
  kGivenUp,     // read the document again with PackItems
  kWriteFailed  // *error says why; the pack has failed
};

// Reads the document through read and passes the port file's bytes to
// write as items end.
[[nodiscard]] LinesRead PackLines(const JsonRead& read, const PortWrite& write,
                                  std::string* error);

}  // namespace mb

#endif  // MBPORT_TOOLS_PACK_LINES_H_
