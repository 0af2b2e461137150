#include "store/location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "store/pg/pg_uri.h"
#include "store/settings.h"

namespace mb {
namespace {

constexpr std::size_t npos = std::string::npos;

// The characters isspace() takes in the C locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::size_t FindNoCase(std::string_view text, std::string_view what,
                       std::size_t from) {
  for (std::size_t at = from; at + what.size() <= text.size(); ++at) {
    if (EqualsNoCase(text.substr(at, what.size()), what)) return at;
  }
  return npos;
}

// The length of the URI scheme text starts with, without its ':'; 0 when
// it starts with none.
std::size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() &&
         (IsAlpha(text[i]) || IsDigit(text[i]) || text[i] == '+' ||
          text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i : 0;
}

// Where the '=' is of a libpq keyword=value pair whose keyword starts at p
// (libpq allows blanks around the '='), or npos; *keyword_end is set.
std::size_t KeywordEquals(std::string_view text, std::size_t p,
                          std::size_t* keyword_end) {
  if (p >= text.size() || !(IsAlpha(text[p]) || text[p] == '_')) return npos;
  std::size_t i = p + 1;
  while (i < text.size() &&
         (IsAlpha(text[i]) || IsDigit(text[i]) || text[i] == '_')) {
    ++i;
  }
  *keyword_end = i;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i < text.size() && text[i] == '=' ? i : npos;
}

// Where a keyword of a pair may start: the beginning, or after a blank.
bool PairMayStartAt(std::string_view text, std::size_t p) {
  return p == 0 || IsBlank(text[p - 1]);
}

bool LooksLikeKeywordString(std::string_view text) {
  for (std::size_t p = 0; p < text.size(); ++p) {
    std::size_t keyword_end;
    if (PairMayStartAt(text, p) &&
        KeywordEquals(text, p, &keyword_end) != npos) {
      return true;
    }
  }
  return false;
}

// scheme://user:password@host... and the scheme:/ and scheme: typos of it.
// Each masker records what it replaced in *found, when given.
void MaskUserInfo(std::string* s, std::vector<std::string>* found) {
  std::size_t start = 0;
  while (start < s->size() && IsBlank((*s)[start])) ++start;
  const std::size_t scheme = SchemeLength(std::string_view(*s).substr(start));
  if (scheme == 0) return;
  start += scheme + 1;
  for (int i = 0; i < 2 && start < s->size() && (*s)[start] == '/'; ++i) {
    ++start;
  }
  // The user information is what comes before an '@' in the authority,
  // which ends at the first '/' or '?'.
  const std::size_t end = std::min(s->find('/', start), s->find('?', start));
  const std::size_t at = s->rfind('@', end);
  if (at == npos || at < start) return;
  const std::size_t colon = s->find(':', start);
  if (colon < at) {
    if (found != nullptr)
      found->push_back(s->substr(colon + 1, at - colon - 1));
    s->replace(colon + 1, at - colon - 1, "****");
  }
}

// ...?password=secret&...
void MaskQueryPasswords(std::string* s, std::vector<std::string>* found) {
  for (std::size_t at = FindNoCase(*s, "password=", 0); at != npos;
       at = FindNoCase(*s, "password=", at + 1)) {
    if (at == 0 || ((*s)[at - 1] != '?' && (*s)[at - 1] != '&')) continue;
    const std::size_t value = at + 9;
    const std::size_t end = s->find('&', value);
    const std::size_t length = (end == npos ? s->size() : end) - value;
    if (found != nullptr) found->push_back(s->substr(value, length));
    s->replace(value, length, "****");
  }
}

// password=secret, password = 'a \' b', as libpq reads keyword strings.
void MaskKeywordPasswords(std::string* s, std::vector<std::string>* found) {
  for (std::size_t p = 0; p < s->size(); ++p) {
    std::size_t keyword_end;
    const std::size_t equals =
        PairMayStartAt(*s, p) ? KeywordEquals(*s, p, &keyword_end) : npos;
    if (equals == npos ||
        !EqualsNoCase(std::string_view(*s).substr(p, keyword_end - p),
                      "password")) {
      continue;
    }
    std::size_t value = equals + 1;
    while (value < s->size() && IsBlank((*s)[value])) ++value;
    std::size_t end = value;
    const bool quoted = end < s->size() && (*s)[end] == '\'';
    if (quoted) ++end;
    while (end < s->size() &&
           (quoted ? (*s)[end] != '\'' : !IsBlank((*s)[end]))) {
      end += (*s)[end] == '\\' ? 2 : 1;
    }
    if (quoted && end < s->size()) ++end;
    const std::size_t length = std::min(end, s->size()) - value;
    if (found != nullptr) found->push_back(s->substr(value, length));
    s->replace(value, length, "****");
    p = value + 3;
  }
}

std::string EscapedControls(const std::string& s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

std::string Refused(const std::string& text, const std::string& why) {
  return "store location \"" + ShownStoreLocation(text) + "\" " + why;
}

}  // namespace

std::string DefaultStoreLocation() {
  const char* db = std::getenv("METABASE_DB");
  if (db != nullptr && *db != '\0') return db;
  return UserFolder("XDG_DATA_HOME", ".local/share") + "/metabase/metabase.db";
}

std::string ParseStoreLocation(const std::string& text, StoreLocation* out) {
  if (text.empty()) return Refused(text, "is empty");
  if (IsBlank(text.front()) || IsBlank(text.back())) {
    return Refused(text, "has blanks around it");
  }
  if (IsPgUri(text)) {
    PgStoreUri split;
    if (std::string why = SplitPgStoreUri(text, &split); !why.empty()) {
      return Refused(text, "is refused: " + why);
    }
    StoreLocation pg{StoreEngine::kPostgres, text};
    std::transform(pg.value.begin(), pg.value.begin() + text.find(':'),
                   pg.value.begin(), Lower);
    *out = std::move(pg);
    return "";
  }
  if (text == ":memory:" || StartsWithNoCase(text, "file:")) {
    return Refused(text,
                   "is read specially by SQLite; name the store file by its "
                   "path");
  }
  if (const std::size_t length = SchemeLength(text); length > 0) {
    const std::string scheme = text.substr(0, length);
    if (text.compare(length, 3, "://") == 0) {
      return Refused(text, "is neither a postgresql:// URI nor a file path");
    }
    if (EqualsNoCase(scheme, "postgresql") ||
        EqualsNoCase(scheme, "postgres")) {
      return Refused(text, "lacks the \"//\" after \"" + scheme + ":\"");
    }
  }
  if (LooksLikeKeywordString(text)) {
    return Refused(text,
                   "looks like a libpq keyword string; use a postgresql:// "
                   "URI");
  }
  // SQLite would wait on a FIFO forever, and fail later and less clearly
  // on the others.
  struct stat st;
  if (stat(text.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Refused(text, "is not a regular file");
  }
  *out = {StoreEngine::kSqlite, text};
  return "";
}

std::string ShownStoreLocation(const std::string& text) {
  return EscapedControls(MaskedPasswords(text));
}

std::string MaskedPasswords(const std::string& text) {
  std::string masked = MaskedPgUri(text);
  MaskKeywordPasswords(&masked, nullptr);
  return masked;
}

bool IsPgUri(std::string_view location) {
  return StartsWithNoCase(location, "postgresql://") ||
         StartsWithNoCase(location, "postgres://");
}

std::string MaskedPgUri(std::string_view uri) {
  std::string out(uri);
  MaskUserInfo(&out, nullptr);
  MaskQueryPasswords(&out, nullptr);
  return out;
}

std::string WithoutPasswords(std::string text, std::string_view location) {
  std::vector<std::string> secrets;
  std::string masked(location);
  MaskUserInfo(&masked, &secrets);
  MaskQueryPasswords(&masked, &secrets);
  MaskKeywordPasswords(&masked, &secrets);
  for (std::size_t i = 0, n = secrets.size(); i < n; ++i) {
    // As written, and as libpq reads a URI: percent-decoded.
    std::string decoded;
    const std::string& secret = secrets[i];
    for (std::size_t k = 0; k < secret.size(); ++k) {
      if (secret[k] == '%' && k + 2 < secret.size() &&
          std::isxdigit(static_cast<unsigned char>(secret[k + 1])) &&
          std::isxdigit(static_cast<unsigned char>(secret[k + 2]))) {
        decoded.push_back(
            static_cast<char>(std::stoi(secret.substr(k + 1, 2), nullptr, 16)));
        k += 2;
      } else {
        decoded.push_back(secret[k]);
      }
    }
    secrets.push_back(decoded);
  }
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != npos;
         at = text.find(secret, at + 4)) {
      text.replace(at, secret.size(), "****");
    }
  }
  return text;
}

bool StoreFileMissing(const std::string& location) {
  StoreLocation parsed;
  return ParseStoreLocation(location, &parsed).empty() &&
         StoreFileMissing(parsed);
}

bool StoreFileMissing(const StoreLocation& location) {
  struct stat st;
  return location.engine == StoreEngine::kSqlite &&
         stat(location.value.c_str(), &st) != 0 && errno == ENOENT;
}

std::string MissingStoreHint(const std::string& location) {
  return "no metabase store at " + ShownStoreLocation(location) +
         "; the first write creates it";
}

std::string StoreOpenHint(const std::string& location) {
  StoreLocation parsed;
  (void)ParseStoreLocation(location, &parsed);
  return StoreOpenHint(parsed);
}

std::string StoreOpenHint(const StoreLocation& location) {
  return location.engine == StoreEngine::kPostgres
             ? "is the server up, and are the credentials in the password "
               "file?"
             : "is the file a store of this version?";
}

}  // namespace mb
