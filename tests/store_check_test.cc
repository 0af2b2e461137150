// mbctl check as a user runs it: a sound store, stores damaged behind the
// store's back (with the sqlite3 tool, or SQL on the PostgreSQL test
// cluster) and a SQLite file with damaged pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/pg_test_db.h"
#include "tests/port_bytes.h"
#include "tests/program_test.h"

namespace mb {
namespace {

// The UTF-16LE bytes of ASCII text, as hex digits.
[[nodiscard]] std::string HexUtf16(const std::string& ascii) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : ascii) {
    hex += {kDigits[c >> 4], kDigits[c & 15], '0', '0'};
  }
  return hex;
}

[[nodiscard]] std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One kind of damage, made in each engine's own SQL, and what check says;
// sqlite_out when the SQLite store's own check of its rows adds to it. A
// damage of rows one engine does not have is left out (empty SQL) there.
struct Damage {
  const char* what;
  std::string sqlite;
  std::string pg;
  std::string out;
  std::string sqlite_out = "";
};

// After a damage made with the sqlite3 tool, or with SQL on PostgreSQL:
// every key row counts the children it has, so that only the damage meant
// is found.
const std::string kRecount =
    "; UPDATE keys SET subkeys = (SELECT count(*) FROM keys AS c "
    "WHERE c.parent = keys.id)";
const std::string kPgRecount =
    "; UPDATE mbport_keys AS k SET subkeys = (SELECT count(*) FROM "
    "mbport_keys AS c WHERE c.parent = k.id)";

// The record bytes of item #1015 of /Web/Site1, as its row packs it.
const std::string kRecord1015 =
    "01000000f70300000000000000000000020000001400000000000000000000004d00"
    "610069006e00200073006900740065000000";

// The store the cases damage, with these ids:
//   /Web (1), /Web/Site1 (2) #1002 #1015, /Web/Site1/Root (3),
//   /Web/Site2 (4), /Mail (5) #1.
const Damage kDamages[] = {
    {"a key deleted without its subtree",
     "DELETE FROM keys WHERE id = 1" + kRecount,
     "DELETE FROM mbport_keys WHERE id = 1" + kPgRecount,
     "key 2 (?/Site1): its parent 1 does not exist\n"
     "key 4 (?/Site2): its parent 1 does not exist\n"
     "2 problems found\n"},
    {"a cycle", "UPDATE keys SET parent = 3 WHERE id = 1" + kRecount,
     "UPDATE mbport_keys SET parent = 3 WHERE id = 1" + kPgRecount,
     "keys 1, 3 and 2 form a cycle\n"
     "1 problem found\n"},
    {"a name of 300 code units",
     "UPDATE keys SET name = x'" + HexUtf16(std::string(300, 'A')) +
         "' WHERE id = 4",
     "UPDATE mbport_keys SET name = '\\x" + HexUtf16(std::string(300, 'A')) +
         "' WHERE id = 4",
     "key 4 under /Web: a name of 300 code units\n"
     "1 problem found\n"},
    {"two siblings of one name",
     "DROP INDEX keys_by_name; INSERT INTO keys(id, parent, name) "
     "VALUES(6, 1, x'" +
         HexUtf16("Site1") + "')" + kRecount,
     "ALTER TABLE mbport_keys DROP CONSTRAINT mbport_keys_parent_name_key; "
     "INSERT INTO mbport_keys VALUES(6, 1, '\\x" +
         HexUtf16("Site1") + "')" + kPgRecount,
     "keys 2 and 6 under /Web: the same name Site1\n"
     "1 problem found\n"},
    {"two items of one identifier",
     "UPDATE keys SET data = data || x'" + kRecord1015 +
         "', items = items + 1 WHERE id = 2",
     "UPDATE mbport_keys SET data = data || '\\x" + kRecord1015 +
         "', items = items + 1 WHERE id = 2",
     "key 2 (/Web/Site1): 2 items with the identifier #1015\n"
     "1 problem found\n"},
    {"a name of an odd number of bytes",
     "UPDATE keys SET name = x'4d00610069' WHERE id = 5",
     "UPDATE mbport_keys SET name = '\\x4d00610069' WHERE id = 5",
     "key 5: a name of 5 bytes, which UTF-16LE cannot be\n"
     "1 problem found\n"},
    {"a chain 129 deep",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
     "WHERE i < 129) INSERT INTO keys(id, parent, name) SELECT 100 + i, "
     "CASE i WHEN 1 THEN 0 ELSE 99 + i END, x'6400' FROM n" +
         kRecount,
     "INSERT INTO mbport_keys SELECT 100 + i, "
     "CASE i WHEN 1 THEN 0 ELSE 99 + i END, '\\x6400' "
     "FROM generate_series(1, 129) AS i" +
         kPgRecount,
     "key 229 (/d/d/d/.../d/d/d): 129 levels deep, more than 128\n"
     "1 problem found\n"},
    // Keys A, B, ... under a parent 99 that is not there.
    {"more problems than are shown", "",
     "INSERT INTO mbport_keys(id, parent, name) SELECT 100 + i, 99, "
     "decode(to_hex(64 + i) || '00', 'hex') FROM generate_series(1, 25) "
     "AS i",
     [] {
       std::string out;
       for (int i = 1; i <= 20; ++i) {
         out += "key " + std::to_string(100 + i) + " (?/" +
                static_cast<char>(64 + i) + "): its parent 99 does not exist\n";
       }
       return out + "25 problems found, the first 20 shown\n";
     }()},
    // The rows of the stores' keys hold their items and counts.
    {"a key row whose items are cut short",
     "UPDATE keys SET data = substr(data, 1, 40) WHERE id = 2",
     "UPDATE mbport_keys SET data = substring(data FROM 1 FOR 40) "
     "WHERE id = 2",
     "key 2: its items' bytes end inside item 2\n"
     "1 problem found\n"},
    {"a key row that counts other items",
     "UPDATE keys SET items = 3 WHERE id = 2",
     "UPDATE mbport_keys SET items = 3 WHERE id = 2",
     "key 2: it counts 3 items and holds 2\n"
     "1 problem found\n"},
    {"key rows that count other subkeys",
     "UPDATE keys SET subkeys = 5 WHERE id = 1; "
     "UPDATE keys SET subkeys = 0 WHERE id = 0",
     "UPDATE mbport_keys SET subkeys = 5 WHERE id = 1; "
     "UPDATE mbport_keys SET subkeys = 0 WHERE id = 0",
     "the root's row: it counts 0 subkeys and has 2\n"
     "key 1: it counts 5 subkeys and has 2\n"
     "2 problems found\n"},
};

// Damage an export must fail at, in each engine's own SQL, on the store
// MakeStore makes with a large value of 2,000 bytes set at /Mail; and what
// the failure says, after "store <the store>" when it starts with ':'.
struct ExportDamage {
  const char* what;
  std::string sqlite;
  std::string pg;
  std::string err;
};

const ExportDamage kExportDamages[] = {
    {"a lost child row", "DELETE FROM keys WHERE id = 4",
     "DELETE FROM mbport_keys WHERE id = 4",
     "the store is damaged: key #1 lists 1 of the 2 subkeys its row counts"},
    {"a child too many", "UPDATE keys SET subkeys = 1 WHERE id = 1",
     "UPDATE mbport_keys SET subkeys = 1 WHERE id = 1",
     "the store is damaged: key #1 lists 2 of the 1 subkeys its row counts"},
    {"items cut short",
     "UPDATE keys SET data = substr(data, 1, 40) WHERE id = 2",
     "UPDATE mbport_keys SET data = substring(data FROM 1 FOR 40) "
     "WHERE id = 2",
     ": damaged: key #2: its items' bytes are cut"},
    {"an item lost", "UPDATE keys SET items = 3 WHERE id = 2",
     "UPDATE mbport_keys SET items = 3 WHERE id = 2",
     "the store is damaged: key #2 lists 2 of the 3 items its row counts"},
    {"a large value lost", "DELETE FROM large_values",
     "DELETE FROM mbport_large_values",
     ": damaged: key #5: the value of item #2 is missing"},
    {"a large value of another size", "UPDATE large_values SET value = x'00'",
     "UPDATE mbport_large_values SET value = '\\x00'",
     ": damaged: key #5: the value of item #2 is 1 bytes, not 2000"},
};

// Damage that every reader of a store must refuse rather than crash, hang
// or read past, made in each engine's own SQL (pg empty where it cannot be
// made there, pg_reason and pg_check set where the server words it
// otherwise), on the store MakeStore makes with /Mail's #2 a large value
// of 2,000 bytes (its row 1): what a read of the whole store says (after
// "store <the store>" when it starts with ':'; empty when reads pass),
// what check says, and one command the damage makes fail, with what it
// says, leaving the store as it was.
struct ReaderDamage {
  const char* what;
  std::string sqlite;
  std::string pg;
  std::string reason;
  std::string check;
  std::vector<std::string> refused = {};
  std::string refused_reason = "";
  std::string pg_reason = "";
  std::string pg_check = "";
};

// A chain of n keys named "d" below parent, from id 101 on, in each engine's
// SQL, every row counting its children.
std::string SqliteChain(int n, int parent) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
         "WHERE i < " +
         std::to_string(n) +
         ") INSERT INTO keys(id, parent, name) SELECT 100 + i, CASE i WHEN 1 "
         "THEN " +
         std::to_string(parent) + " ELSE 99 + i END, x'6400' FROM n" + kRecount;
}
std::string PgChain(int n, int parent) {
  return "INSERT INTO mbport_keys SELECT 100 + i, CASE i WHEN 1 THEN " +
         std::to_string(parent) +
         " ELSE 99 + i END, '\\x6400' FROM "
         "generate_series(1, " +
         std::to_string(n) + ") AS i" + kPgRecount;
}

const ReaderDamage kReaderDamages[] = {
    {"a name of 300 code units",
     "UPDATE keys SET name = x'" + HexUtf16(std::string(300, 'A')) +
         "' WHERE id = 4",
     "UPDATE mbport_keys SET name = '\\x" + HexUtf16(std::string(300, 'A')) +
         "' WHERE id = 4",
     ": damaged: key #4: a name of 300 code units",
     "key 4 under /Web: a name of 300 code units\n1 problem found\n",
     {"rm", "/Web"},
     ": damaged: key #4: a name of 300 code units"},
    {"a chain of 10,000 keys",
     SqliteChain(10000, 5),
     PgChain(10000, 5),
     "the store is damaged: key #228 lies more than 128 levels deep",
     "key 228 (/Mail/d/d/.../d/d/d): 129 levels deep, more than 128\n"
     "1 problem found\n",
     {"rm", "/Mail"},
     ": damaged: key #229: it lies more than 128 levels below key #5"},
    {"an empty name",
     "UPDATE keys SET name = x'' WHERE id = 4",
     "UPDATE mbport_keys SET name = '\\x' WHERE id = 4",
     ": damaged: key #4: an empty name",
     "key 4 under /Web: an empty name\n1 problem found\n",
     {"rm", "/Web"},
     ": damaged: key #4: an empty name"},
    {"a name kept as an integer",
     "UPDATE keys SET name = 1234 WHERE id = 4",
     "",
     ": damaged: key #4: its row holds a value of another type",
     "key 4: a name kept as integer, not as UTF-16LE bytes\n1 problem found\n",
     {"rm", "/Web"},
     ": damaged: key #4: its row holds a value of another type"},
    {"the root's row hung below a key of the tree",
     "UPDATE keys SET parent = 3 WHERE id = 0",
     "UPDATE mbport_keys SET parent = 3 WHERE id = 0",
     ": damaged: the root's row: it has key #3 as its parent",
     "the root's row: it has key 3 as its parent\n1 problem found\n",
     {"rm", "/Web"},
     ": damaged: key #3: its row counts 0 subkeys and it has children"},
    {"a key that counts no subkeys and has two",
     "UPDATE keys SET subkeys = 0 WHERE id = 1",
     "UPDATE mbport_keys SET subkeys = 0 WHERE id = 1",
     ": damaged: key #1: its row counts 0 subkeys and it has children",
     "key 1: it counts 0 subkeys and has 2\n1 problem found\n",
     {"rm", "/Web"},
     ": damaged: key #1: its row counts 0 subkeys and it has 2"},
    {"a large value's row missing",
     "DELETE FROM large_values",
     "DELETE FROM mbport_large_values",
     ": damaged: key #5: the value of item #2 is missing",
     "key 5: the value of item #2 is missing\n1 problem found\n",
     {"unset", "/Mail", "2"},
     ": damaged: key #5: the row of one of its values, 1, is missing or "
     "another key's"},
    {"a large value's row cut short",
     "UPDATE large_values SET value = substr(value, 1, 10)",
     "UPDATE mbport_large_values SET value = substring(value FROM 1 FOR 10)",
     ": damaged: key #5: the value of item #2 is 10 bytes, not 2000",
     "key 5: the value of item #2 is 10 bytes, not 2000\n1 problem found\n"},
    {"a large value's row of another type",
     "UPDATE large_values SET value = CAST(value AS TEXT)", "",
     ": damaged: key #5: the value of item #2 is kept as another type",
     "large value 1: its row holds a value of another type\n"
     "1 problem found\n"},
    {"a large value's row another key's",
     "UPDATE large_values SET key = 2",
     "UPDATE mbport_large_values SET key = 2",
     ": damaged: key #5: the value of item #2 is key #2's",
     "key 5: the value of item #2 is key 2's\n1 problem found\n",
     {"unset", "/Mail", "2"},
     ": damaged: key #5: the row of one of its values, 1, is missing or "
     "another key's"},
    {"an item with another key's large value",
     "UPDATE keys SET data = data || (SELECT data FROM keys WHERE id = 5), "
     "items = items + 2 WHERE id = 2",
     "UPDATE mbport_keys SET data = data || (SELECT data FROM mbport_keys "
     "WHERE id = 5), items = items + 2 WHERE id = 2",
     ": damaged: key #2: the value of item #2 is key #5's",
     "key 2: the value of item #2 is also item #2's of key 5\n"
     "1 problem found\n",
     {"unset", "/Web/Site1", "2"},
     ": damaged: key #2: the row of one of its values, 1, is missing or "
     "another key's"},
    {"the root's row missing", "DELETE FROM keys WHERE id = 0",
     "DELETE FROM mbport_keys WHERE id = 0",
     ": damaged: the root's row: its row is missing",
     "the root's row is missing\n1 problem found\n"},
    {"the large values' table dropped",
     "DROP TABLE large_values",
     "DROP TABLE mbport_large_values",
     ": no such table: large_values (SQLite code 1)",
     "the table large_values is missing\n"
     "the large values cannot all be checked: store {db}: no such table: "
     "large_values (SQLite code 1)\n"
     "2 problems found\n",
     {},
     "",
     ": relation \"mbport_large_values\" does not exist (SQLSTATE 42P01)",
     "the table mbport_large_values is missing\n"
     "the large values cannot all be checked: store {db}: relation "
     "\"mbport_large_values\" does not exist (SQLSTATE 42P01)\n"
     "2 problems found\n"},
    {"a revision missing from the history",
     "DELETE FROM history WHERE revision = 3",
     "DELETE FROM mbport_history WHERE revision = 3",
     "",
     "the history lacks revision 3\n1 problem found\n",
     {"watch", "--since", "1", "/"},
     "the store is damaged: its history lacks revision 3"},
    {"the largest revision a store can number",
     "UPDATE history SET revision = 9223372036854775807 WHERE revision = 7",
     "UPDATE mbport_history SET revision = 9223372036854775807 "
     "WHERE revision = 7",
     "",
     "the newest revision, 9223372036854775807, is the largest a store can "
     "number\n"
     "the history lacks revisions 7 to 9223372036854775806\n"
     "2 problems found\n",
     {"add", "/x"},
     ": damaged: its newest revision is 9223372036854775807, the largest a "
     "store can number"},
};

class StoreCheckTest : public ProgramTest {
 protected:
  void MakeStore() {
    MbctlOk({"add", "/Web/Site1/Root"});
    MbctlOk({"add", "/Web/Site2"});
    MbctlOk({"add", "/Mail"});
    MbctlOk({"set", "/Web/Site1", "1002", "dword", "2"});
    MbctlOk({"set", "/Web/Site1", "1015", "string", "Main site"});
    MbctlOk({"set", "/Mail", "1", "dword", "1"});
  }

  // Runs sql on the SQLite file with the sqlite3 tool.
  void Sqlite(const std::string& file, const std::string& sql) {
    const ProcessResult r =
        RunProcess("/usr/bin/sqlite3", {"sqlite3", file, sql});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // A file of /Big with n subkeys of one item each.
  [[nodiscard]] std::string BigFile(int n) {
    using namespace port_bytes;
    std::string out = KeyPath(u"/Big");
    for (int k = 0; k < n; ++k) out += SubkeyName(u"key" + Digits(k));
    for (int k = 0; k < n; ++k) {
      out += KeyPath(u"/Big/key" + Digits(k));
      out += RecordItem({.identifier = 1}, std::string(20, 'v'));
    }
    const std::string file = dir_.File("big.dat");
    WriteFileOrDie(file, out);
    return file;
  }

  [[nodiscard]] static std::u16string Digits(int n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
  }

  // The number of the first page of the table or index called name.
  int RootPage(const std::string& file, const std::string& name) {
    const ProcessResult r = RunProcess(
        "/usr/bin/sqlite3",
        {"sqlite3", file,
         "SELECT rootpage FROM sqlite_schema WHERE name = '" + name + "'"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::atoi(r.out.c_str());
  }

  // Overwrites the header of page n (its type, free block, cell count and
  // cell area) with 0xff bytes.
  void DamagePage(const std::string& file, int n) {
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string junk(16, '\xff');
    ASSERT_EQ(
        pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(n - 1) * 4096),
        static_cast<ssize_t>(junk.size()));
    close(fd);
  }
};

TEST_F(StoreCheckTest, ASoundStoreExitsZeroWithOneLine) {
  MakeStore();
  const ProcessResult r = Mbctl({"check"});
  EXPECT_EQ(r.out, "store " + db_ + " is sound: 5 keys, 3 items\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);

  // Only what reads the store: a missing file is a mistyped name.
  const std::string missing = dir_.File("typo.db");
  const ProcessResult none = Mbctl({"check", "--db", missing});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "mbctl: no metabase store at " + missing +
                          "; the first write creates it\n");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_FALSE(FileExists(missing));
}

TEST_F(StoreCheckTest, SqliteStoresDamagedBehindTheStoresBack) {
  MakeStore();
  const std::string sound = ReadFileOrDie(db_);
  int n = 0;
  for (const Damage& d : kDamages) {
    if (d.sqlite.empty()) continue;
    SCOPED_TRACE(d.what);
    const std::string copy = dir_.File("damaged" + std::to_string(n++) + ".db");
    WriteFileOrDie(copy, sound);
    ASSERT_NO_FATAL_FAILURE(Sqlite(copy, d.sqlite));
    const ProcessResult r = Mbctl({"check", "--db", copy});
    EXPECT_EQ(r.out, d.sqlite_out.empty() ? d.out : d.sqlite_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 1);
  }
}

// An export reads a damaged store's rows as far as they hold together and
// fails there: it never reports a short tree as a success, and the target
// file is not made.
TEST_F(StoreCheckTest, AnExportOfADamagedSqliteStoreFails) {
  MakeStore();
  MbctlOk({"set", "/Mail", "2", "binary", std::string(4000, 'a')});
  const std::string sound = ReadFileOrDie(db_);
  const std::string file = dir_.File("out.dat");
  for (const ExportDamage& d : kExportDamages) {
    SCOPED_TRACE(d.what);
    WriteFileOrDie(db_, sound);
    ASSERT_NO_FATAL_FAILURE(Sqlite(db_, d.sqlite));
    const ProcessResult r = Mbport({"-e", "/", file});
    EXPECT_NE(r.exit_code, 1);
    const std::string err = d.err[0] == ':' ? "store " + db_ + d.err : d.err;
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(file));
  }
}

// Every reader of a damaged store stops where the damage is, naming it, and
// every command that would write through it refuses before it changes
// anything; check finds each.
class ReaderDamageTest : public StoreCheckTest {
 protected:
  // Checks one damaged store: db_, made and damaged by the caller.
  void ExpectRefused(const ReaderDamage& d, const std::string& reason,
                     const std::string& check) {
    auto full = [&](const std::string& why) {
      std::string text = why[0] == ':' ? "store " + db_ + why : why;
      for (std::size_t at; (at = text.find("{db}")) != std::string::npos;) {
        text.replace(at, 4, db_);
      }
      return text;
    };
    const std::string file = dir_.File("out.dat");
    const ProcessResult exported = Mbport({"-e", "/", file});
    if (reason.empty()) {
      EXPECT_EQ(exported.exit_code, 1) << exported.err;
    } else {
      EXPECT_NE(exported.exit_code, 1);
      EXPECT_EQ(exported.err, "mbport: " + full(reason) + "\n");
      EXPECT_FALSE(FileExists(file));
      const ProcessResult tree = Mbctl({"tree", "/"});
      EXPECT_EQ(tree.exit_code, 1);
      EXPECT_TRUE(tree.err.ends_with("; " + full(reason) + "\n")) << tree.err;
    }
    const ProcessResult checked = Mbctl({"check"});
    EXPECT_EQ(checked.out, full(check));
    EXPECT_EQ(checked.exit_code, 1);
    if (d.refused.empty()) return;
    const ProcessResult refused = Mbctl(d.refused);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.ends_with(full(d.refused_reason) + "\n"))
        << refused.err;
    EXPECT_EQ(Mbctl({"check"}).out, checked.out);
  }
};

TEST_F(ReaderDamageTest, SqliteStoresAreReadAsFarAsTheyHoldTogether) {
  MakeStore();
  MbctlOk({"set", "/Mail", "2", "binary", std::string(4000, 'a')});
  const std::string sound = ReadFileOrDie(db_);
  for (const ReaderDamage& d : kReaderDamages) {
    SCOPED_TRACE(d.what);
    WriteFileOrDie(db_, sound);
    ASSERT_NO_FATAL_FAILURE(Sqlite(db_, d.sqlite));
    ExpectRefused(d, d.reason, d.check);
  }
}

// A walk that stops names the key it stopped at by its path as ls shows it,
// however the path it started from was written.
TEST_F(ReaderDamageTest, AWalkNamesTheKeyItStoppedAtByItsPath) {
  MakeStore();
  ASSERT_NO_FATAL_FAILURE(
      Sqlite(db_, "UPDATE keys SET subkeys = 3 WHERE id = 1"));
  const std::string reason =
      " failed (The file or directory is corrupted and unreadable.); the "
      "store is damaged: key #1 lists 2 of the 3 subkeys its row counts\n";
  for (const char* command : {"tree", "find"}) {
    for (const char* start : {"/", "/Web", "/Web/", "//Web"}) {
      SCOPED_TRACE(std::string(command) + " " + start);
      const ProcessResult r = Mbctl({command, start});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, std::string("mbctl: ") + command + " /Web" + reason);
    }
  }
}

// A key of 700 items (the layout-4 fixture's /Big, key 8, each hundredth
// value 2,000 bytes) in chunks: its row holds items 1 to 256, chunk 1 257
// to 512 and chunk 2 the rest, indexed in buckets 0 to 2. Each damage of
// those rows stops the reads that meet it, naming it, and check finds it.
TEST_F(StoreCheckTest, ChunkRowsDamagedBehindTheStoresBack) {
  const ProcessResult loaded =
      Shell("sqlite3 \"" + db_ + "\" < \"" + std::string(MBPORT_SOURCE_DIR) +
            "/tests/testdata/version4_big_store.sql\"");
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  MbctlOk({"upgrade"});
  ASSERT_EQ(Mbctl({"check"}).out,
            "store " + db_ + " is sound: 8 keys, 709 items\n");
  const std::string sound = ReadFileOrDie(db_);
  struct Case {
    const char* what;
    std::string sql;
    std::vector<std::string> read;  // mbctl's arguments; none: check alone
    std::string reason;  // after "; ", with ':' for "store <the store>:"
    std::string check;
  };
  const Case cases[] = {
      {"a chunk cut short",
       "UPDATE chunks SET data = substr(data, 1, 40) WHERE id = 1",
       {"get", "/Big"},
       ": damaged: key #8: its chunk 1: its bytes are cut",
       "chunk 1 of key 8: its items' bytes end inside item 1\n"
       "key 8: it counts 700 items and holds 444\n"
       "large value 5 of key 8: no item has it\n"
       "large value 6 of key 8: no item has it\n"
       "large value 7 of key 8: no item has it\n"
       "5 problems found\n"},
      {"a chunk that counts another number of items",
       "UPDATE chunks SET items = 255 WHERE id = 1",
       {"get", "/Big", "300"},
       ": damaged: key #8: its chunk 1 counts 255 items and holds 256",
       "chunk 1 of key 8: it counts 255 items and holds 256\n"
       "1 problem found\n"},
      {"a chunk another key's",
       "UPDATE chunks SET key = 2 WHERE id = 2",
       {"get", "/Big"},
       "the store is damaged: key #8 lists 512 of the 700 items its row "
       "counts",
       "chunk 2 of key 2: its key has no row or holds all its items there\n"
       "key 8: it counts 700 items and holds 512\n"
       "large value 8 of key 8: no item has it\n"
       "large value 9 of key 8: no item has it\n"
       "4 problems found\n"},
      {"an index row of bytes that are not entries",
       "UPDATE item_index SET data = x'0102' WHERE bucket = 1",
       {"set", "/Big", "300", "dword", "1"},
       ": damaged: key #8: its index row of bucket 1 is 2 bytes, not whole "
       "entries",
       "key 8: its index row of bucket 1 is 2 bytes, not whole entries\n"
       "1 problem found\n"},
      {"an index entry naming another chunk",
       "UPDATE item_index SET data = CAST(substr(data, 1, 4) || "
       "x'0200000000000000' || substr(data, 13) AS BLOB) WHERE bucket = 1",
       {"set", "/Big", "256", "dword", "1"},
       ": damaged: key #8: its index names chunk 2 for item #256, which does "
       "not hold it",
       "key 8: its index names chunk 2 for item #256, which chunk 0 holds\n"
       "1 problem found\n"},
      {"an index entry missing",
       "UPDATE item_index SET data = substr(data, 13) WHERE bucket = 1",
       {},
       "",
       "key 8: item #256 has no entry in its index\n1 problem found\n"},
      {"an index row of a key that holds all its items in its row",
       "INSERT INTO item_index VALUES(2, 0, x'010000000100000000000000')",
       {},
       "",
       "key 2: its index names chunk 1 for item #1, which does not hold it\n"
       "1 problem found\n"},
      {"a mark of items kept in the clear that holds something else",
       "INSERT INTO item_index VALUES(8, -1, x'00')",
       {"set", "/Big", "300", "dword", "1"},
       ": damaged: key #8: its index's mark of items kept in the clear holds "
       "something else",
       "key 8: its index's mark of items kept in the clear holds something "
       "else\n"
       "1 problem found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileOrDie(db_, sound);
    ASSERT_NO_FATAL_FAILURE(Sqlite(db_, c.sql));
    if (!c.read.empty()) {
      const ProcessResult read = Mbctl(c.read);
      EXPECT_EQ(read.exit_code, 1);
      EXPECT_TRUE(read.err.ends_with(
          "; " + (c.reason[0] == ':' ? "store " + db_ + c.reason : c.reason) +
          "\n"))
          << read.err;
    }
    const ProcessResult checked = Mbctl({"check"});
    EXPECT_EQ(checked.out, c.check);
    EXPECT_EQ(checked.exit_code, 1);
  }
}

class PgReaderDamageTest : public ReaderDamageTest {
 protected:
  void SetUp() override {
    if (PgTestDatabase().uri().empty()) GTEST_SKIP() << "no PostgreSQL";
  }
};

TEST_F(PgReaderDamageTest, PgStoresAreReadAsFarAsTheyHoldTogether) {
  for (const ReaderDamage& d : kReaderDamages) {
    if (d.pg.empty()) continue;
    SCOPED_TRACE(d.what);
    PgTestDatabase pg;  // a database of its own for each case
    db_ = pg.uri();
    ASSERT_NO_FATAL_FAILURE(MakeStore());
    MbctlOk({"set", "/Mail", "2", "binary", std::string(4000, 'a')});
    ASSERT_EQ(pg.Run(d.pg), "");
    ExpectRefused(d, d.pg_reason.empty() ? d.reason : d.pg_reason,
                  d.pg_check.empty() ? d.check : d.pg_check);
  }
}

// Pages the integrity check finds damaged: its lines come first. When the
// index the key scan reads is the damaged one, that the keys cannot be read
// is one more problem.
TEST_F(StoreCheckTest, DamagedPagesAreFoundByTheIntegrityCheck) {
  ASSERT_EQ(Mbport({"-i", "/Big", BigFile(400)}).exit_code, 1);
  const ProcessResult sound = Mbctl({"check"});
  ASSERT_EQ(sound.out, "store " + db_ + " is sound: 401 keys, 400 items\n");
  const std::string bytes = ReadFileOrDie(db_);
  struct Case {
    const char* page_of;
    std::string last_problem;
  };
  const Case cases[] = {
      {"keys", "the items cannot all be read: store " + dir_.File("keys.db") +
                   ": database disk image is malformed (SQLite code 11)"},
      {"keys_by_name",
       "the keys cannot all be read: store " + dir_.File("keys_by_name.db") +
           ": database disk image is malformed (SQLite code 11)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_of);
    const std::string copy = dir_.File(std::string(c.page_of) + ".db");
    WriteFileOrDie(copy, bytes);
    const int page = RootPage(copy, c.page_of);
    ASSERT_GT(page, 1);
    ASSERT_NO_FATAL_FAILURE(DamagePage(copy, page));
    const ProcessResult r = Mbctl({"check", "--db", copy});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "SQLite integrity check: Page " + std::to_string(page) +
                            ": btreeInitPage() returns error code 11");
    EXPECT_EQ(lines[lines.size() - 2], c.last_problem);
    EXPECT_EQ(lines.back(),
              std::to_string(lines.size() - 1) + " problems found");
  }
}

class PgStoreCheckTest : public StoreCheckTest {
 protected:
  void SetUp() override {
    if (pg_.uri().empty()) GTEST_SKIP() << pg_.why_not();
  }

  PgTestDatabase pg_;
};

TEST_F(PgStoreCheckTest, PgStoresDamagedBehindTheStoresBack) {
  for (const Damage& d : kDamages) {
    if (d.pg.empty()) continue;
    SCOPED_TRACE(d.what);
    PgTestDatabase pg;  // a database of its own for each case
    db_ = pg.uri();
    ASSERT_NO_FATAL_FAILURE(MakeStore());
    ASSERT_EQ(pg.Run(d.pg), "");
    const ProcessResult r = Mbctl({"check"});
    EXPECT_EQ(r.out, d.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 1);
  }
}

// As on SQLite: an export reads the rows as far as they hold together,
// and the counts each key's row keeps make an enumeration that damage cut
// short a failure, never a short tree.
TEST_F(PgStoreCheckTest, AnExportOfADamagedPgStoreFails) {
  const std::string file = dir_.File("out.dat");
  for (const ExportDamage& d : kExportDamages) {
    SCOPED_TRACE(d.what);
    PgTestDatabase pg;  // a database of its own for each case
    db_ = pg.uri();
    ASSERT_NO_FATAL_FAILURE(MakeStore());
    MbctlOk({"set", "/Mail", "2", "binary", std::string(4000, 'a')});
    ASSERT_EQ(pg.Run(d.pg), "");
    const ProcessResult r = Mbport({"-e", "/", file});
    EXPECT_NE(r.exit_code, 1);
    const std::string err = d.err[0] == ':' ? "store " + db_ + d.err : d.err;
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(file));
  }
}

// The scans read the rows a page at a time: a store of many keys is read
// whole, and two siblings of one name on either side of a page's end are
// found.
TEST_F(PgStoreCheckTest, AStoreOfManyKeysIsReadWhole) {
  PgTestDatabase& pg = pg_;
  db_ = pg.uri();
  MbctlOk({"add", "/P"});
  // Names k00001 to k25000 under /P (id 1), with the ids 2 to 25001.
  ASSERT_EQ(pg.Run("INSERT INTO mbport_keys SELECT 1 + i, 1, "
                   "decode(regexp_replace(encode(convert_to('k' || "
                   "lpad(i::text, 5, '0'), 'UTF8'), 'hex'), '(..)', '\\100', "
                   "'g'), 'hex') FROM generate_series(1, 25000) AS i" +
                   kPgRecount),
            "");
  const ProcessResult sound = Mbctl({"check"});
  EXPECT_EQ(sound.out, "store " + db_ + " is sound: 25001 keys, 0 items\n");
  EXPECT_EQ(sound.exit_code, 0);

  // /P's row, then k00001 to k09999 fill the first 10,000 rows of the scan;
  // k09999's twin comes next.
  ASSERT_EQ(pg.Run("ALTER TABLE mbport_keys DROP CONSTRAINT "
                   "mbport_keys_parent_name_key; INSERT INTO mbport_keys "
                   "VALUES(30000, 1, '\\x" +
                   HexUtf16("k09999") + "')" + kPgRecount),
            "");
  const ProcessResult twins = Mbctl({"check"});
  EXPECT_EQ(twins.out,
            "keys 10000 and 30000 under /P: the same name k09999\n"
            "1 problem found\n");
  EXPECT_EQ(twins.exit_code, 1);
}

}  // namespace
}  // namespace mb
