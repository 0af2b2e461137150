// The JSON form of port file items, which mbctl's --json output writes and
// mbctl pack reads back.
//
// A document is one JSON object, one item a line, in the order of the file:
//
//   {"format":"mbport-port-file","version":1,"items":[
//   {"key":"/Web/Site1"}
//   ,{"id":1002,"type":"dword","attributes":0,"user-type":1,"tag":0,"value":2}
//   ,{"name":"Root"}
//   ]}
//
// Every item but the first starts with its comma, so that adding, removing
// or changing an item changes its own line and no other: the first item,
// the key the file was exported from, is the one line an edit never moves.
// Members come in a fixed order, numbers in decimal, text as UTF-8.
//
// Items: {"key":PATH} a key path, {"name":NAME} a subkey name, and a record
// {"id","type","attributes","user-type","tag",["pointer"],VALUE}, "pointer"
// only when the file's data pointer field is not 0. The value is in the
// form of its type: a DWORD a number, a STRING or EXPANDSZ a string, a
// MULTISZ an array of strings, BINARY and any other type hex digits. What
// that form cannot carry exactly is written raw, as hex digits of the
// bytes in the file: "value-raw" for a value (a lone surrogate, a missing
// or extra 0 unit, an odd length, a DWORD that is not 4 bytes), "key-raw"
// and "name-raw" (UTF-16LE code units without the 0) for a text with a
// lone surrogate. A secure value not shown is {"hidden":true}. A key path
// item the file names no key for is {"key":PATH,"unnamed":true}
// (tools/key_names.h). After the
// last item, 1 to 3 bytes too few for a code are {"trailing":HEX}; a dump
// that met damage ends with {"error":TEXT}.
#ifndef MBPORT_TOOLS_JSON_FORM_H_
#define MBPORT_TOOLS_JSON_FORM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "metabase/item.h"
#include "tools/value_codec.h"

namespace mb {

// The "format" and "version" of a document of port file items.
inline constexpr std::string_view kItemsFormat = "mbport-port-file";
inline constexpr std::uint32_t kItemsVersion = 1;

// Appends text as a JSON string (quoted, escaped, UTF-8). Returns false,
// having appended nothing, when text holds a lone surrogate: JSON parsers
// refuse or replace one, so such a text is written raw instead.
[[nodiscard]] bool AppendJsonText(std::u16string_view text, std::string* out);
// Appends valid UTF-8 as a JSON string.
void AppendJsonUtf8(std::string_view utf8, std::string* out);
// Appends "member":"TEXT", or "member-raw":"HEX" for a text with a lone
// surrogate. member is "key" or "name".
void AppendNameMember(std::string_view member, std::u16string_view text,
                      std::string* out);

// Appends a record as an item: {"id":...,VALUE}, the value hidden unless
// show_secure for a secure item. pointer is the file's data pointer field.
void AppendRecordItem(const Item& item, std::uint32_t pointer, bool show_secure,
                      std::string* out);
// The same up to its value, without the closing brace: for a value
// written in pieces.
void AppendRecordHead(const Item& item, std::uint32_t pointer,
                      std::string* out);

// A document whose items are one a line, as above: Begin writes the line
// that opens it, each item goes on a line of its own, End closes it.
// Output goes to write in whole lines (a long value in several pieces).
class JsonLines {
 public:
  explicit JsonLines(std::function<void(std::string_view)> write)
      : write_(std::move(write)) {}

  // head: the document up to its array's "[".
  void Begin(std::string_view head);
  // The item's line so far, its comma written: append to it, then Finish.
  std::string& Start();
  // Passes on what the item's line holds so far, to go on appending.
  void Flush();
  void Finish();
  // tail: what closes the document after the array's last item.
  void End(std::string_view tail);

  // Items of a port file.
  // unnamed: the file gives no name item for the key (tools/key_names.h).
  void Key(std::u16string_view path, bool unnamed = false);
  void Name(std::u16string_view name);
  void Record(const Item& item, std::uint32_t pointer, bool show_secure);

 private:
  std::function<void(std::string_view)> write_;
  std::string line_;
  bool first_ = true;
};

// The head of a document of port file items, up to its "[".
std::string ItemsHead();
// What closes it.
inline constexpr std::string_view kItemsTail = "]}";

}  // namespace mb

#endif  // MBPORT_TOOLS_JSON_FORM_H_
