#include "tools/commands.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "metabase/admin_base.h"
#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "port/file_reader.h"
#include "store/location.h"
#include "store/settings.h"
#include "store/store_check.h"
#include "store/store_history.h"
#include "tools/dump.h"
#include "tools/json_form.h"
#include "tools/pack.h"
#include "tools/plan.h"
#include "tools/render.h"
#include "tools/restore.h"
#include "tools/store_connection.h"
#include "tools/store_view.h"
#include "tools/watch.h"
#include "walker/metabase_walker.h"

namespace mb {
namespace {

constexpr int kUsageStatus = 2;

Outcome Failure(std::string error, int status = 1) {
  return {status, std::move(error)};
}

// Success for the empty text, otherwise the failure it describes.
Outcome Done(std::string error) {
  return {error.empty() ? 0 : 1, std::move(error)};
}

std::string Failed(const std::string& what, HRESULT status) {
  return StoreFailure(what, status);
}

// The path as messages show it: "/" for the root.
std::string Shown(const std::string& path) { return path.empty() ? "/" : path; }

[[nodiscard]] bool ToText(const std::string& utf8, std::u16string* out) {
  return Utf8ToUtf16(utf8, out);
}

// Parses a number from 0 to 4294967295, decimal or 0x-prefixed hex.
[[nodiscard]] bool ParseNumber(const std::string& text, const char* what,
                               std::uint32_t* out, std::string* error) {
  errno = 0;
  char* end = nullptr;
  const bool hex =
      text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long v =
      std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' ||
      errno == ERANGE || v > 0xFFFFFFFFull || end == text.c_str()) {
    *error = std::string(what) + ": '" + text +
             "' is not a number from 0 to 4294967295";
    return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// A string value's bytes: its code units, then a 0 unit.
void AppendUtf16(const std::u16string& text, std::string* out) {
  AppendUtf16Le(text, out);
  out->append(2, '\0');
}

// The bytes of a value typed on the command line. Returns the empty text,
// or what is wrong with it; *status is the exit status for that.
std::string EncodeValue(const std::string& type,
                        const std::vector<std::string>& values,
                        std::uint32_t* dataType, std::string* bytes,
                        int* status) {
  *status = kUsageStatus;
  if (type != "multisz" && values.size() != 1) {
    return "type " + type + " takes exactly one VALUE";
  }
  std::u16string text;
  if (type == "dword") {
    *dataType = DWORD_METADATA;
    std::uint32_t v;
    std::string error;
    if (!ParseNumber(values[0], "dword VALUE", &v, &error)) return error;
    unsigned char le[4];
    PutLe32(v, le);
    bytes->append(reinterpret_cast<const char*>(le), sizeof le);
  } else if (type == "string" || type == "expandsz") {
    *dataType = type == "string" ? STRING_METADATA : EXPANDSZ_METADATA;
    if (!ToText(values[0], &text)) {
      *status = 1;
      return "VALUE is not valid UTF-8";
    }
    AppendUtf16(text, bytes);
  } else if (type == "multisz") {
    // Each string with its 0, then one more 0; no strings at all is the
    // empty list.
    *dataType = MULTISZ_METADATA;
    for (const std::string& v : values) {
      if (!ToText(v, &text)) {
        *status = 1;
        return "VALUE is not valid UTF-8";
      }
      AppendUtf16(text, bytes);
    }
    bytes->append(2, '\0');
  } else if (type == "binary") {
    *dataType = BINARY_METADATA;
    const std::string& hex = values[0];
    if (hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return "binary VALUE must be pairs of hex digits";
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
      bytes->push_back(
          static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
  } else {
    return "unknown TYPE '" + type +
           "' (dword, string, expandsz, multisz, binary)";
  }
  return "";
}

// Connects for a command that only reads: a store file that is not there
// is most likely a mistyped name, so it is an error, not an empty tree.
std::string OpenToRead(const Invocation& in, StoreConnection* c) {
  StoreLocation parsed;
  if (std::string r = ParseStoreLocation(in.location, &parsed); !r.empty()) {
    return r;
  }
  StoreSettings settings;
  if (std::string r = ReadStoreSettings(&settings); !r.empty()) return r;
  if (StoreFileMissing(parsed)) return MissingStoreHint(in.location);
  return c->Open(in.location);
}

// The key path as UTF-16, or why it cannot be.
std::string KeyText(const std::string& path, const char* what,
                    std::u16string* key) {
  return ToText(path, key) ? "" : std::string(what) + " is not valid UTF-8";
}

// Opens file ("-": standard input) for reading.
std::string OpenPortFile(const std::string& file, PortFileReader* reader) {
  if (file == "-") {
    reader->Attach(STDIN_FILENO);
    return "";
  }
  if (!reader->Open(file)) {
    return "cannot open " + file + " (" + std::strerror(errno) + ")";
  }
  return "";
}

// The index-th item of path through handle 0; false at the end of the
// enumeration, or on a failure, which *error then holds.
bool ItemAt(IMSAdminBase* base, const std::u16string& path, std::uint32_t i,
            Item* out, const std::string& what, std::string* error) {
  const HRESULT s = ReadItemAt(base, METADATA_MASTER_ROOT_HANDLE, path, i, out);
  if (StatusCode(s) == ERROR_NO_MORE_ITEMS) return false;
  if (s < 0) {
    *error = Failed(what, s);
    return false;
  }
  return true;
}

std::string Line(const Item& v, bool show_secure) {
  return RenderItem(v, show_secure);
}

// Shows path's subtree, indented by depth; returns the empty text or the
// first failure. *keys counts the keys shown.
std::string ShowTree(IMSAdminBase* base, const std::u16string& path,
                     const std::string& label, int depth, bool show_secure,
                     Output& out, std::uint64_t* keys) {
  const std::string indent(2 * depth, ' ');
  const std::string what = "tree " + Shown(Utf16ToUtf8(path));
  Item v;
  std::string error;
  // A key that cannot be read is reported before its line is printed.
  bool more = ItemAt(base, path, 0, &v, what, &error);
  if (!error.empty()) return error;
  out.Line(indent + label);
  out.progress().Update(++*keys);
  for (std::uint32_t i = 1; more; ++i) {
    out.Line(indent + "  " + Line(v, show_secure));
    more = ItemAt(base, path, i, &v, what, &error);
    if (!error.empty()) return error;
  }
  std::vector<std::u16string> names;
  if (HRESULT s = ReadSubkeys(base, METADATA_MASTER_ROOT_HANDLE, path, &names);
      s < 0) {
    return Failed(what, s);
  }
  for (const std::u16string& name : names) {
    if (std::string r = ShowTree(base, path + u"/" + name, Utf16ToUtf8(name),
                                 depth + 1, show_secure, out, keys);
        !r.empty()) {
      return r;
    }
  }
  return "";
}

// The JSON form of path's subtree: the items an export of path writes, in
// its order. The document is begun once the first key is read, so that a
// key that cannot be read leaves the output empty; a failure later leaves
// it unfinished. *keys counts the keys written.
std::string JsonTree(IMSAdminBase* base, const std::u16string& path,
                     bool show_secure, Output& out, JsonLines& doc,
                     std::uint64_t* keys) {
  const std::string what = "tree " + Shown(Utf16ToUtf8(path));
  Item v;
  std::string error;
  bool more = ItemAt(base, path, 0, &v, what, &error);
  if (!error.empty()) return error;
  if (*keys == 0) doc.Begin(ItemsHead());
  doc.Key(path);
  out.progress().Update(++*keys);
  for (std::uint32_t i = 1; more; ++i) {
    doc.Record(v, 0, show_secure);
    more = ItemAt(base, path, i, &v, what, &error);
    if (!error.empty()) return error;
  }
  std::vector<std::u16string> names;
  if (HRESULT s = ReadSubkeys(base, METADATA_MASTER_ROOT_HANDLE, path, &names);
      s < 0) {
    return Failed(what, s);
  }
  for (const std::u16string& name : names) doc.Name(name);
  for (const std::u16string& name : names) {
    if (std::string r =
            JsonTree(base, path + u"/" + name, show_secure, out, doc, keys);
        !r.empty()) {
      return r;
    }
  }
  return "";
}

using WriteChange = std::function<std::string(
    IMSAdminBase* base, METADATA_HANDLE write, const std::u16string& key)>;
using ReadWork =
    std::function<Outcome(IMSAdminBase* base, const std::u16string& key)>;

// Reads in.path (called what in messages), connects, and runs change in one
// write handle on the root, committed when change returns the empty text.
Outcome WriteKey(const Invocation& in, const char* what,
                 const WriteChange& change) {
  std::u16string key;
  if (std::string r = KeyText(in.path, what, &key); !r.empty()) {
    return Failure(r);
  }
  StoreConnection c(in.wait_ms);
  if (std::string r = c.Open(in.location); !r.empty()) return Failure(r);
  return Done(
      c.Write([&](METADATA_HANDLE h) { return change(c.base(), h, key); }));
}

// Reads in.path, connects to read (a store file that is not there is an
// error), and runs work; the failures before work exit failure_status.
Outcome ReadKey(const Invocation& in, const char* what, int failure_status,
                const ReadWork& work) {
  std::u16string key;
  if (std::string r = KeyText(in.path, what, &key); !r.empty()) {
    return Failure(r, failure_status);
  }
  StoreConnection c(in.wait_ms);
  if (std::string r = OpenToRead(in, &c); !r.empty()) {
    return Failure(r, failure_status);
  }
  return work(c.base(), key);
}

}  // namespace

Output::Output(bool quiet)
    : erase_before_lines_(isatty(STDOUT_FILENO) == 1),
      progress_(ProgressWanted(STDERR_FILENO, quiet)
                    ? Progress(
                          [](std::string_view text) {
                            (void)!write(STDERR_FILENO, text.data(),
                                         text.size());
                          },
                          [] { return std::chrono::steady_clock::now(); },
                          [] { std::fflush(stdout); })
                    : Progress()) {}

void Output::Line(std::string_view line) {
  if (erase_before_lines_ && progress_.drawn()) {
    std::fflush(stdout);
    progress_.Erase();
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void Output::Text(std::string_view text) {
  if (erase_before_lines_ && progress_.drawn()) {
    std::fflush(stdout);
    progress_.Erase();
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

bool Output::Finish() {
  progress_.Erase();
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

Outcome AddCommand(const Invocation& in, Output&) {
  return WriteKey(in, "PATH",
                  [&](IMSAdminBase* base, METADATA_HANDLE h,
                      const std::u16string& key) -> std::string {
                    const HRESULT s = base->AddKey(h, key);
                    if (KeyIsThere(s)) return "";
                    return Failed("add " + Shown(in.path), s);
                  });
}

Outcome RmCommand(const Invocation& in, Output&) {
  return WriteKey(in, "PATH",
                  [&](IMSAdminBase* base, METADATA_HANDLE h,
                      const std::u16string& key) -> std::string {
                    const HRESULT s = base->DeleteKey(h, key);
                    return s < 0 ? Failed("rm " + Shown(in.path), s) : "";
                  });
}

Outcome LsCommand(const Invocation& in, Output& out) {
  return ReadKey(
      in, "PATH", 1, [&](IMSAdminBase* base, const std::u16string& key) {
        std::vector<std::u16string> names;
        if (HRESULT s =
                ReadSubkeys(base, METADATA_MASTER_ROOT_HANDLE, key, &names);
            s < 0) {
          return Failure(Failed("ls " + Shown(in.path), s));
        }
        if (in.json) {
          // The key, then its subkeys' names, as a port file has them.
          JsonLines doc([&](std::string_view text) { out.Text(text); });
          doc.Begin(ItemsHead());
          doc.Key(key);
          for (const std::u16string& name : names) doc.Name(name);
          doc.End(kItemsTail);
          return Outcome{};
        }
        for (const std::u16string& name : names) out.Line(Utf16ToUtf8(name));
        return Outcome{};
      });
}

Outcome SetCommand(const Invocation& in, Output&) {
  METADATA_RECORD r;
  std::string error;
  if (!ParseNumber(in.id, "ID", &r.identifier, &error) ||
      !ParseNumber(in.attributes, "--attributes", &r.attributes, &error) ||
      !ParseNumber(in.user_type, "--user-type", &r.userType, &error)) {
    return Failure(error, kUsageStatus);
  }
  std::string bytes;
  int status;
  if (std::string e =
          EncodeValue(in.type, in.values, &r.dataType, &bytes, &status);
      !e.empty()) {
    return Failure(e, status);
  }
  r.dataLen = static_cast<std::uint32_t>(bytes.size());
  r.data = reinterpret_cast<unsigned char*>(bytes.data());
  return WriteKey(
      in, "PATH",
      [&](IMSAdminBase* base, METADATA_HANDLE h,
          const std::u16string& key) -> std::string {
        const HRESULT s = base->SetData(h, key, &r);
        if (s >= 0) {
          // Kept, but an export's walk reads values into a buffer of its
          // own size: it would stop at this item.
          if (r.dataLen > kWalkerDataBufferSize) {
            std::fprintf(stderr,
                         "mbctl: warning: the value is %u bytes, more than "
                         "the %u an export carries: mbport -e of %s will fail "
                         "at this item\n",
                         r.dataLen, kWalkerDataBufferSize,
                         Shown(in.path).c_str());
          }
          return "";
        }
        std::string message = Failed("set " + Shown(in.path) + " " + in.id, s);
        if (StatusCode(s) == ERROR_PATH_NOT_FOUND) {
          message += "; create the key first: mbctl add " + Shown(in.path);
        }
        return message;
      });
}

Outcome GetCommand(const Invocation& in, Output& out) {
  std::uint32_t id = 0;
  std::string error;
  if (in.has_id && !ParseNumber(in.id, "ID", &id, &error)) {
    return Failure(error, kUsageStatus);
  }
  return ReadKey(
      in, "PATH", 1, [&](IMSAdminBase* base, const std::u16string& key) {
        const std::string what = "get " + Shown(in.path);
        // The JSON document is shown whole or not at all: the key, then
        // its items, as a port file has them.
        std::string document;
        JsonLines doc([&](std::string_view text) { document += text; });
        if (in.json) {
          doc.Begin(ItemsHead());
          doc.Key(key);
        }
        Item v;
        bool found = false;
        for (std::uint32_t i = 0; ItemAt(base, key, i, &v, what, &error); ++i) {
          if (in.has_id && v.identifier != id) continue;
          if (in.json) {
            doc.Record(v, 0, in.show_secure);
          } else {
            out.Line(Line(v, in.show_secure));
          }
          found = true;
        }
        if (!error.empty()) return Failure(error);
        if (in.has_id && !found) {
          return Failure(what + " " + in.id + " failed (no such item)");
        }
        if (in.json) {
          doc.End(kItemsTail);
          out.Text(document);
        }
        return Outcome{};
      });
}

Outcome UnsetCommand(const Invocation& in, Output&) {
  std::uint32_t id = 0;
  std::string error;
  if (!ParseNumber(in.id, "ID", &id, &error)) {
    return Failure(error, kUsageStatus);
  }
  return WriteKey(
      in, "PATH",
      [&](IMSAdminBase* base, METADATA_HANDLE h,
          const std::u16string& key) -> std::string {
        const HRESULT s = base->DeleteData(h, key, id);
        return s < 0 ? Failed("unset " + Shown(in.path) + " " + in.id, s) : "";
      });
}

Outcome TreeCommand(const Invocation& in, Output& out) {
  return ReadKey(
      in, "PATH", 1, [&](IMSAdminBase* base, const std::u16string& key) {
        out.progress().Start("tree", Progress::Unit::kKeys);
        std::uint64_t keys = 0;
        if (in.json) {
          JsonLines doc([&](std::string_view text) { out.Text(text); });
          std::string r = JsonTree(base, key, in.show_secure, out, doc, &keys);
          if (r.empty()) doc.End(kItemsTail);
          return Done(std::move(r));
        }
        return Done(
            ShowTree(base, key, Shown(in.path), 0, in.show_secure, out, &keys));
      });
}

Outcome DumpCommand(const Invocation& in, Output& out) {
  PortFileReader reader;
  if (std::string r = OpenPortFile(in.file, &reader); !r.empty()) {
    return Failure(r);
  }
  if (in.json) {
    std::string damage;
    const bool whole = DumpPortFileJson(
        reader, in.show_secure, [&](std::string_view text) { out.Text(text); },
        &damage);
    // The damage is the document's last item, and said on standard error
    // too, where a reader of the redirected output sees it.
    if (whole) return Outcome{};
    return Failure("dump " + in.file + " failed (" + damage + ")");
  }
  return {DumpPortFile(reader, in.show_secure,
                       [&](const std::string& line) { out.Line(line); })
              ? 0
              : 1,
          ""};
}

Outcome PackCommand(const Invocation& in, Output&) {
  PortFileReader reader;
  std::string r = OpenPortFile(in.file, &reader);
  if (r.empty()) r = PackPortFile(reader, in.target);
  if (r.empty()) return Outcome{};
  return Failure("pack " + in.file + " " + in.target + " failed (" + r + ")");
}

// Exits like diff: 0 when nothing would change, 1 for changes, 2 for errors
// (refused items, a damaged or unreadable file, no store).
Outcome PlanCommand(const Invocation& in, Output& out) {
  constexpr int kErrors = 2;
  return ReadKey(
      in, "KEY", kErrors, [&](IMSAdminBase* base, const std::u16string& key) {
        PortFileReader reader;
        if (std::string r = OpenPortFile(in.file, &reader); !r.empty()) {
          return Failure(r, kErrors);
        }
        out.progress().Start("plan", Progress::Unit::kBytes, reader.size());
        const PlanOptions options = {.replace = in.replace,
                                     .show_secure = in.show_secure,
                                     .progress = &out.progress()};
        PlanCounts counts;
        if (in.json) {
          JsonLines doc([&](std::string_view text) { out.Text(text); });
          doc.Begin(PlanJsonHead());
          counts = PlanImportChanges(
              base, METADATA_MASTER_ROOT_HANDLE, key, reader, options,
              [&](const PlanChange& change) {
                AppendPlanChangeJson(change, in.show_secure, &doc.Start());
                doc.Finish();
              });
          doc.End(PlanJsonTail(counts));
        } else {
          counts = PlanImport(base, METADATA_MASTER_ROOT_HANDLE, key, reader,
                              options,
                              [&](const std::string& line) { out.Line(line); });
          out.Line(PlanSummary(counts));
        }
        return Outcome{counts.errors > 0  ? kErrors
                       : counts.changes() ? 1
                                          : 0,
                       ""};
      });
}

Outcome RestoreCommand(const Invocation& in, Output& out) {
  PlanCounts counts;
  Outcome outcome = WriteKey(in, "KEY",
                             [&](IMSAdminBase* base, METADATA_HANDLE h,
                                 const std::u16string& key) -> std::string {
                               std::string failure =
                                   RestoreSubtree(base, h, key, in.file,
                                                  &counts, &out.progress());
                               if (failure.empty()) return "";
                               return "restore " + Shown(in.path) + " " +
                                      in.file + " failed (" + failure + ")";
                             });
  if (outcome.status == 0) out.Line(PlanSummary(counts));
  return outcome;
}

Outcome CheckCommand(const Invocation& in, Output& out) {
  constexpr std::size_t kShownProblems = 20;
  StoreConnection c(in.wait_ms);
  if (std::string r = OpenToRead(in, &c); !r.empty()) return Failure(r);
  void* asked = nullptr;
  if (HRESULT s = c.base()->QueryInterface(IID_IMetabaseStoreCheck, &asked);
      s < 0) {
    return Failure(Failed("check", s));
  }
  auto* check = static_cast<IMetabaseStoreCheck*>(asked);
  StoreCheckReport report;
  const HRESULT s = check->CheckStore(kShownProblems, &report);
  // The reason for a failure is taken before Release can touch it.
  const std::string failure = s < 0 ? Failed("check", s) : "";
  check->Release();
  for (const std::string& line : report.problems) out.Line(line);
  if (s < 0) return Failure(failure);
  auto counted = [](std::uint64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  if (report.found == 0) {
    out.Line("store " + ShownStoreLocation(in.location) +
             " is sound: " + counted(report.keys, "key") + ", " +
             counted(report.items, "item"));
    return Outcome{};
  }
  std::string summary = counted(report.found, "problem") + " found";
  if (report.found > report.problems.size()) {
    summary +=
        ", the first " + std::to_string(report.problems.size()) + " shown";
  }
  out.Line(summary);
  return Outcome{1, ""};
}

// A write that changes nothing: the store's first write in this build's
// layout converts one that an earlier build wrote, in its transaction.
Outcome UpgradeCommand(const Invocation& in, Output& out) {
  StoreConnection c(in.wait_ms);
  if (std::string r = OpenToRead(in, &c); !r.empty()) return Failure(r);
  if (std::string r = c.Write([](METADATA_HANDLE) { return std::string(); });
      !r.empty()) {
    return Failure("upgrade failed (" + r + ")");
  }
  out.Line("store " + ShownStoreLocation(in.location) +
           " is in this build's layout");
  return Outcome{};
}

namespace {

// The history interface of the store c is connected to, or why not.
std::string History(StoreConnection& c, const std::string& what,
                    IMetabaseStoreHistory** history) {
  void* asked = nullptr;
  if (HRESULT s = c.base()->QueryInterface(IID_IMetabaseStoreHistory, &asked);
      s < 0) {
    return Failed(what, s);
  }
  *history = static_cast<IMetabaseStoreHistory*>(asked);
  return "";
}

volatile sig_atomic_t stop_signal = 0;

void OnStopSignal(int) { stop_signal = 1; }

}  // namespace

Outcome RevCommand(const Invocation& in, Output& out) {
  StoreConnection c(in.wait_ms);
  if (std::string r = OpenToRead(in, &c); !r.empty()) return Failure(r);
  IMetabaseStoreHistory* history = nullptr;
  if (std::string r = History(c, "rev", &history); !r.empty()) {
    return Failure(r);
  }
  RevisionSpan span;
  const HRESULT s = history->GetRevisions(&span);
  const std::string failure = s < 0 ? Failed("rev", s) : "";
  history->Release();
  if (s < 0) return Failure(failure);
  out.Line(std::to_string(span.newest));
  return Outcome{};
}

Outcome WatchCommand(const Invocation& in, Output& out) {
  WatchRequest request;
  if (std::string r = KeyText(in.path, "KEY", &request.key); !r.empty()) {
    return Failure(r);
  }
  if (in.has_since) {
    request.has_since = true;
    errno = 0;
    char* end = nullptr;
    const unsigned long long since = std::strtoull(in.since.c_str(), &end, 10);
    if (in.since.empty() || in.since[0] < '0' || in.since[0] > '9' ||
        *end != '\0' || errno == ERANGE) {
      return Failure("--since: '" + in.since + "' is not a revision number",
                     kUsageStatus);
    }
    request.since = since;
  }
  StoreConnection c(in.wait_ms);
  if (std::string r = OpenToRead(in, &c); !r.empty()) return Failure(r);
  IMetabaseStoreHistory* history = nullptr;
  if (std::string r = History(c, "watch", &history); !r.empty()) {
    return Failure(r);
  }
  // Without SA_RESTART, a signal also cuts a wait short.
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  bool written = true;
  const std::string r = Watch(
      history, request,
      [&](const StoreRevision& revision) {
        out.Line(in.json ? RevisionJson(revision) : RevisionLine(revision));
        // A reader of the pipe sees each change when it happens.
        written = std::fflush(stdout) == 0;
      },
      [&] { return stop_signal != 0 || !written; });
  history->Release();
  return Done(r);
}

}  // namespace mb
