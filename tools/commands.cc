#include "tools/commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "metabase/admin_base.h"
#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "port/file_reader.h"
#include "store/key_file.h"
#include "store/location.h"
#include "store/settings.h"
#include "store/store_check.h"
#include "store/store_history.h"
#include "store/store_keys.h"
#include "tools/diff.h"
#include "tools/dump.h"
#include "tools/held_bytes.h"
#include "tools/json_form.h"
#include "tools/pack.h"
#include "tools/plan.h"
#include "tools/render.h"
#include "tools/restore.h"
#include "tools/store_connection.h"
#include "tools/store_view.h"
#include "tools/subtree.h"
#include "tools/value_codec.h"
#include "tools/watch.h"
#include "walker/metabase_walker.h"

namespace mb {
namespace {

Outcome Failure(std::string error, int status = 1) {
  return {status, std::move(error)};
}

// Success for the empty text, otherwise the failure it describes.
Outcome Done(std::string error) {
  return {error.empty() ? 0 : 1, std::move(error)};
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
  if (type == "dword") {
    *dataType = DWORD_METADATA;
    std::uint32_t v;
    std::string error;
    if (!ParseNumber(values[0], "dword VALUE", &v, &error)) return error;
    AppendDwordValue(v, bytes);
  } else if (type == "string" || type == "expandsz") {
    *dataType = type == "string" ? STRING_METADATA : EXPANDSZ_METADATA;
    if (!AppendTextValue(values[0], bytes)) {
      *status = 1;
      return "VALUE is not valid UTF-8";
    }
  } else if (type == "multisz") {
    *dataType = MULTISZ_METADATA;
    if (std::size_t bad = 0; !AppendTextsValue(values, bytes, &bad)) {
      *status = 1;
      return "VALUE is not valid UTF-8";
    }
  } else if (type == "binary") {
    *dataType = BINARY_METADATA;
    if (!AppendFromHex(values[0], bytes)) {
      return "binary VALUE must be pairs of hex digits";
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

// Whether a diff operand is a port file: "-", or a name that leads to
// something other than a folder. Anything else is a key path.
bool IsPortFileOperand(const std::string& operand) {
  struct stat st;
  return operand == "-" ||
         (stat(operand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode));
}

// The index-th item of path through handle 0; false at the end of the
// enumeration, or on a failure, which *error then holds.
bool ItemAt(IMSAdminBase* base, const std::u16string& path, std::uint32_t i,
            Item* out, const std::string& what, std::string* error) {
  const HRESULT s = ReadItemAt(base, METADATA_MASTER_ROOT_HANDLE, path, i, out);
  if (StatusCode(s) == ERROR_NO_MORE_ITEMS) return false;
  if (s < 0) {
    *error = StoreFailure(what, s);
    return false;
  }
  return true;
}

// Whether path names a key through h. The store says "not found" for a
// missing key and a missing item alike; the key's subkeys tell them apart
// without reading its items.
bool KeyIsThere(IMSAdminBase* base, METADATA_HANDLE h,
                const std::u16string& path) {
  char16_t name[METADATA_MAX_NAME_LEN];
  const HRESULT s = base->EnumKeys(h, path, name, 0);
  return s >= 0 || StatusCode(s) == ERROR_NO_MORE_ITEMS;
}

// Reads the item of path whose identifier is id into *out; false when the
// key has no such item, or on a failure, which *error then holds.
bool OneItem(IMSAdminBase* base, const std::u16string& path, std::uint32_t id,
             Item* out, const std::string& what, std::string* error) {
  const HRESULT s = ReadItem(base, METADATA_MASTER_ROOT_HANDLE, path, id, out);
  if (s == S_OK) return true;
  if (StatusCode(s) != ERROR_PATH_NOT_FOUND ||
      !KeyIsThere(base, METADATA_MASTER_ROOT_HANDLE, path)) {
    *error = StoreFailure(what, s);
  }
  return false;
}

// The key's path as a line shows it: "/" for the root.
std::string ShownKey(std::u16string_view path) {
  return path.empty() ? std::string("/") : Escaped(path);
}

// mbctl tree: each key's name indented by its depth (the key shown as
// typed at the top), its items below it.
class TreeLines : public SubtreeVisitor {
 public:
  TreeLines(const std::u16string& top, bool show_secure, Output& out)
      : top_(ShownKey(top)), show_secure_(show_secure), out_(out) {}

  std::string OnKey(const std::u16string&, std::u16string_view name,
                    int depth) override {
    indent_.assign(2 * depth, ' ');
    out_.Line(indent_ + (depth == 0 ? top_ : Escaped(name)));
    out_.progress().Update(++keys_);
    return "";
  }
  std::string OnItem(const std::u16string&, const Item& item) override {
    out_.Line(indent_ + "  " + RenderItem(item, show_secure_));
    return "";
  }

 private:
  const std::string top_;
  const bool show_secure_;
  Output& out_;
  std::string indent_;
  std::uint64_t keys_ = 0;
};

// mbctl find: one line per item, its key's path in front; a key without
// items as its path alone.
class FindLines : public SubtreeVisitor {
 public:
  FindLines(bool show_secure, Output& out)
      : show_secure_(show_secure), out_(out) {}

  std::string OnKey(const std::u16string& path, std::u16string_view,
                    int) override {
    EndKey();
    const std::u16string normal = NormalPath(path);
    path_ = normal.empty() ? std::string("/") : EscapedField(normal);
    items_ = 0;
    out_.progress().Update(++keys_);
    return "";
  }
  std::string OnItem(const std::u16string&, const Item& item) override {
    ++items_;
    out_.Line(path_ + " " + RenderItem(item, show_secure_));
    return "";
  }
  // After the walk: the last key, if it had no items.
  void EndKey() {
    if (keys_ > 0 && items_ == 0) out_.Line(path_);
  }

 private:
  const bool show_secure_;
  Output& out_;
  std::string path_;  // of the key whose items come
  std::uint64_t items_ = 0, keys_ = 0;
};

// The JSON form of a subtree: the items an export of it writes, in its
// order. The document is begun once the first key is read, so that a key
// that cannot be read leaves the output empty; a failure later leaves it
// unfinished.
class TreeJson : public SubtreeVisitor {
 public:
  TreeJson(bool show_secure, Output& out)
      : show_secure_(show_secure),
        out_(out),
        doc_([&out](std::string_view text) { out.Text(text); }) {}

  std::string OnKey(const std::u16string& path, std::u16string_view,
                    int) override {
    if (keys_ == 0) doc_.Begin(ItemsHead());
    doc_.Key(path);
    out_.progress().Update(++keys_);
    return "";
  }
  std::string OnItem(const std::u16string&, const Item& item) override {
    doc_.Record(item, 0, show_secure_);
    return "";
  }
  std::string OnSubkeys(const std::u16string&,
                        const std::vector<std::u16string>& names) override {
    for (const std::u16string& name : names) doc_.Name(name);
    return "";
  }
  void End() { doc_.End(kItemsTail); }

 private:
  const bool show_secure_;
  Output& out_;
  JsonLines doc_;
  std::uint64_t keys_ = 0;
};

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
                    return StoreFailure("add " + Shown(in.path), s);
                  });
}

Outcome RmCommand(const Invocation& in, Output&) {
  return WriteKey(in, "PATH",
                  [&](IMSAdminBase* base, METADATA_HANDLE h,
                      const std::u16string& key) -> std::string {
                    const HRESULT s = base->DeleteKey(h, key);
                    return s < 0 ? StoreFailure("rm " + Shown(in.path), s) : "";
                  });
}

Outcome LsCommand(const Invocation& in, Output& out) {
  return ReadKey(
      in, "PATH", 1, [&](IMSAdminBase* base, const std::u16string& key) {
        std::vector<std::u16string> names;
        if (HRESULT s =
                ReadSubkeys(base, METADATA_MASTER_ROOT_HANDLE, key, &names);
            s < 0) {
          return Failure(StoreFailure("ls " + Shown(in.path), s));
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
        for (const std::u16string& name : names) out.Line(Escaped(name));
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
        std::string message =
            StoreFailure("set " + Shown(in.path) + " " + in.id, s);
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
  if (in.value && (!in.has_id || in.json)) {
    return Failure(in.json ? "--value and --json exclude each other"
                           : "--value needs the item's ID",
                   kUsageStatus);
  }
  return ReadKey(
      in, "PATH", 1, [&](IMSAdminBase* base, const std::u16string& key) {
        const std::string what = "get " + Shown(in.path);
        // The JSON document is shown whole or not at all: the key, then
        // its items, as a port file has them.
        HeldBytes document(HeldBytes::TemporaryFolder());
        JsonLines doc([&](std::string_view text) { document.Append(text); });
        if (in.json) {
          doc.Begin(ItemsHead());
          doc.Key(key);
        }
        const auto show = [&](const Item& item) {
          if (in.json) {
            doc.Record(item, 0, in.show_secure);
          } else {
            out.Line(RenderItem(item, in.show_secure));
          }
        };
        Item v;
        if (in.has_id) {
          // One item by its identifier: the store reads only the part of
          // the key that holds it.
          if (!OneItem(base, key, id, &v, what, &error)) {
            return Failure(error.empty()
                               ? what + " " + in.id + " failed (no such item)"
                               : error);
          }
          if (!in.value) show(v);
        } else {
          for (std::uint32_t i = 0; ItemAt(base, key, i, &v, what, &error);
               ++i) {
            show(v);
          }
          if (!error.empty()) return Failure(error);
        }
        if (in.value) {
          if ((v.attributes & METADATA_SECURE) && !in.show_secure) {
            return Failure(what + " " + in.id +
                           " failed (the value of a secure item is shown "
                           "only with --show-secure)");
          }
          out.Text(PlainValue(v.dataType, v.value));
        }
        if (in.json) {
          doc.End(kItemsTail);
          if (std::string r = document.PassOn(
                  [&](std::string_view text) { out.Text(text); });
              !r.empty()) {
            return Failure(what + " failed (" + r + ")");
          }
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
        if (s >= 0) return "";
        const std::string what = "unset " + Shown(in.path) + " " + in.id;
        if (StatusCode(s) == ERROR_PATH_NOT_FOUND && KeyIsThere(base, h, key)) {
          return what + " failed (no such item)";
        }
        return StoreFailure(what, s);
      });
}

Outcome TreeCommand(const Invocation& in, Output& out) {
  return ReadKey(
      in, "PATH", 1, [&](IMSAdminBase* base, const std::u16string& key) {
        out.progress().Start("tree", Progress::Unit::kKeys);
        if (in.json) {
          TreeJson doc(in.show_secure, out);
          std::string r =
              VisitSubtree(base, METADATA_MASTER_ROOT_HANDLE, key, "tree", doc);
          if (r.empty()) doc.End();
          return Done(std::move(r));
        }
        TreeLines lines(key, in.show_secure, out);
        return Done(VisitSubtree(base, METADATA_MASTER_ROOT_HANDLE, key, "tree",
                                 lines));
      });
}

Outcome FindCommand(const Invocation& in, Output& out) {
  return ReadKey(
      in, "PATH", 1, [&](IMSAdminBase* base, const std::u16string& key) {
        out.progress().Start("find", Progress::Unit::kKeys);
        if (in.json) {
          TreeJson doc(in.show_secure, out);
          std::string r =
              VisitSubtree(base, METADATA_MASTER_ROOT_HANDLE, key, "find", doc);
          if (r.empty()) doc.End();
          return Done(std::move(r));
        }
        FindLines lines(in.show_secure, out);
        std::string r =
            VisitSubtree(base, METADATA_MASTER_ROOT_HANDLE, key, "find", lines);
        if (r.empty()) lines.EndKey();
        return Done(std::move(r));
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

Outcome PackCommand(const Invocation& in, Output& out) {
  PortFileReader reader;
  std::string r = OpenPortFile(in.file, &reader);
  if (r.empty()) {
    // "-" is standard output, as everywhere a file is named; what mbctl
    // printed before goes ahead of the port file.
    if (in.target == "-" && !out.Finish()) {
      r = "cannot write standard output";
    } else {
      r = PackPortFile(reader, in.target == "-" ? std::string() : in.target);
    }
  }
  if (r.empty()) return Outcome{};
  return Failure("pack " + in.file + " " + in.target + " failed (" + r + ")");
}

// Exits like diff(1): 0 when the subtrees are the same, 1 when they
// differ, 2 when one cannot be read.
Outcome DiffCommand(const Invocation& in, Output& out) {
  constexpr int kTrouble = 2;
  const std::string what = "diff " + in.path + " " + in.target;
  StoreConnection c(in.wait_ms);
  bool connected = false;
  PortFileReader files[2];
  DiffSide sides[2];
  const std::string* operands[2] = {&in.path, &in.target};
  for (int i = 0; i < 2; ++i) {
    const std::string& operand = *operands[i];
    if (IsPortFileOperand(operand)) {
      if (std::string r = OpenPortFile(operand, &files[i]); !r.empty()) {
        return Failure(what + " failed (" + r + ")", kTrouble);
      }
      sides[i].file = &files[i];
      continue;
    }
    if (std::string r = KeyText(operand, "KEY", &sides[i].key); !r.empty()) {
      return Failure(r, kTrouble);
    }
    if (!connected) {
      if (std::string r = OpenToRead(in, &c); !r.empty()) {
        return Failure(r, kTrouble);
      }
      connected = true;
    }
    sides[i].base = c.base();
  }
  std::string failure;
  PlanCounts counts;
  if (in.json) {
    JsonLines doc([&](std::string_view text) { out.Text(text); });
    doc.Begin(PlanJsonHead());
    counts = DiffSubtrees(
        sides[0], sides[1],
        [&](const PlanChange& change) {
          AppendPlanChangeJson(change, in.show_secure, &doc.Start());
          doc.Finish();
        },
        &failure);
    if (failure.empty()) doc.End(PlanJsonTail(counts));
  } else {
    counts = DiffSubtrees(
        sides[0], sides[1],
        [&](const PlanChange& change) {
          out.Line(PlanLine(change, in.show_secure));
        },
        &failure);
    if (failure.empty()) out.Line(PlanSummary(counts));
  }
  if (!failure.empty()) {
    return Failure(what + " failed (" + failure + ")", kTrouble);
  }
  return Outcome{counts.changes() ? 1 : 0, ""};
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
    return Failure(StoreFailure("check", s));
  }
  auto* check = static_cast<IMetabaseStoreCheck*>(asked);
  StoreCheckReport report;
  const HRESULT s = check->CheckStore(kShownProblems, &report);
  // The reason for a failure is taken before Release can touch it.
  const std::string failure = s < 0 ? StoreFailure("check", s) : "";
  check->Release();
  // The lines quote the store's names as they are.
  for (const std::string& line : report.problems) out.Line(EscapedLine(line));
  if (s < 0) return Failure(failure);
  auto counted = [](std::uint64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  if (report.found == 0) {
    // Warnings call for a look but are no damage: the store is sound.
    for (const std::string& line : report.warnings) {
      out.Line("warning: " + EscapedLine(line));
    }
    std::string sound = "store " + ShownStoreLocation(in.location) +
                        " is sound: " + counted(report.keys, "key") + ", " +
                        counted(report.items, "item");
    if (report.warned > 0) {
      sound += "; " + counted(report.warned, "warning");
      if (report.warned > report.warnings.size()) {
        sound +=
            ", the first " + std::to_string(report.warnings.size()) + " shown";
      }
    }
    out.Line(sound);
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

namespace {

// In c's write handle h: seals the secure items at path or below that are
// kept in the clear, and with all every one not sealed with the newest
// key; *sealed counts them.
std::string SealSecure(StoreConnection& c, METADATA_HANDLE h,
                       std::u16string_view path, bool all,
                       std::uint64_t* sealed) {
  void* asked = nullptr;
  if (HRESULT s = c.base()->QueryInterface(IID_IMetabaseStoreKeys, &asked);
      s < 0) {
    return StoreFailure("QueryInterface", s);
  }
  auto* keys = static_cast<IMetabaseStoreKeys*>(asked);
  const HRESULT s = keys->SealSecureItems(h, path, all, sealed);
  // The reason for a failure is taken before Release can touch it.
  const std::string failure =
      s < 0 ? StoreFailure("SealSecureItems(" + Utf16ToUtf8(path) + ")", s)
            : "";
  keys->Release();
  return failure;
}

// The keys of the key file, and the secure items of the store with the
// key each is sealed with: the keys first, with how many items each
// seals, then one line an item, in the order of an export.
Outcome KeyListCommand(const Invocation& in, Output& out) {
  StoreConnection c(in.wait_ms);
  if (std::string r = OpenToRead(in, &c); !r.empty()) return Failure(r);
  void* asked = nullptr;
  if (HRESULT s = c.base()->QueryInterface(IID_IMetabaseStoreKeys, &asked);
      s < 0) {
    return Failure(StoreFailure("key list", s));
  }
  auto* keys = static_cast<IMetabaseStoreKeys*>(asked);
  std::vector<SealKeyId> ids;
  std::string file;
  HRESULT s = keys->GetSealKeys(&ids, &file);
  // The items sealed with each key, the file's and others, and those kept
  // in the clear or damaged.
  std::map<SealKeyId, std::uint64_t> sealed;
  std::uint64_t clear = 0, damaged = 0;
  auto count = [&](const SecureItemInfo& item) {
    if (item.form == SecureForm::kSealed) {
      ++sealed[item.key];
    } else if (item.form == SecureForm::kClear) {
      ++clear;
    } else {
      ++damaged;
    }
  };
  if (s >= 0) s = keys->ListSecureItems(u"", /*open=*/false, count);
  const std::string failure = s < 0 ? StoreFailure("key list", s) : "";
  if (s < 0) {
    keys->Release();
    return Failure(failure);
  }
  auto items = [](std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " item" : " items");
  };
  if (ids.empty()) {
    out.Line("no key in " + file + " yet: the first secure write makes one");
  }
  for (SealKeyId id : ids) {
    std::string line = "key " + SealKeyIdText(id) + ": " + items(sealed[id]);
    if (id == ids.back()) line += ", the newest: it seals";
    out.Line(line);
    sealed.erase(id);
  }
  for (const auto& [id, n] : sealed) {
    out.Line("key " + SealKeyIdText(id) + ": " + items(n) + ", not in " + file +
             ": they cannot be read");
  }
  if (clear > 0) {
    out.Line("in the clear: " + items(clear) +
             ", as an earlier build kept them: mbctl upgrade seals them");
  }
  if (damaged > 0) out.Line("damaged: " + items(damaged));
  s = keys->ListSecureItems(
      u"", /*open=*/false, [&](const SecureItemInfo& item) {
        std::string line = Utf16ToUtf8(item.path) + " #" +
                           std::to_string(item.identifier) + " ";
        switch (item.form) {
          case SecureForm::kSealed:
            line += SealKeyIdText(item.key);
            break;
          case SecureForm::kClear:
            line += "clear";
            break;
          case SecureForm::kDamaged:
            line += "damaged";
            break;
        }
        out.Line(EscapedLine(line));
      });
  const std::string listed = s < 0 ? StoreFailure("key list", s) : "";
  keys->Release();
  return Done(listed);
}

// Adds a new key to the key file, the newest: it seals from now on.
Outcome KeyNewCommand(const Invocation&, Output& out) {
  StoreSettings settings;
  if (std::string r = ReadStoreSettings(&settings); !r.empty()) {
    return Failure(r);
  }
  KeyFile file(settings.key_file);
  KeyRing ring;
  SealKeyId id = kNoSealKey;
  if (std::string r = file.AddNewKey(&ring, &id); !r.empty()) {
    return Failure("key new failed (" + r + ")");
  }
  out.Line("key " + SealKeyIdText(id) + " added to " + settings.key_file +
           ": it seals from now on (mbctl rekey seals the others' items "
           "with it)");
  return Outcome{};
}

}  // namespace

Outcome KeyCommand(const Invocation& in, Output& out) {
  if (in.action == "new") return KeyNewCommand(in, out);
  return KeyListCommand(in, out);
}

// Seals every secure item under PATH with the key file's newest key, in
// one transaction: then no item under it needs an older key.
Outcome RekeyCommand(const Invocation& in, Output& out) {
  std::u16string key;
  if (std::string r = KeyText(in.path, "PATH", &key); !r.empty()) {
    return Failure(r);
  }
  StoreConnection c(in.wait_ms);
  if (std::string r = OpenToRead(in, &c); !r.empty()) return Failure(r);
  std::uint64_t sealed = 0;
  const std::string under = in.path.empty() ? "/" : in.path;
  if (std::string r = c.Write([&](METADATA_HANDLE h) {
        return SealSecure(c, h, key, /*all=*/true, &sealed);
      });
      !r.empty()) {
    return Failure(EscapedLine("rekey " + under + " failed (" + r + ")"));
  }
  if (sealed == 0) {
    out.Line(EscapedLine("every secure item under " + under +
                         " is sealed with the newest key"));
    return Outcome{};
  }
  void* asked = nullptr;
  std::vector<SealKeyId> ids;
  std::string file;
  if (c.base()->QueryInterface(IID_IMetabaseStoreKeys, &asked) >= 0) {
    auto* keys = static_cast<IMetabaseStoreKeys*>(asked);
    (void)keys->GetSealKeys(&ids, &file);  // read for the seal: it holds
    keys->Release();
  }
  out.Line(EscapedLine(
      std::to_string(sealed) + " secure item" + (sealed == 1 ? "" : "s") +
      " under " + under + " sealed with key " +
      (ids.empty() ? std::string("?") : SealKeyIdText(ids.back()))));
  return Outcome{};
}

// The store's first write in this build's layout converts one that an
// earlier build wrote, in its transaction; in the same one, the secure
// values that earlier builds kept in the clear are sealed.
Outcome UpgradeCommand(const Invocation& in, Output& out) {
  StoreConnection c(in.wait_ms);
  if (std::string r = OpenToRead(in, &c); !r.empty()) return Failure(r);
  std::uint64_t sealed = 0;
  if (std::string r = c.Write([&](METADATA_HANDLE h) {
        return SealSecure(c, h, u"/", /*all=*/false, &sealed);
      });
      !r.empty()) {
    return Failure("upgrade failed (" + r + ")");
  }
  std::string line =
      "store " + ShownStoreLocation(in.location) + " is in this build's layout";
  if (sealed > 0) {
    line += ", " + std::to_string(sealed) + " secure item" +
            (sealed == 1 ? "" : "s") + " sealed";
  }
  out.Line(line);
  return Outcome{};
}

namespace {

// The history interface of the store c is connected to, or why not.
std::string History(StoreConnection& c, const std::string& what,
                    IMetabaseStoreHistory** history) {
  void* asked = nullptr;
  if (HRESULT s = c.base()->QueryInterface(IID_IMetabaseStoreHistory, &asked);
      s < 0) {
    return StoreFailure(what, s);
  }
  *history = static_cast<IMetabaseStoreHistory*>(asked);
  return "";
}

volatile sig_atomic_t stop_signal = 0;
// Set while the watcher writes a line: a signal then lets the line end.
volatile sig_atomic_t writing_line = 0;

// SIGINT and SIGTERM end a watch at once, whatever store call it waits in
// (a connection being made again, say): nothing of a reader's is lost by
// it, and every line printed is out already.
void OnStopSignal(int) {
  stop_signal = 1;
  if (writing_line == 0) _exit(0);
}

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
  const std::string failure = s < 0 ? StoreFailure("rev", s) : "";
  history->Release();
  if (s < 0) return Failure(failure);
  out.Line(in.identity ? PositionText({span.newest, span.identity})
                       : std::to_string(span.newest));
  return Outcome{};
}

Outcome WatchCommand(const Invocation& in, Output& out) {
  WatchRequest request;
  if (std::string r = KeyText(in.path, "KEY", &request.key); !r.empty()) {
    return Failure(r);
  }
  if (in.has_since) {
    request.has_since = true;
    if (!ParsePosition(in.since, &request.since)) {
      return Failure("--since: '" + in.since +
                         "' is not a revision number (REV, or REV@IDENTITY "
                         "as rev --identity shows it)",
                     kUsageStatus);
    }
  }
  request.restart_if_rewritten = in.restart_if_rewritten;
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
  StoreSettings settings;
  // Open has read them already: they are sound.
  (void)ReadStoreSettings(&settings);
  request.retry_ms = settings.watch_retry_ms;
  bool written = true;
  WatchHooks hooks;
  hooks.line = [&](const StoreRevision& revision) {
    writing_line = 1;
    out.Line(in.json ? RevisionJson(revision) : RevisionLine(revision));
    // A reader of the pipe sees each change when it happens.
    written = std::fflush(stdout) == 0;
    writing_line = 0;
    if (stop_signal != 0) _exit(0);
  };
  hooks.stop = [&] { return stop_signal != 0 || !written; };
  hooks.pause = [](std::uint32_t ms) {
    struct timespec t = {static_cast<time_t>(ms / 1000),
                         static_cast<long>(ms % 1000) * 1000000L};
    (void)nanosleep(&t, nullptr);
  };
  hooks.now_ms = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  hooks.note = [](const std::string& line) {
    std::fprintf(stderr, "mbctl: %s\n", line.c_str());
  };
  const std::string r = Watch(history, request, hooks);
  history->Release();
  return Done(r);
}

}  // namespace mb
