// A small SQLite store damaged row by row by each input, then read and
// written as a user would: check, an export, tree, rm and restore. Whatever
// its rows hold, nothing may crash, hang or touch memory it should not (the
// sanitizers and libFuzzer's time-out watch that); a store check finds
// sound must export and show whole; and an rm or restore that fails must
// leave every row as it was.
//
// An input is a list of edits of the rows, each an opcode byte and its
// operands: names (as bytes, or of another type), parents, counts, packed
// bytes, key rows added or taken away, chains of keys, large values, the
// schema version and the history. Numbers in operands are little-endian;
// an input that ends in an edit's operands ends the list.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/utf.h"
#include "port/exporter.h"
#include "tools/commands.h"

namespace {

void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) Fail("write", file);
}

// The input, read an operand at a time; past its end every read is 0 and
// done() is true.
class Operands {
 public:
  Operands(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : (at_++, 0); }
  std::uint16_t Word() {
    const std::uint8_t low = Byte();
    return static_cast<std::uint16_t>(low | Byte() << 8);
  }
  std::string Bytes(std::size_t n) {
    std::string out;
    while (n-- > 0 && !done()) out.push_back(static_cast<char>(Byte()));
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The store file's rows, edited with SQL (every value a bound parameter).
class Rows {
 public:
  explicit Rows(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) Fail("open", file);
  }
  ~Rows() { sqlite3_close(db_); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Runs sql with the parameters bound in order: integers, or bytes as a
  // blob; a failure (a constraint, a table an earlier edit dropped) is
  // damage too, and ignored.
  template <typename... Args>
  void Run(const char* sql, const Args&... args) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return;
    int i = 0;
    (Bind(stmt, ++i, args), ...);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
  }

  // The bytes sql's first column holds in its first row.
  template <typename... Args>
  std::string Blob(const char* sql, const Args&... args) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      return out;
    }
    int i = 0;
    (Bind(stmt, ++i, args), ...);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(stmt, 0);
      if (data != nullptr) {
        out.assign(static_cast<const char*>(data),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Every row of every table, as text: what a failed write must not change.
  std::string Digest() {
    std::string out;
    for (const char* sql :
         {"SELECT * FROM keys ORDER BY id",
          "SELECT * FROM large_values "
          "ORDER BY id",
          "SELECT * FROM history ORDER BY revision", "PRAGMA user_version"}) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        out += "-";
        continue;
      }
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
          const void* data = sqlite3_column_blob(stmt, col);
          out += std::to_string(sqlite3_column_type(stmt, col)) + ":";
          if (data != nullptr) {
            out.append(
                static_cast<const char*>(data),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
          }
          out += '|';
        }
        out += '\n';
      }
      sqlite3_finalize(stmt);
    }
    return out;
  }

 private:
  static void Bind(sqlite3_stmt* stmt, int i, std::int64_t v) {
    sqlite3_bind_int64(stmt, i, v);
  }
  static void Bind(sqlite3_stmt* stmt, int i, const std::string& bytes) {
    sqlite3_bind_blob(stmt, i, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
  }

  sqlite3* db_ = nullptr;
};

// An id near the store's ones (1 to 5, large value 1, revisions 1 to 8),
// from -1 up.
std::int64_t Id(Operands& in) { return static_cast<int>(in.Byte() % 12) - 1; }

// Each operand is read in turn, into a variable of its own: the order in
// which a call's arguments are evaluated is the compiler's.
void Edit(Rows& rows, Operands& in) {
  const std::uint8_t op = in.Byte();
  const std::int64_t id = Id(in);
  switch (op % 16) {
    case 0: {
      const std::string name = in.Bytes(in.Word() % 600);
      rows.Run("UPDATE keys SET name = ?2 WHERE id = ?1", id, name);
      break;
    }
    case 1:
      rows.Run("UPDATE keys SET name = ?2 WHERE id = ?1", id,
               std::int64_t{in.Word()});
      break;
    case 2:
      rows.Run("UPDATE keys SET parent = ?2 WHERE id = ?1", id, Id(in));
      break;
    case 3:
      rows.Run("UPDATE keys SET subkeys = ?2 WHERE id = ?1", id,
               std::int64_t{static_cast<std::int16_t>(in.Word())});
      break;
    case 4:
      rows.Run("UPDATE keys SET items = ?2 WHERE id = ?1", id,
               std::int64_t{static_cast<std::int16_t>(in.Word())});
      break;
    case 5: {  // a byte of a key's packed items overwritten
      std::string data = rows.Blob("SELECT data FROM keys WHERE id = ?1", id);
      const std::uint16_t at = in.Word();
      const std::uint8_t byte = in.Byte();
      if (!data.empty()) data[at % data.size()] = static_cast<char>(byte);
      rows.Run("UPDATE keys SET data = ?2 WHERE id = ?1", id, data);
      break;
    }
    case 6: {  // a key's packed items cut short, or more bytes after them
      std::string data = rows.Blob("SELECT data FROM keys WHERE id = ?1", id);
      const std::uint16_t n = in.Word();
      if (n & 1) {
        data.resize(std::min<std::size_t>(data.size(), n >> 1));
      } else {
        data += in.Bytes(n % 200);
      }
      rows.Run("UPDATE keys SET data = ?2 WHERE id = ?1", id, data);
      break;
    }
    case 7:  // one key's packed items given to another
      rows.Run(
          "UPDATE keys SET data = (SELECT data FROM keys WHERE id = ?1), "
          "items = (SELECT items FROM keys WHERE id = ?1) WHERE id = ?2",
          id, Id(in));
      break;
    case 8:
      rows.Run("DELETE FROM keys WHERE id = ?1", id);
      break;
    case 9: {
      const std::int64_t parent = Id(in);
      const std::string name = in.Bytes(in.Byte() % 12);
      rows.Run("INSERT INTO keys(id, parent, name) VALUES(?1, ?2, ?3)", id + 20,
               parent, name);
      break;
    }
    case 10:  // a chain of keys, deeper than a store makes
      rows.Run(
          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
          "WHERE i < ?2) INSERT INTO keys(id, parent, name, subkeys) SELECT "
          "1000 + i, CASE i WHEN 1 THEN ?1 ELSE 999 + i END, x'6400', "
          "i < ?2 FROM c",
          id, std::int64_t{in.Word() % 400});
      break;
    case 11:
      switch (in.Byte() % 4) {
        case 0:
          rows.Run("DELETE FROM large_values WHERE id = ?1", id);
          break;
        case 1:
          rows.Run("UPDATE large_values SET key = ?2 WHERE id = ?1", id,
                   Id(in));
          break;
        case 2:
          rows.Run(
              "UPDATE large_values SET value = substr(value, 1, ?2) WHERE "
              "id = ?1",
              id, std::int64_t{in.Word()});
          break;
        default:
          rows.Run(
              "UPDATE large_values SET value = CAST(value AS TEXT) WHERE "
              "id = ?1",
              id);
          break;
      }
      break;
    case 12: {
      const std::string value = in.Bytes(in.Word() % 3000);
      rows.Run("INSERT INTO large_values(key, value) VALUES(?1, ?2)", id,
               value);
      break;
    }
    case 13: {
      const std::string version =
          "PRAGMA user_version = " + std::to_string(id % 5 + 1);
      rows.Run(version.c_str());
      break;
    }
    case 14:
      switch (in.Byte() % 3) {
        case 0:
          rows.Run("DELETE FROM history WHERE revision = ?1", id);
          break;
        case 1: {
          const std::string changes = in.Bytes(in.Byte());
          rows.Run("UPDATE history SET changes = ?2 WHERE revision = ?1", id,
                   changes);
          break;
        }
        default:
          rows.Run(
              "UPDATE history SET revision = 9223372036854775807 - ?2 WHERE "
              "revision = ?1",
              id, std::int64_t{in.Byte() % 2});
          break;
      }
      break;
    default: {
      const std::string drop =
          std::string("DROP TABLE ") + (id % 2 ? "large_values" : "history");
      rows.Run(drop.c_str());
      break;
    }
  }
}

struct Scratch {
  std::string dir;
  std::string store;     // the store each input damages
  std::string pristine;  // its bytes before
  std::string port;      // an export of its root, for restore
};

// Builds the store the inputs damage, through mbctl's commands:
//   /Web (1), /Web/Site1 (2) #1002 #1015 #2 (2,000 bytes: large value 1),
//   /Web/Site1/Root (3), /Web/Site2 (4), /Mail (5) #1.
Scratch* MakeScratch() {
  char pattern[] = "/tmp/mbport-store-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("mkdtemp", pattern);
  auto* s = new Scratch{pattern, std::string(pattern) + "/store.db", "",
                        std::string(pattern) + "/root.dat"};
  // Commands print what they read on standard output: not wanted here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) Fail("stdout", "");
  mb::Output out(/*quiet=*/true);
  auto run = [&](mb::Command command, std::string path,
                 std::vector<std::string> values = {}, std::string id = "",
                 std::string type = "") {
    mb::Invocation in;
    in.location = s->store;
    in.path = std::move(path);
    in.id = std::move(id);
    in.has_id = !in.id.empty();
    in.type = std::move(type);
    in.values = std::move(values);
    if (const mb::Outcome o = command(in, out); o.status != 0) {
      Fail("making the store", o.error);
    }
  };
  run(mb::AddCommand, "/Web/Site1/Root");
  run(mb::AddCommand, "/Web/Site2");
  run(mb::AddCommand, "/Mail");
  run(mb::SetCommand, "/Web/Site1", {"2"}, "1002", "dword");
  run(mb::SetCommand, "/Web/Site1", {"Main site"}, "1015", "string");
  run(mb::SetCommand, "/Web/Site1", {std::string(4000, 'a')}, "2", "binary");
  run(mb::SetCommand, "/Mail", {"1"}, "1", "dword");
  mb::CapturingConsole console;
  if (std::u16string r = mb::exportToFile(u"/", mb::U16(s->port), console);
      !r.empty()) {
    Fail("export", mb::Utf16ToUtf8(r));
  }
  s->pristine = ReadFile(s->store);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static Scratch* scratch = MakeScratch();
  for (const char* suffix : {"-wal", "-shm"}) {
    unlink((scratch->store + suffix).c_str());
  }
  WriteFile(scratch->store, scratch->pristine);
  std::string before;
  {
    Rows rows(scratch->store);
    for (Operands in(data, size); !in.done();) Edit(rows, in);
    before = rows.Digest();
  }

  mb::Output out(/*quiet=*/true);
  mb::Invocation in;
  in.location = scratch->store;
  in.path = "/";
  const bool sound = mb::CheckCommand(in, out).status == 0;
  mb::CapturingConsole console;
  const std::string exported = scratch->dir + "/out.dat";
  const std::u16string r = mb::exportToFile(u"/", mb::U16(exported), console);
  if (sound && !r.empty()) {
    Fail("a store check finds sound fails to export", mb::Utf16ToUtf8(r));
  }
  const mb::Outcome tree = mb::TreeCommand(in, out);
  if (sound && tree.status != 0) {
    Fail("a store check finds sound fails to show", tree.error);
  }

  in.path = "/Web";
  if (mb::RmCommand(in, out).status != 0 &&
      Rows(scratch->store).Digest() != before) {
    Fail("a failed rm changed the store", "");
  }
  const std::string after_rm = Rows(scratch->store).Digest();
  in.path = "/";
  in.file = scratch->port;
  if (mb::RestoreCommand(in, out).status != 0 &&
      Rows(scratch->store).Digest() != after_rm) {
    Fail("a failed restore changed the store", "");
  }
  return 0;
}
