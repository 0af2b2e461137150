// Behaviour of the SQLite store that only a real file shows: its location
// on disk, its modes, its schema check, and what other processes see.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "metabase/admin_base.h"
#include "metabase/status.h"
#include "store/registration.h"
#include "store/sqlite/sqlite_session.h"
#include "store/store_history.h"
#include "store/testing/sqlite_integrity.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

constexpr std::uint32_t kContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(CoInitialize(nullptr), 0); }
  void TearDown() override { CoUninitialize(); }

  HRESULT Connect(IMSAdminBase** base) {
    void* out = nullptr;
    HRESULT s = CoCreateInstance(CLSID_MSAdminBase, nullptr, kContext,
                                 IID_IMSAdminBase, &out);
    *base = static_cast<IMSAdminBase*>(out);
    return s;
  }

  // Adds keys through one write handle of a new connection.
  void AddKeys(std::initializer_list<std::u16string_view> paths) {
    IMSAdminBase* base;
    ASSERT_EQ(Connect(&base), S_OK);
    METADATA_HANDLE h;
    ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
    for (auto path : paths) ASSERT_EQ(base->AddKey(h, path), S_OK);
    ASSERT_EQ(base->CloseKey(h), S_OK);
    base->Release();
  }

  std::u16string FirstKey(std::u16string_view path) {
    IMSAdminBase* base;
    if (Connect(&base) != S_OK) return u"connect failed";
    char16_t name[METADATA_MAX_NAME_LEN] = {0};
    HRESULT s = base->EnumKeys(0, path, name, 0);
    base->Release();
    return s == S_OK ? name : u"error";
  }

  TempDir dir_;
  std::string db_ = dir_.File("data/metabase/m.db");
  ScopedClassRegistration registration_{CLSID_MSAdminBase,
                                        MetabaseStoreFactory(db_)};
};

TEST_F(SqliteStoreTest, MissingFileReadsEmptyAndIsMadeByTheFirstWrite) {
  IMSAdminBase* base;
  ASSERT_EQ(Connect(&base), S_OK);
  char16_t name[METADATA_MAX_NAME_LEN];
  EXPECT_EQ(base->EnumKeys(0, u"", name, 0),
            StatusFromError(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(base->EnumKeys(0, u"/A", name, 0),
            StatusFromError(ERROR_PATH_NOT_FOUND));
  base->Release();
  EXPECT_FALSE(FileExists(db_));

  AddKeys({u"/A"});
  struct stat st;
  ASSERT_EQ(stat(db_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.File("data/metabase").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(FirstKey(u""), u"A");
  EXPECT_EQ(CheckSqliteIntegrity(db_), "ok");
}

TEST_F(SqliteStoreTest, FileThatIsNotAStoreIsRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    bool usable;
  };
  const Case cases[] = {
      {"empty file", "", true},
      {"text", std::string(4096, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mkdir(dir_.File("data").c_str(), 0700);
    mkdir(dir_.File("data/metabase").c_str(), 0700);
    WriteFileOrDie(db_, c.bytes);
    IMSAdminBase* base = nullptr;
    EXPECT_EQ(Connect(&base) >= 0, c.usable);
    if (base) base->Release();
  }
}

TEST_F(SqliteStoreTest, NewerSchemaIsRefused) {
  AddKeys({u"/A"});
  // Another build's store: same kind, newer version.
  const std::string bump = "sqlite3 '" + db_ + "' 'PRAGMA user_version=99'";
  ASSERT_EQ(std::system(bump.c_str()), 0);
  IMSAdminBase* base = nullptr;
  EXPECT_LT(Connect(&base), 0);
  EXPECT_EQ(base, nullptr);
}

// A store of schema version 1, as builds before the history wrote it: key
// /A (its name as UTF-16LE bytes) with one item.
const char kVersion1Store[] =
    "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, "
    "name BLOB NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, name);"
    "CREATE INDEX keys_in_order ON keys(parent, id);"
    "CREATE TABLE items(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, "
    "ident INTEGER NOT NULL, attributes INTEGER NOT NULL, "
    "user_type INTEGER NOT NULL, data_type INTEGER NOT NULL, "
    "data_tag INTEGER NOT NULL, value BLOB NOT NULL);"
    "CREATE UNIQUE INDEX items_by_ident ON items(key, ident);"
    "CREATE INDEX items_in_order ON items(key, id);"
    "INSERT INTO keys VALUES(1, 0, x'4100');"
    "INSERT INTO items VALUES(1, 1, 7, 0, 0, 1, 0, x'05000000');"
    "PRAGMA application_id=1296192340; PRAGMA user_version=1;";

std::string Sqlite(const std::string& db, const std::string& sql) {
  const std::string command = "sqlite3 '" + db + "' \"" + sql + "\"";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

TEST_F(SqliteStoreTest,
       AVersion1StoreIsReadAsBeforeAndUpgradedByItsFirstWrite) {
  ASSERT_TRUE(dir_.File("data/metabase").size() > 0);
  ASSERT_EQ(
      std::system(("mkdir -p '" + dir_.File("data/metabase") + "'").c_str()),
      0);
  Sqlite(db_, kVersion1Store);
  ASSERT_EQ(Sqlite(db_, "PRAGMA user_version"), "1\n");

  IMSAdminBase* base = nullptr;
  ASSERT_EQ(Connect(&base), S_OK);
  EXPECT_EQ(FirstKey(u"/"), u"A");
  void* out = nullptr;
  ASSERT_EQ(base->QueryInterface(IID_IMetabaseStoreHistory, &out), S_OK);
  auto* history = static_cast<IMetabaseStoreHistory*>(out);
  RevisionSpan span;
  ASSERT_EQ(history->GetRevisions(&span), S_OK);
  EXPECT_EQ(span.newest, 0u);
  EXPECT_EQ(span.oldest, 1u);

  // A write that does not commit leaves version 1 as it was.
  METADATA_HANDLE h;
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  ASSERT_EQ(base->AddKey(h, u"/B"), S_OK);
  history->Release();
  base->Release();
  EXPECT_EQ(Sqlite(db_, "PRAGMA user_version"), "1\n");
  EXPECT_EQ(
      Sqlite(db_, "SELECT count(*) FROM sqlite_schema WHERE name = 'history'"),
      "0\n");

  // The first commit makes it this build's version: a row per key, the
  // root's first, each with its counts and its items packed as an export
  // writes them.
  AddKeys({u"/C"});
  EXPECT_EQ(Sqlite(db_, "PRAGMA user_version"), "5\n");
  EXPECT_EQ(Sqlite(db_, "SELECT revision FROM history"), "1\n");
  EXPECT_EQ(Sqlite(db_,
                   "SELECT id, parent, hex(name), subkeys, items, hex(data) "
                   "FROM keys ORDER BY id"),
            "0|-1||2|0|\n"
            "1|0|4100|0|1|010000000700000000000000000000000100000004000000"
            "000000000000000005000000\n"
            "2|0|4300|0|0|\n");
  EXPECT_EQ(
      Sqlite(db_, "SELECT count(*) FROM sqlite_schema WHERE name = 'items'"),
      "0\n");
  EXPECT_EQ(Sqlite(db_, "PRAGMA integrity_check"), "ok\n");
}

// Values above 1,024 bytes live in rows of their own, which an item's
// replacement, its deletion and its key's deletion take with them, and a
// transaction that does not commit leaves as they were.
TEST_F(SqliteStoreTest, LargeValuesHaveRowsOfTheirOwnThatGoWithTheirItems) {
  IMSAdminBase* base = nullptr;
  ASSERT_EQ(Connect(&base), S_OK);
  auto set = [&](METADATA_HANDLE h, std::uint32_t id, std::size_t size,
                 char fill) {
    std::string value(size, fill);
    METADATA_RECORD r{};
    r.identifier = id;
    r.dataType = BINARY_METADATA;
    r.dataLen = static_cast<std::uint32_t>(value.size());
    r.data = reinterpret_cast<unsigned char*>(value.data());
    return base->SetData(h, u"/A", &r);
  };
  auto get = [&](std::uint32_t id) {
    std::string value(8192, '\0');
    METADATA_RECORD r{};
    r.identifier = id;
    r.dataLen = static_cast<std::uint32_t>(value.size());
    r.data = reinterpret_cast<unsigned char*>(value.data());
    std::uint32_t needed = 0;
    if (base->GetData(0, u"/A", &r, &needed) != S_OK) return std::string("?");
    value.resize(r.dataLen);
    return value;
  };
  auto large_rows = [&] {
    return Sqlite(db_, "SELECT length(value) FROM large_values ORDER BY id");
  };
  METADATA_HANDLE h;
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  ASSERT_EQ(base->AddKey(h, u"/A"), S_OK);
  ASSERT_EQ(set(h, 1, 5000, 'a'), S_OK);
  ASSERT_EQ(set(h, 2, 10, 'b'), S_OK);
  ASSERT_EQ(set(h, 3, 1025, 'c'), S_OK);
  ASSERT_EQ(set(h, 4, 1024, 'd'), S_OK);
  ASSERT_EQ(base->CloseKey(h), S_OK);
  EXPECT_EQ(large_rows(), "5000\n1025\n");

  // Large to small, small to large, large to large, and a deletion.
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  ASSERT_EQ(set(h, 1, 7, 'e'), S_OK);
  ASSERT_EQ(set(h, 2, 3000, 'f'), S_OK);
  ASSERT_EQ(set(h, 2, 2000, 'g'), S_OK);
  ASSERT_EQ(base->DeleteData(h, u"/A", 3), S_OK);
  ASSERT_EQ(base->CloseKey(h), S_OK);
  EXPECT_EQ(large_rows(), "2000\n");
  EXPECT_EQ(get(1), std::string(7, 'e'));
  EXPECT_EQ(get(2), std::string(2000, 'g'));
  EXPECT_EQ(get(3), "?");
  EXPECT_EQ(get(4), std::string(1024, 'd'));

  // A transaction given up leaves the rows as they were.
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  ASSERT_EQ(set(h, 5, 4000, 'h'), S_OK);
  ASSERT_EQ(set(h, 2, 1, 'i'), S_OK);
  base->Release();
  EXPECT_EQ(large_rows(), "2000\n");

  ASSERT_EQ(Connect(&base), S_OK);
  EXPECT_EQ(get(2), std::string(2000, 'g'));
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  ASSERT_EQ(base->DeleteKey(h, u"/A"), S_OK);
  ASSERT_EQ(base->CloseKey(h), S_OK);
  base->Release();
  EXPECT_EQ(large_rows(), "");
  EXPECT_EQ(Sqlite(db_, "SELECT id, subkeys, items FROM keys"), "0|0|0\n");
  EXPECT_EQ(CheckSqliteIntegrity(db_), "ok");
}

// A writer holds back the rows of the keys it makes and the changes of
// children counts, up to bounds: past them, what it held is written and it
// goes on. Every key row then counts what it has.
TEST_F(SqliteStoreTest, RowsHeldBackPastTheirBoundsAreWrittenWhole) {
  const std::string miscounted =
      "SELECT count(*) FROM keys AS k WHERE subkeys != (SELECT count(*) "
      "FROM keys AS c WHERE c.parent = k.id)";
  IMSAdminBase* base = nullptr;
  ASSERT_EQ(Connect(&base), S_OK);
  auto digits = [](int n) {
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
  };
  // More new siblings than a writer holds back, each with an item, as an
  // import makes them: all names first, then the items.
  constexpr int kSiblings = 140000;
  METADATA_HANDLE h;
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  ASSERT_EQ(base->AddKey(h, u"/W"), S_OK);
  for (int k = 0; k < kSiblings; ++k) {
    ASSERT_EQ(base->AddKey(h, u"/W/k" + digits(k)), S_OK);
  }
  // A name made before the bound is still known as there.
  EXPECT_EQ(base->AddKey(h, u"/W/k0"), StatusFromError(ERROR_ALREADY_EXISTS));
  std::uint32_t value = 7;
  METADATA_RECORD r{1,
                    0,
                    0,
                    DWORD_METADATA,
                    sizeof value,
                    reinterpret_cast<unsigned char*>(&value),
                    0};
  for (int k = 0; k < kSiblings; k += 7) {
    ASSERT_EQ(base->SetData(h, u"/W/k" + digits(k), &r), S_OK);
  }
  ASSERT_EQ(base->CloseKey(h), S_OK);
  EXPECT_EQ(Sqlite(db_, miscounted), "0\n");
  EXPECT_EQ(Sqlite(db_,
                   "SELECT count(*), sum(items) FROM keys WHERE "
                   "parent = (SELECT id FROM keys WHERE parent = 0)"),
            std::to_string(kSiblings) + "|" +
                std::to_string((kSiblings + 6) / 7) + "\n");

  // A child for each of more keys that were there than a writer holds
  // count changes for.
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  for (int k = 0; k < 5000; ++k) {
    ASSERT_EQ(base->AddKey(h, u"/W/k" + digits(k) + u"/c"), S_OK);
  }
  ASSERT_EQ(base->CloseKey(h), S_OK);
  EXPECT_EQ(Sqlite(db_, miscounted), "0\n");
  char16_t name[METADATA_MAX_NAME_LEN];
  ASSERT_EQ(base->EnumKeys(0, u"/W", name, kSiblings - 1), S_OK);
  EXPECT_EQ(std::u16string(name), u"k" + digits(kSiblings - 1));
  EXPECT_EQ(base->EnumKeys(0, u"/W", name, kSiblings),
            StatusFromError(ERROR_NO_MORE_ITEMS));
  ASSERT_EQ(base->EnumKeys(0, u"/W/k4999", name, 0), S_OK);
  EXPECT_EQ(std::u16string(name), u"c");
  base->Release();
  EXPECT_EQ(CheckSqliteIntegrity(db_), "ok");
}

// A reader keeps the rows of the children it lists, up to a bound, for the
// reads that follow. Listing more than that before reading them (as an
// export lists a key's names first) and reading them in any order must
// still give each child its own items.
TEST_F(SqliteStoreTest, ChildrenListedPastWhatAReaderKeepsReadAsStored) {
  constexpr int kChildren = 6000;  // about 6 MB of rows: past the bound
  auto digits = [](int n) {
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
  };
  auto value_of = [](int k) {
    return std::string(1000, char('a' + k % 26)) + std::to_string(k);
  };
  IMSAdminBase* base = nullptr;
  ASSERT_EQ(Connect(&base), S_OK);
  METADATA_HANDLE h;
  ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  for (int k = 0; k < kChildren; ++k) {
    std::string value = value_of(k);
    METADATA_RECORD r{};
    r.identifier = 1;
    r.dataType = BINARY_METADATA;
    r.dataLen = static_cast<std::uint32_t>(value.size());
    r.data = reinterpret_cast<unsigned char*>(value.data());
    ASSERT_EQ(base->AddKey(h, u"/W/k" + digits(k)), S_OK);
    ASSERT_EQ(base->SetData(h, u"/W/k" + digits(k), &r), S_OK);
  }
  ASSERT_EQ(base->CloseKey(h), S_OK);
  base->Release();

  ASSERT_EQ(Connect(&base), S_OK);
  auto item_of = [&](int k) {
    std::string value(2000, '\0');
    METADATA_RECORD r{};
    r.dataLen = static_cast<std::uint32_t>(value.size());
    r.data = reinterpret_cast<unsigned char*>(value.data());
    std::uint32_t needed = 0;
    const HRESULT s = base->EnumData(0, u"/W/k" + digits(k), &r, 0, &needed);
    if (s != S_OK) return "status " + std::to_string(s);
    value.resize(r.dataLen);
    return value;
  };
  auto list_all = [&] {
    char16_t name[METADATA_MAX_NAME_LEN];
    int n = 0;
    while (base->EnumKeys(0, u"/W", name, static_cast<std::uint32_t>(n)) ==
           S_OK) {
      ++n;
    }
    return n;
  };
  // Read first, as a walk reads a key before it lists its children: that
  // listing is for names alone.
  {
    METADATA_RECORD r{};
    std::uint32_t needed = 0;
    ASSERT_EQ(base->EnumData(0, u"/W", &r, 0, &needed),
              StatusFromError(ERROR_NO_MORE_ITEMS));
  }
  ASSERT_EQ(list_all(), kChildren);
  for (int k = kChildren - 1; k >= 0; k -= 3) {
    ASSERT_EQ(item_of(k), value_of(k)) << "child " << k << ", last first";
  }
  ASSERT_EQ(list_all(), kChildren);
  for (int k = 0; k < kChildren; ++k) {
    ASSERT_EQ(item_of(k), value_of(k)) << "child " << k << ", in order";
  }
  base->Release();
}

// Runs body in a child process that exits with body's result; returns the
// child's pid.
template <typename Body>
pid_t Spawn(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    (void)CoInitialize(nullptr);
    _exit(body());
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SqliteStoreTest, SecondWriterWaitsForTheTimeOutThenGets148) {
  AddKeys({u"/A"});
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = Spawn([&] {
    IMSAdminBase* base;
    METADATA_HANDLE h;
    if (Connect(&base) != S_OK ||
        base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h) != S_OK) {
      return 1;
    }
    char c = 0;
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) return 2;
    return base->CloseKey(h) == S_OK ? 0 : 3;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  IMSAdminBase* base;
  ASSERT_EQ(Connect(&base), S_OK);
  METADATA_HANDLE h;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 300, &h),
            StatusFromError(ERROR_PATH_BUSY));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));

  ASSERT_EQ(write(release[1], &c, 1), 1);
  EXPECT_EQ(ExitCode(holder), 0);
  EXPECT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  EXPECT_EQ(base->CloseKey(h), S_OK);
  base->Release();
}

TEST_F(SqliteStoreTest, WriterKilledBeforeCloseKeyLeavesTheStoreAsItWas) {
  AddKeys({u"/A"});
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = Spawn([&] {
    IMSAdminBase* base;
    METADATA_HANDLE h;
    if (Connect(&base) != S_OK ||
        base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h) != S_OK ||
        base->DeleteKey(h, u"/A") != S_OK) {
      return 1;
    }
    for (int i = 0; i < 2000; ++i) {
      if (base->AddKey(h, u"/B/" + std::u16string(1, u'a' + i % 26) +
                              std::u16string(1, u'a' + i / 26 % 26) +
                              std::u16string(1, u'a' + i / 676)) != S_OK) {
        return 2;
      }
    }
    char c = 0;
    if (write(ready[1], &c, 1) != 1) return 3;
    pause();
    return 4;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(writer, SIGKILL);
  EXPECT_EQ(ExitCode(writer), 128 + SIGKILL);

  EXPECT_EQ(CheckSqliteIntegrity(db_), "ok");
  EXPECT_EQ(FirstKey(u""), u"A");
  AddKeys({u"/C"});  // the lock is free again
  EXPECT_EQ(FirstKey(u"/"), u"A");
}

TEST_F(SqliteStoreTest, ReaderKeepsItsSnapshotUntilRelease) {
  AddKeys({u"/old"});
  IMSAdminBase* reader;
  ASSERT_EQ(Connect(&reader), S_OK);
  char16_t name[METADATA_MAX_NAME_LEN];
  ASSERT_EQ(reader->EnumKeys(0, u"", name, 0), S_OK);

  pid_t writer = Spawn([&] {
    IMSAdminBase* base;
    METADATA_HANDLE h;
    if (Connect(&base) != S_OK ||
        base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h) != S_OK ||
        base->AddKey(h, u"/new") != S_OK || base->CloseKey(h) != S_OK) {
      return 1;
    }
    base->Release();
    return 0;
  });
  ASSERT_EQ(ExitCode(writer), 0);

  EXPECT_EQ(reader->EnumKeys(0, u"", name, 1),
            StatusFromError(ERROR_NO_MORE_ITEMS));
  reader->Release();
  IMSAdminBase* later;
  ASSERT_EQ(Connect(&later), S_OK);
  EXPECT_EQ(later->EnumKeys(0, u"", name, 1), S_OK);
  EXPECT_EQ(std::u16string(name), u"new");
  later->Release();
}

}  // namespace
}  // namespace mb
