#include "store/location.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "metabase/admin_base.h"
#include "platform/utf.h"
#include "store/registration.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StoreLocationTest, Precedence) {
  struct Case {
    const char* db;
    const char* xdg;
    std::string expected;
  };
  const Case cases[] = {
      {"/tmp/x.db", "/data", "/tmp/x.db"},
      {"", "/data", "/data/metabase/metabase.db"},
      {nullptr, "/data", "/data/metabase/metabase.db"},
      {nullptr, "relative", "/home/u/.local/share/metabase/metabase.db"},
      {nullptr, nullptr, "/home/u/.local/share/metabase/metabase.db"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv db("METABASE_DB", c.db);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(DefaultStoreLocation(), c.expected);
  }
}

// What ParseStoreLocation makes of text: the location, or the refusal.
struct ParseCase {
  std::string text;
  StoreEngine engine = StoreEngine::kSqlite;
  std::string value;    // when accepted
  std::string refusal;  // when refused
};

ParseCase Sqlite(std::string text) {
  return {text, StoreEngine::kSqlite, text, ""};
}
ParseCase Pg(std::string text, std::string value) {
  return {std::move(text), StoreEngine::kPostgres, std::move(value), ""};
}
ParseCase Refused(std::string text, std::string refusal) {
  return {std::move(text), StoreEngine::kSqlite, "", std::move(refusal)};
}

void ExpectParse(const ParseCase& c) {
  SCOPED_TRACE("text \"" + c.text + "\"");
  // A refusal leaves *out as it was.
  StoreLocation out{StoreEngine::kPostgres, "untouched"};
  const std::string refusal = ParseStoreLocation(c.text, &out);
  EXPECT_EQ(refusal, c.refusal);
  if (c.refusal.empty()) {
    EXPECT_EQ(out.engine, c.engine);
    EXPECT_EQ(out.value, c.value);
  } else {
    EXPECT_EQ(out.engine, StoreEngine::kPostgres);
    EXPECT_EQ(out.value, "untouched");
  }
}

TEST(StoreLocationTest, TextsReadAsLocationsOrRefused) {
  const std::string sqlite_reads =
      "is read specially by SQLite; name the store file by its path";
  const std::string keywords =
      "looks like a libpq keyword string; use a postgresql:// URI";
  const std::string other_uri =
      "is neither a postgresql:// URI nor a file path";
  const ParseCase cases[] = {
      Sqlite("/no-such-folder-here/x.db"),
      Sqlite("relative-store-that-is-not-here.db"),
      Sqlite("/var/lib/postgresql/store.db"),
      Sqlite("./a=b.db"),
      Sqlite("/data/x=1/store.db"),
      Sqlite("notes:x.db"),
      Sqlite("my store.db"),
      Sqlite(":memory"),
      Pg("postgresql://h/db", "postgresql://h/db"),
      Pg("postgres://u:pw@h:5432/db?sslmode=require",
         "postgres://u:pw@h:5432/db?sslmode=require"),
      Pg("postgresql://", "postgresql://"),
      // libpq knows the scheme in lower case only.
      Pg("Postgresql://h/db", "postgresql://h/db"),
      Pg("POSTGRES://U@H/DB", "postgres://U@H/DB"),
      Refused("", "store location \"\" is empty"),
      Refused(" postgresql://u:pw@h/db",
              "store location \" postgresql://u:****@h/db\" has blanks around "
              "it"),
      Refused("postgresql://h/db ",
              "store location \"postgresql://h/db \" has blanks around it"),
      Refused("\tstore.db",
              "store location \"\\tstore.db\" has blanks around it"),
      Refused("store.db\n",
              "store location \"store.db\\n\" has blanks around it"),
      Refused(" ", "store location \" \" has blanks around it"),
      Refused(":memory:", "store location \":memory:\" " + sqlite_reads),
      Refused("file::memory:",
              "store location \"file::memory:\" " + sqlite_reads),
      Refused("file:/abs/x.db?mode=memory",
              "store location \"file:/abs/x.db?mode=memory\" " + sqlite_reads),
      Refused("file:/abs/x.db",
              "store location \"file:/abs/x.db\" " + sqlite_reads),
      Refused("FILE:x.db", "store location \"FILE:x.db\" " + sqlite_reads),
      Refused(
          "file://u:pw@localhost/x.db",
          "store location \"file://u:****@localhost/x.db\" " + sqlite_reads),
      Refused("mysql://u:pw@h/db",
              "store location \"mysql://u:****@h/db\" " + other_uri),
      Refused("sqlite:///tmp/x.db",
              "store location \"sqlite:///tmp/x.db\" " + other_uri),
      Refused("postgresql:/h/db",
              "store location \"postgresql:/h/db\" lacks the \"//\" after "
              "\"postgresql:\""),
      Refused("Postgres:h/db",
              "store location \"Postgres:h/db\" lacks the \"//\" after "
              "\"Postgres:\""),
      Refused("postgresql:u:pw@h/db",
              "store location \"postgresql:u:****@h/db\" lacks the \"//\" "
              "after \"postgresql:\""),
      Refused("host=h password=pw",
              "store location \"host=h password=****\" " + keywords),
      Refused(
          "host = h password = 'p w' dbname=d",
          "store location \"host = h password = **** dbname=d\" " + keywords),
      Refused("dbname=d", "store location \"dbname=d\" " + keywords),
      Refused("/tmp/my store dbname=d",
              "store location \"/tmp/my store dbname=d\" " + keywords),
  };
  for (const ParseCase& c : cases) ExpectParse(c);
}

TEST(StoreLocationTest, ExistingPathsMustBeRegularFiles) {
  TempDir dir;
  const std::string file = dir.File("store.db");
  WriteFileOrDie(file, "");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string socket_path = dir.File("socket");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(
      bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address),
      0);
  const auto link_to = [&](const std::string& target, const char* name) {
    const std::string link = dir.File(name);
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0) << name;
    return link;
  };
  const auto not_regular = [](const std::string& path) {
    return Refused(path,
                   "store location \"" + path + "\" is not a regular file");
  };
  const ParseCase cases[] = {
      Sqlite(file),
      Sqlite(link_to(file, "to-file")),
      Sqlite(link_to(dir.File("nothing"), "dangling")),
      not_regular(fifo),
      not_regular(folder),
      not_regular(folder + "/"),
      not_regular(socket_path),
      not_regular("/dev/null"),
      not_regular(link_to(fifo, "to-fifo")),
      not_regular(link_to(folder, "to-folder")),
  };
  for (const ParseCase& c : cases) ExpectParse(c);
  close(sock);
  // Reading made nothing, not even beside the dangling link.
  EXPECT_EQ(ListDir(dir.path()),
            "dangling fifo folder socket store.db to-fifo to-file to-folder");
  EXPECT_EQ(ListDir(folder), "");
}

TEST(StoreLocationTest, MessagesShowNoPassword) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/tmp/x.db", "/tmp/x.db"},
      {"file:/tmp/x.db", "file:/tmp/x.db"},
      {"host=h password=pw", "host=h password=****"},
      {"password=pw", "password=****"},
      {"host=h password = pw dbname=d", "host=h password = **** dbname=d"},
      // libpq skips the blanks after "=": the value is "dbname=d".
      {"host=h password= dbname=d", "host=h password= ****"},
      {"host=h password='p w\\' x' dbname=d", "host=h password=**** dbname=d"},
      {"host=h password=p\\ w dbname=d", "host=h password=**** dbname=d"},
      {"host=h password='p w", "host=h password=****"},
      {"host=h PASSWORD=pw", "host=h PASSWORD=****"},
      {"host=h oldpassword=x", "host=h oldpassword=x"},
      {" postgresql://u:pw@h/db", " postgresql://u:****@h/db"},
      {"postgresql://h/db password=pw", "postgresql://h/db password=****"},
      {"mysql://u:pw@h/db?password=pw2", "mysql://u:****@h/db?password=****"},
      {"postgresql:/u:pw@h/db", "postgresql:/u:****@h/db"},
      {"postgresql://h/db?PASSWORD=pw", "postgresql://h/db?PASSWORD=****"},
      {"postgresql:///db?host=/run/u:x@y", "postgresql:///db?host=/run/u:x@y"},
      {"a\nb\x01", "a\\nb\\x01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownStoreLocation(c.text), c.shown) << c.text;
  }
}

TEST(StoreLocationTest, UrisSelectTheEngineAndHideTheirPasswords) {
  EXPECT_TRUE(IsPgUri("postgresql://h/db"));
  EXPECT_TRUE(IsPgUri("postgres://h/db"));
  EXPECT_TRUE(IsPgUri("PostgreSQL://h/db"));
  EXPECT_FALSE(IsPgUri("/var/lib/postgresql/store.db"));
  EXPECT_FALSE(IsPgUri("postgresql:store.db"));
  EXPECT_FALSE(IsPgUri(" postgresql://h/db"));
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"postgresql://u:secret@h:5432/db", "postgresql://u:****@h:5432/db"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgresql://h/db", "postgresql://h/db"},
      {"postgresql://h:5432/db", "postgresql://h:5432/db"},
      {"postgresql://h/db?password=secret&sslmode=require",
       "postgresql://h/db?password=****&sslmode=require"},
      {"postgresql://u:a@h/db?user=v&password=b",
       "postgresql://u:****@h/db?user=v&password=****"},
      {"postgresql://h/db?oldpassword=x", "postgresql://h/db?oldpassword=x"},
      {"postgresql://h:5432/db?application_name=a@b",
       "postgresql://h:5432/db?application_name=a@b"},
      {"postgresql://u:p%40ss@h", "postgresql://u:****@h"},
      {"postgresql://u:p@ss@h/db", "postgresql://u:****@h/db"},
      {"postgresql://:secret@h/db", "postgresql://:****@h/db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskedPgUri(c.uri), c.shown) << c.uri;
  }
}

TEST(StoreLocationTest, HintsFollowTheParsedLocation) {
  TempDir dir;
  const std::string file = dir.File("store.db");
  WriteFileOrDie(file, "");
  const std::string file_hint = "is the file a store of this version?";
  const std::string server_hint =
      "is the server up, and are the credentials in the password file?";
  const struct {
    std::string location;
    bool missing;
    std::string open_hint;
  } cases[] = {
      {dir.File("not-yet.db"), true, file_hint},
      {file, false, file_hint},
      {"Postgresql://h/db", false, server_hint},
      {"postgres://h/db", false, server_hint},
      {":memory:", false, file_hint},
      {" " + dir.File("not-yet.db"), false, file_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(StoreFileMissing(c.location), c.missing);
    EXPECT_EQ(StoreOpenHint(c.location), c.open_hint);
    StoreLocation parsed;
    if (ParseStoreLocation(c.location, &parsed).empty()) {
      EXPECT_EQ(StoreFileMissing(parsed), c.missing);
      EXPECT_EQ(StoreOpenHint(parsed), c.open_hint);
    }
  }
  EXPECT_EQ(MissingStoreHint(dir.File("not-yet.db")),
            "no metabase store at " + dir.File("not-yet.db") +
                "; the first write creates it");
}

TEST(StoreLocationTest, RefusedLocationFailsCreationSayingWhy) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string location;
    std::string why;
  } cases[] = {
      {":memory:",
       "store location \":memory:\" is read specially by SQLite; name the "
       "store file by its path"},
      {fifo, "store location \"" + fifo + "\" is not a regular file"},
      {"host=h password=pw",
       "store location \"host=h password=****\" looks like a libpq keyword "
       "string; use a postgresql:// URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    ClearErrorDescription();
    void* object = nullptr;
    EXPECT_EQ(MetabaseStoreFactory(c.location)(IID_IMSAdminBase, &object),
              E_INVALIDARG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(TakeErrorDescription(), U16(c.why));
  }
  EXPECT_EQ(ListDir(dir.path()), "fifo");
}

}  // namespace
}  // namespace mb
