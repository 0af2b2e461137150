// mbctl: the metabase store's admin tool. Everything goes through the
// Admin Base interface; every change is made in one write handle, so a
// failed command changes nothing.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/connection.h"
#include "metabase/status.h"
#include "platform/startup.h"
#include "platform/utf.h"
#include "port/file_reader.h"
#include "store/location.h"
#include "store/pg_session.h"
#include "store/registration.h"
#include "tools/dump.h"
#include "tools/plan.h"
#include "tools/render.h"
#include "tools/restore.h"
#include "tools/store_view.h"

namespace mb {
namespace {

constexpr std::uint32_t kWriteTimeoutMs = 1000;

// A failure: one line for stderr.
struct Failure {
  std::string message;
};

std::u16string Text(const std::string& utf8, const char* what) {
  std::u16string out;
  if (!Utf8ToUtf16(utf8, &out)) {
    throw Failure{std::string(what) + " is not valid UTF-8"};
  }
  return out;
}

std::string Describe(HRESULT status) { return Utf16ToUtf8(statusText(status)); }

void Check(HRESULT status, const std::string& what) {
  if (status < 0) throw Failure{what + " failed (" + Describe(status) + ")"};
}

// One connection to the store, released (rolling back an unclosed write
// handle) when it goes away.
// The store every command uses, as given by --db or the environment.
std::string store_location;

// How the store is named in messages: a database URI without its password.
std::string ShownLocation() {
  return IsPgUri(store_location) ? MaskedPgUri(store_location)
                                 : store_location;
}

class Connection {
 public:
  Connection() {
    if (std::u16string r = ConnectToMetabase(&base_); !r.empty()) {
      throw Failure{"cannot open the metabase store " + ShownLocation() +
                    ": " + Utf16ToUtf8(r) +
                    (IsPgUri(store_location)
                         ? " (is the server up, and are the credentials in "
                           "the password file?)"
                         : " (is the file a store of this version?)")};
    }
  }
  ~Connection() { DisconnectFromMetabase(&base_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  IMSAdminBase* operator->() const { return base_; }

  // Runs change inside one write handle and commits it.
  void Write(const std::function<void(METADATA_HANDLE)>& change) {
    METADATA_HANDLE h = 0;
    Check(
        base_->OpenKey(0, u"", METADATA_PERMISSION_WRITE, kWriteTimeoutMs, &h),
        "opening the metabase for writing");
    change(h);
    Check(base_->CloseKey(h), "saving the changes");
  }

 private:
  IMSAdminBase* base_ = nullptr;
};

// Reads the index-th item of path through handle h. Returns false at the
// end of the enumeration.
bool ItemAt(IMSAdminBase* base, METADATA_HANDLE h, const std::u16string& path,
            std::uint32_t index, StoredValue* out, const std::string& what) {
  const HRESULT s = ReadItemAt(base, h, path, index, out);
  if (StatusCode(s) == ERROR_NO_MORE_ITEMS) return false;
  Check(s, what);
  return true;
}

std::string Line(const StoredValue& v, bool show_secure) {
  return RenderItem(v.record.identifier, v.record.attributes, v.record.userType,
                    v.record.dataType, v.bytes, show_secure);
}

void Print(const std::string& line) { std::printf("%s\n", line.c_str()); }

// Names of the subkeys of path, in order.
std::vector<std::u16string> Subkeys(IMSAdminBase* base,
                                    const std::u16string& path,
                                    const std::string& what) {
  std::vector<std::u16string> names;
  Check(ReadSubkeys(base, 0, path, &names), what);
  return names;
}

void Tree(Connection& c, const std::u16string& path, const std::string& label,
          int depth, bool show_secure) {
  const std::string indent(2 * depth, ' ');
  const std::string what = "tree " + (path.empty() ? "/" : Utf16ToUtf8(path));
  StoredValue v;
  // A key that cannot be read is reported before its line is printed.
  bool more = ItemAt(c.operator->(), 0, path, 0, &v, what);
  Print(indent + label);
  for (std::uint32_t i = 1; more; ++i) {
    Print(indent + "  " + Line(v, show_secure));
    more = ItemAt(c.operator->(), 0, path, i, &v, what);
  }
  for (const std::u16string& name : Subkeys(c.operator->(), path, what)) {
    Tree(c, path + u"/" + name, Utf16ToUtf8(name), depth + 1, show_secure);
  }
}

std::uint32_t ParseNumber(const std::string& text, const char* what) {
  errno = 0;
  char* end = nullptr;
  const bool hex =
      text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long v =
      std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' ||
      errno == ERANGE || v > 0xFFFFFFFFull || end == text.c_str()) {
    throw CLI::ValidationError(std::string(what) + ": '" + text +
                               "' is not a number from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(v);
}

void AppendUtf16(const std::u16string& text, std::string* out) {
  for (char16_t u : text) {
    out->push_back(static_cast<char>(u & 0xFF));
    out->push_back(static_cast<char>(u >> 8));
  }
  out->append(2, '\0');
}

// The bytes of a value typed on the command line.
std::string EncodeValue(const std::string& type,
                        const std::vector<std::string>& values,
                        std::uint32_t* dataType) {
  std::string bytes;
  const auto one = [&]() -> const std::string& {
    if (values.size() != 1) {
      throw CLI::ValidationError("type " + type + " takes exactly one VALUE");
    }
    return values[0];
  };
  if (type == "dword") {
    *dataType = DWORD_METADATA;
    const std::uint32_t v = ParseNumber(one(), "dword VALUE");
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> 8 * i));
  } else if (type == "string" || type == "expandsz") {
    *dataType = type == "string" ? STRING_METADATA : EXPANDSZ_METADATA;
    AppendUtf16(Text(one(), "VALUE"), &bytes);
  } else if (type == "multisz") {
    *dataType = MULTISZ_METADATA;
    for (const std::string& v : values) {
      AppendUtf16(Text(v, "VALUE"), &bytes);
    }
    bytes.append(2, '\0');
  } else if (type == "binary") {
    *dataType = BINARY_METADATA;
    std::string hex;
    for (const std::string& v : values) hex += v;
    if (hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw CLI::ValidationError("binary VALUE must be pairs of hex digits");
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
      bytes.push_back(
          static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
  } else {
    throw CLI::ValidationError("unknown TYPE '" + type +
                               "' (dword, string, expandsz, multisz, binary)");
  }
  return bytes;
}

// mbctl plan: exit 0 when nothing would change, 1 for changes, 2 for
// errors (refused items, a damaged or unreadable file, no store).
int Plan(const std::string& path, const std::string& file, bool replace,
         bool show_secure) {
  try {
    const std::u16string key = Text(path, "KEY");
    PortFileReader reader;
    if (!reader.Open(file)) {
      throw Failure{"cannot open " + file + " (" + std::strerror(errno) + ")"};
    }
    Connection c;
    const PlanCounts counts =
        PlanImport(c.operator->(), 0, key, reader,
                   {.replace = replace, .show_secure = show_secure}, Print);
    Print(PlanSummary(counts));
    if (std::fflush(stdout) != 0) return 2;
    return counts.errors > 0 ? 2 : counts.changes() ? 1 : 0;
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "mbctl: %s\n", f.message.c_str());
    return 2;
  }
}

int Main(int argc, char** argv) {
  CLI::App app{
      "mbctl: create, inspect and change keys and data items of the "
      "metabase store, and read port files as text."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "mbctl " MBPORT_VERSION);
  std::string db;
  auto* db_option = app.add_option(
      "--db", db,
      "The store's file (default: $METABASE_DB, else the XDG data folder)");
  bool show_secure = false;

  std::string path, file, type;
  std::string id_text;
  std::vector<std::string> values;
  std::string attributes_text = "0", user_type_text = "0";

  auto* add = app.add_subcommand("add", "Create a key and any missing parents");
  add->add_option("PATH", path)->required();
  auto* rm = app.add_subcommand("rm", "Delete a key with its subtree");
  rm->add_option("PATH", path)->required();
  auto* ls = app.add_subcommand("ls", "List the subkeys of a key");
  ls->add_option("PATH", path)->required();
  auto* set = app.add_subcommand("set", "Store a data item in an existing key");
  set->add_option("PATH", path)->required();
  auto* set_id = set->add_option("ID", id_text)->required();
  set->add_option("TYPE", type, "dword, string, expandsz, multisz or binary")
      ->required();
  set->add_option("VALUE", values)->required();
  set->add_option("--attributes", attributes_text, "Attribute flags (0)");
  set->add_option("--user-type", user_type_text, "User type (0)");
  auto* get = app.add_subcommand("get", "Show the items of a key, or one item");
  get->add_option("PATH", path)->required();
  auto* get_id = get->add_option("ID", id_text);
  get->add_flag("--show-secure", show_secure, "Show secure values");
  auto* unset = app.add_subcommand("unset", "Delete one data item");
  unset->add_option("PATH", path)->required();
  auto* unset_id = unset->add_option("ID", id_text)->required();
  auto* tree = app.add_subcommand("tree", "Show a subtree with its items");
  tree->add_option("PATH", path);
  tree->add_flag("--show-secure", show_secure, "Show secure values");
  bool replace = false;
  auto* plan = app.add_subcommand(
      "plan",
      "Show what mbport -i KEY FILE would change (exit 0: nothing, "
      "1: changes, 2: errors)");
  plan->add_option("KEY", path)->required();
  plan->add_option("FILE", file)->required();
  plan->add_flag("--replace", replace,
                 "Also show what a restore would delete under KEY");
  plan->add_flag("--show-secure", show_secure, "Show secure values");
  auto* restore = app.add_subcommand(
      "restore", "Replace the subtree under KEY with FILE, all or nothing");
  restore->add_option("KEY", path)->required();
  restore->add_option("FILE", file)->required();
  auto* dump = app.add_subcommand("dump", "Show a port file as text");
  dump->add_option("FILE", file)->required();
  dump->add_flag("--show-secure", show_secure, "Show secure values");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  if (db_option->count() > 0 && db.empty()) {
    std::fprintf(stderr, "mbctl: --db must name the store's file\n");
    return 2;
  }
  const bool has_id = set_id->count() + get_id->count() + unset_id->count() > 0;

  try {
    if (dump->parsed()) {
      PortFileReader reader;
      if (!reader.Open(file)) {
        throw Failure{"cannot open " + file + " (" + std::strerror(errno) +
                      ")"};
      }
      return DumpPortFile(reader, show_secure, Print) ? 0 : 1;
    }

    std::uint32_t id = 0, attributes = 0, user_type = 0, data_type = 0;
    std::string bytes;
    try {
      if (has_id) id = ParseNumber(id_text, "ID");
      attributes = ParseNumber(attributes_text, "--attributes");
      user_type = ParseNumber(user_type_text, "--user-type");
      if (set->parsed()) bytes = EncodeValue(type, values, &data_type);
    } catch (const CLI::ValidationError& e) {
      std::fprintf(stderr, "mbctl: %s\n", e.what());
      return 2;
    }

    store_location = db.empty() ? DefaultStoreLocation() : db;
    RegisterMetabaseStore(store_location);
    if (plan->parsed()) return Plan(path, file, replace, show_secure);
    const std::u16string key = Text(path, "PATH");
    const std::string shown = path.empty() ? "/" : path;
    Connection c;
    if (add->parsed()) {
      c.Write([&](METADATA_HANDLE h) {
        const HRESULT s = c->AddKey(h, key);
        if (StatusCode(s) != ERROR_ALREADY_EXISTS) Check(s, "add " + shown);
      });
    } else if (rm->parsed()) {
      c.Write([&](METADATA_HANDLE h) {
        Check(c->DeleteKey(h, key), "rm " + shown);
      });
    } else if (ls->parsed()) {
      for (const auto& name : Subkeys(c.operator->(), key, "ls " + shown)) {
        Print(Utf16ToUtf8(name));
      }
    } else if (set->parsed()) {
      c.Write([&](METADATA_HANDLE h) {
        METADATA_RECORD r;
        r.identifier = id;
        r.attributes = attributes;
        r.userType = user_type;
        r.dataType = data_type;
        r.dataLen = static_cast<std::uint32_t>(bytes.size());
        r.data = reinterpret_cast<unsigned char*>(bytes.data());
        Check(c->SetData(h, key, &r), "set " + shown + " " + id_text);
      });
    } else if (get->parsed()) {
      const std::string what = "get " + shown;
      StoredValue v;
      bool found = false;
      for (std::uint32_t i = 0; ItemAt(c.operator->(), 0, key, i, &v, what);
           ++i) {
        if (has_id && v.record.identifier != id) continue;
        Print(Line(v, show_secure));
        found = true;
      }
      if (has_id && !found) {
        throw Failure{what + " " + id_text + " failed (no such item)"};
      }
    } else if (unset->parsed()) {
      c.Write([&](METADATA_HANDLE h) {
        Check(c->DeleteData(h, key, id), "unset " + shown + " " + id_text);
      });
    } else if (tree->parsed()) {
      Tree(c, key, shown, 0, show_secure);
    } else if (restore->parsed()) {
      PlanCounts counts;
      c.Write([&](METADATA_HANDLE h) {
        if (std::string r =
                RestoreSubtree(c.operator->(), h, key, file, &counts);
            !r.empty()) {
          throw Failure{"restore " + shown + " " + file + " failed (" + r +
                        ")"};
        }
      });
      Print(PlanSummary(counts));
    }
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "mbctl: %s\n", f.message.c_str());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace mb

int main(int argc, char** argv) {
  if (!mb::InitApplicationFramework()) return 1;
  return mb::Main(argc, argv);
}
