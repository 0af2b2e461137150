/*
 * Cuts a connection URI at its first '?' and sorts the parameters after it: schema is
 * percent-decoded and checked here, while the others are copied on undecoded and in their order.
 * The result is built in a local and moved to *out only on success, so a refused URI leaves the
 * caller's struct as it was.
 */
#include "store/pg/pg_uri.h"

#include <vector>

namespace mb {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text as libpq does for a URI's parameter values; false
// for an escape that is not two hex digits.
bool Decoded(std::string_view text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // An escape cut short by the end of the text counts as a bad digit, so "a%2" is refused
    // without reading past the end.
    const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace

std::string SplitPgStoreUri(std::string_view uri, PgStoreUri* out) {
  PgStoreUri split;
  const std::size_t query = uri.find('?');
  split.libpq_uri = std::string(uri.substr(0, query));
  if (query == std::string_view::npos) {
    *out = std::move(split);
    return "";
  }
  std::vector<std::string_view> kept;
  bool named = false;
  std::string_view rest = uri.substr(query + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    // The '=' is part of the match, so "schemas=x" stays with libpq; a bare "schema" is caught
    // too, and refused below as empty.
    if (param.starts_with("schema=") || param == "schema") {
      if (named) return "the URI gives schema= twice";
      named = true;
      const std::string_view value =
          param.size() > 7 ? param.substr(7) : std::string_view();
      std::string name;
      if (!Decoded(value, &name)) {
        return "schema=: a percent escape that is not two hex digits";
      }
      if (name.empty()) return "schema=: the schema's name is empty";
      if (name.size() > kMaxSchemaName) {
        return "schema=: a schema's name is at most " +
               std::to_string(kMaxSchemaName) + " bytes";
      }
      for (const char c : name) {
        // Where char is signed, UTF-8 bytes such as 0xC3 would be negative and pass for control
        // characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
          return "schema=: the schema's name holds a control character";
        }
      }
      split.schema = std::move(name);
    } else if (!param.empty()) {
      kept.push_back(param);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The '?' comes back only with a first kept parameter, so "db?schema=web" becomes plain "db".
    split.libpq_uri += i == 0 ? '?' : '&';
    split.libpq_uri += kept[i];
  }
  *out = std::move(split);
  return "";
}

}  // namespace mb
