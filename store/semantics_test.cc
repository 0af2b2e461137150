// One table of store semantics, run against the store on each of its
// engines: in memory (what the other tests use), SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/status.h"
#include "platform/format.h"
#include "platform/utf.h"
#include "store/registration.h"
#include "store/store_history.h"
#include "store/store_items.h"
#include "store/store_rules.h"
#include "store/testing/faulty_session.h"
#include "store/testing/test_metabase.h"
#include "tests/pg_test_db.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

constexpr std::uint32_t kContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

HRESULT Err(std::uint16_t n) { return StatusFromError(n); }

// A metabase behind CLSID_MSAdminBase for one test, whose engine calls can
// be made to fail.
class Backend {
 public:
  virtual ~Backend() = default;
  // Empty when the backend can be used, else why the test is skipped.
  virtual std::string unavailable() const { return ""; }
  virtual EngineFaults& faults() = 0;

 protected:
  SessionWrapper Wrapper() {
    return [this](std::unique_ptr<StoreSession> session) {
      return WithFaults(std::move(session), &faults());
    };
  }
};

class MemoryBackend : public Backend {
 public:
  EngineFaults& faults() override { return metabase_.engine_faults(); }

 private:
  TestMetabase metabase_;
};

class SqliteBackend : public Backend {
 public:
  SqliteBackend()
      : registration_(CLSID_MSAdminBase,
                      MetabaseStoreFactory(dir_.File("store/m.db"), Wrapper(),
                                           {.key_file = dir_.File("keys")})) {}
  EngineFaults& faults() override { return faults_; }

 private:
  EngineFaults faults_;
  TempDir dir_;
  ScopedClassRegistration registration_;
};

// A database of its own on the test cluster, for each test.
class PgBackend : public Backend {
 public:
  PgBackend() {
    if (!db_.uri().empty()) {
      registration_ = std::make_unique<ScopedClassRegistration>(
          CLSID_MSAdminBase,
          MetabaseStoreFactory(db_.uri(), Wrapper(),
                               {.key_file = keys_dir_.File("keys")}));
    }
  }
  std::string unavailable() const override { return db_.why_not(); }
  EngineFaults& faults() override { return faults_; }

 private:
  EngineFaults faults_;
  PgTestDatabase db_;
  TempDir keys_dir_;
  std::unique_ptr<ScopedClassRegistration> registration_;
};

struct BackendParam {
  const char* name;
  std::function<std::unique_ptr<Backend>()> make;
};
// How a test's name shows its parameter (GoogleTest finds it).
void PrintTo(const BackendParam& param, std::ostream* os) { *os << param.name; }

class StoreSemanticsTest : public ::testing::TestWithParam<BackendParam> {
 protected:
  void SetUp() override {
    ASSERT_GE(CoInitialize(nullptr), 0);
    backend_ = GetParam().make();
    if (std::string why = backend_->unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    base_ = Connect();
    ASSERT_NE(base_, nullptr);
  }
  void TearDown() override {
    if (base_) base_->Release();
    backend_.reset();
    CoUninitialize();
  }

  IMSAdminBase* Connect() {
    void* out = nullptr;
    if (CoCreateInstance(CLSID_MSAdminBase, nullptr, kContext, IID_IMSAdminBase,
                         &out) < 0) {
      return nullptr;
    }
    return static_cast<IMSAdminBase*>(out);
  }

  METADATA_HANDLE OpenWrite(IMSAdminBase* base) {
    METADATA_HANDLE h = 0;
    EXPECT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 100, &h), S_OK);
    return h;
  }

  // Writes through one write handle of a second connection and commits.
  void Arrange(const std::function<void(IMSAdminBase*, METADATA_HANDLE)>& f) {
    IMSAdminBase* writer = Connect();
    ASSERT_NE(writer, nullptr);
    METADATA_HANDLE h = OpenWrite(writer);
    f(writer, h);
    EXPECT_EQ(writer->CloseKey(h), S_OK);
    writer->Release();
  }

  static HRESULT Set(IMSAdminBase* base, METADATA_HANDLE h,
                     std::u16string_view path, std::uint32_t id,
                     std::string value, std::uint32_t attributes = 0) {
    METADATA_RECORD r{id,
                      attributes,
                      7,
                      BINARY_METADATA,
                      static_cast<std::uint32_t>(value.size()),
                      reinterpret_cast<unsigned char*>(value.data()),
                      9};
    return base->SetData(h, path, &r);
  }

  // Names of the subkeys of path through handle 0, joined by ','.
  std::u16string Keys(IMSAdminBase* base, std::u16string_view path) {
    std::u16string out;
    char16_t name[METADATA_MAX_NAME_LEN];
    for (std::uint32_t i = 0;; ++i) {
      HRESULT s = base->EnumKeys(0, path, name, i);
      if (StatusCode(s) == ERROR_NO_MORE_ITEMS) break;
      if (s < 0) return u"error";
      if (i) out += u",";
      out += name;
    }
    return out;
  }

  // "id=value" of the items of path, in enumeration order.
  std::string Items(IMSAdminBase* base, std::u16string_view path) {
    std::string out;
    unsigned char buffer[64];
    for (std::uint32_t i = 0;; ++i) {
      METADATA_RECORD r{0, 0, 0, 0, sizeof buffer, buffer, 0};
      std::uint32_t required = 0;
      HRESULT s = base->EnumData(0, path, &r, i, &required);
      if (StatusCode(s) == ERROR_NO_MORE_ITEMS) break;
      if (s < 0) return "error";
      if (i) out += ",";
      out += std::to_string(r.identifier) + "=" +
             std::string(reinterpret_cast<char*>(buffer), r.dataLen);
    }
    return out;
  }

  std::unique_ptr<Backend> backend_;
  IMSAdminBase* base_ = nullptr;
};

TEST_P(StoreSemanticsTest, StatusesOfKeyOperations) {
  const std::u16string longest(kMaxKeyNameLen, u'k');
  METADATA_HANDLE h = OpenWrite(base_);
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT status;
  };
  char16_t name[METADATA_MAX_NAME_LEN];
  const Case cases[] = {
      {"create", [&] { return base_->AddKey(h, u"/A/B"); }, S_OK},
      {"exists", [&] { return base_->AddKey(h, u"/A/B"); },
       Err(ERROR_ALREADY_EXISTS)},
      {"exists, empty parts", [&] { return base_->AddKey(h, u"//A//B/"); },
       Err(ERROR_ALREADY_EXISTS)},
      {"root exists", [&] { return base_->AddKey(h, u"/"); },
       Err(ERROR_ALREADY_EXISTS)},
      {"write through root", [&] { return base_->AddKey(0, u"/C"); },
       Err(ERROR_ACCESS_DENIED)},
      {"unknown handle", [&] { return base_->AddKey(h + 100, u"/C"); },
       Err(ERROR_INVALID_HANDLE)},
      {"255 units", [&] { return base_->AddKey(h, u"/A/" + longest); }, S_OK},
      {"256 units", [&] { return base_->AddKey(h, u"/A/" + longest + u"k"); },
       Err(ERROR_INVALID_NAME)},
      {"enum missing key",
       [&] { return base_->EnumKeys(h, u"/nope", name, 0); },
       Err(ERROR_PATH_NOT_FOUND)},
      {"enum past the end", [&] { return base_->EnumKeys(h, u"/A", name, 2); },
       Err(ERROR_NO_MORE_ITEMS)},
      {"delete missing", [&] { return base_->DeleteKey(h, u"/A/x"); },
       Err(ERROR_PATH_NOT_FOUND)},
      {"delete own key", [&] { return base_->DeleteKey(h, u"/"); },
       Err(ERROR_INVALID_PARAMETER)},
      {"second write handle",
       [&] {
         METADATA_HANDLE other;
         return base_->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 10, &other);
       },
       Err(ERROR_PATH_BUSY)},
      {"open missing key",
       [&] {
         METADATA_HANDLE other;
         return base_->OpenKey(0, u"/nope", METADATA_PERMISSION_READ, 10,
                               &other);
       },
       Err(ERROR_PATH_NOT_FOUND)},
      {"close root", [&] { return base_->CloseKey(0); },
       Err(ERROR_INVALID_HANDLE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
  }
  EXPECT_EQ(base_->CloseKey(h), S_OK);
}

TEST_P(StoreSemanticsTest, StatusesOfDataOperations) {
  METADATA_HANDLE h = OpenWrite(base_);
  ASSERT_EQ(base_->AddKey(h, u"/A"), S_OK);
  std::string big(kMaxDataLen + 1, 'x');
  std::string largest(kMaxDataLen, 'x');
  unsigned char small[2];
  std::uint32_t required = 0;
  METADATA_RECORD read{1, 0, 0, 0, sizeof small, small, 0};
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT status;
  };
  const Case cases[] = {
      {"store", [&] { return Set(base_, h, u"/A", 1, "abc"); }, S_OK},
      {"missing key", [&] { return Set(base_, h, u"/B", 1, "abc"); },
       Err(ERROR_PATH_NOT_FOUND)},
      {"through root", [&] { return Set(base_, 0, u"/A", 1, "abc"); },
       Err(ERROR_ACCESS_DENIED)},
      {"too large", [&] { return Set(base_, h, u"/A", 2, big); },
       Err(ERROR_INVALID_PARAMETER)},
      {"largest", [&] { return Set(base_, h, u"/A", 2, largest); }, S_OK},
      {"buffer too small",
       [&] { return base_->GetData(h, u"/A", &read, &required); },
       Err(ERROR_INSUFFICIENT_BUFFER)},
      {"secure", [&] { return Set(base_, h, u"/A", 3, "pw", 4); }, S_OK},
      {"secure stays secure",
       [&] { return Set(base_, h, u"/A", 3, "pw2", 4 | 1); }, S_OK},
      {"not secure over secure",
       [&] { return Set(base_, h, u"/A", 3, "open"); },
       MD_ERROR_CANNOT_REMOVE_SECURE_ATTRIBUTE},
      {"delete item", [&] { return base_->DeleteData(h, u"/A", 2); }, S_OK},
      {"delete missing item", [&] { return base_->DeleteData(h, u"/A", 2); },
       Err(ERROR_PATH_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
  }
  EXPECT_EQ(required, 3u);
  EXPECT_EQ(base_->CloseKey(h), S_OK);
  EXPECT_EQ(Items(base_, u"/A"), "1=abc,3=pw2");
}

TEST_P(StoreSemanticsTest, CreationOrderAndReplacementInPlace) {
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    for (auto path : {u"/K/zeta", u"/K/alpha", u"/K/mid"}) {
      ASSERT_EQ(w->AddKey(h, path), S_OK);
    }
    for (std::uint32_t id : {30u, 10u, 20u}) {
      ASSERT_EQ(Set(w, h, u"/K", id, "v" + std::to_string(id)), S_OK);
    }
    ASSERT_EQ(Set(w, h, u"/K", 10, "new"), S_OK);
  });
  EXPECT_EQ(Keys(base_, u"/K"), u"zeta,alpha,mid");
  EXPECT_EQ(Items(base_, u"K"), "30=v30,10=new,20=v20");
  EXPECT_EQ(Keys(base_, u""), u"K");
  EXPECT_EQ(Keys(base_, u"//"), u"K");
}

// A key of more items than a chunk holds, its identifiers out of order and
// some of its values large: creation order, replacement in place, deletes
// that empty a chunk and new items last, read in the transaction that
// writes them as after it, and the key emptied from its last item.
TEST_P(StoreSemanticsTest, AKeyOfManyItemsKeepsItsOrderAcrossChunks) {
  auto value_of = [](std::uint32_t id) {
    return id % 97 == 0 ? std::string(1500, static_cast<char>('A' + id % 26))
                        : "v" + std::to_string(id);
  };
  // "id=size:first byte" of each item of /Big through handle h.
  auto listed = [](IMSAdminBase* base, METADATA_HANDLE h) {
    std::string out;
    std::vector<unsigned char> buffer(4096);
    for (std::uint32_t i = 0;; ++i) {
      METADATA_RECORD r{
          0, 0, 0, 0, static_cast<std::uint32_t>(buffer.size()), buffer.data(),
          0};
      std::uint32_t required = 0;
      const HRESULT s = base->EnumData(h, u"/Big", &r, i, &required);
      if (StatusCode(s) == ERROR_NO_MORE_ITEMS) break;
      if (s < 0) return "failed at " + std::to_string(i);
      out += std::to_string(r.identifier) + "=" + std::to_string(r.dataLen) +
             ":" + static_cast<char>(buffer[0]) + ",";
    }
    return out;
  };
  auto shown =
      [](const std::vector<std::pair<std::uint32_t, std::string>>& items) {
        std::string out;
        for (const auto& [id, value] : items) {
          out += std::to_string(id) + "=" + std::to_string(value.size()) + ":" +
                 value[0] + ",";
        }
        return out;
      };
  std::vector<std::pair<std::uint32_t, std::string>> items;
  for (std::uint32_t i = 0; i < 1200; ++i) {
    const std::uint32_t id = i * 7919 % 5000 + 1;
    items.emplace_back(id, value_of(id));
  }
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    ASSERT_EQ(w->AddKey(h, u"/Big"), S_OK);
    for (const auto& [id, value] : items) {
      ASSERT_EQ(Set(w, h, u"/Big", id, value), S_OK);
    }
  });
  const std::string before = shown(items);
  EXPECT_EQ(listed(base_, 0), before);

  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    items[600].second = "a longer value in its place";
    ASSERT_EQ(Set(w, h, u"/Big", items[600].first, items[600].second), S_OK);
    const std::uint32_t gone = items[400].first;
    for (std::size_t i = 556; i-- > 300;) {
      ASSERT_EQ(w->DeleteData(h, u"/Big", items[i].first), S_OK);
    }
    items.erase(items.begin() + 300, items.begin() + 556);
    ASSERT_EQ(w->DeleteData(h, u"/Big", items[0].first), S_OK);
    items.erase(items.begin());
    for (std::uint32_t id : {6001u, gone, 6002u}) {
      items.emplace_back(id, value_of(id));
      ASSERT_EQ(Set(w, h, u"/Big", id, value_of(id)), S_OK);
    }
    EXPECT_EQ(listed(w, h), shown(items));
  });
  // base_'s snapshot is the one before; a new connection's sees the commit.
  EXPECT_EQ(listed(base_, 0), before);
  IMSAdminBase* fresh = Connect();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(listed(fresh, 0), shown(items));
  std::vector<unsigned char> buffer(4096);
  for (std::size_t i : {std::size_t{0}, std::size_t{299}, std::size_t{300},
                        std::size_t{700}, items.size() - 1}) {
    METADATA_RECORD r{
        items[i].first, 0, 0, 0, static_cast<std::uint32_t>(buffer.size()),
        buffer.data(),  0};
    std::uint32_t required = 0;
    ASSERT_EQ(fresh->GetData(0, u"/Big", &r, &required), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), r.dataLen),
              items[i].second);
  }
  METADATA_RECORD missing{
      1, 0, 0, 0, static_cast<std::uint32_t>(buffer.size()), buffer.data(), 0};
  std::uint32_t required = 0;
  EXPECT_EQ(fresh->GetData(0, u"/Big", &missing, &required),
            Err(ERROR_PATH_NOT_FOUND));
  fresh->Release();

  // Emptied from its last item to its first, the key takes new items as one
  // that never had any.
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      ASSERT_EQ(w->DeleteData(h, u"/Big", it->first), S_OK);
    }
    EXPECT_EQ(listed(w, h), "");
    ASSERT_EQ(Set(w, h, u"/Big", 7, "seven"), S_OK);
  });
  fresh = Connect();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(listed(fresh, 0), "7=5:s,");
  fresh->Release();

  // Emptied at once, with its chunks, index and large values, the key takes
  // new items as one that never had any, in the same transaction; its
  // subkeys keep theirs. Its path, a key without items and one that is not
  // there answer as DeleteData's do.
  auto empty_all = [](IMSAdminBase* base, METADATA_HANDLE h,
                      std::u16string_view path) {
    void* out = nullptr;
    EXPECT_EQ(base->QueryInterface(IID_IMetabaseStoreItems, &out), S_OK);
    auto* items = static_cast<IMetabaseStoreItems*>(out);
    const HRESULT s = items->DeleteAllData(h, path);
    items->Release();
    return s;
  };
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    for (std::uint32_t id = 1; id <= 1200; ++id) {
      ASSERT_EQ(Set(w, h, u"/Big", id, value_of(id)), S_OK);
    }
    ASSERT_EQ(w->AddKey(h, u"/Big/Sub"), S_OK);
    ASSERT_EQ(Set(w, h, u"/Big/Sub", 1, "kept"), S_OK);
    ASSERT_EQ(w->AddKey(h, u"/Bare"), S_OK);
  });
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    EXPECT_EQ(empty_all(w, h, u"/Big"), S_OK);
    EXPECT_EQ(listed(w, h), "");
    EXPECT_EQ(empty_all(w, h, u"/Bare"), S_OK);
    EXPECT_EQ(empty_all(w, h, u"/Gone"), Err(ERROR_PATH_NOT_FOUND));
    ASSERT_EQ(Set(w, h, u"/Big", 8, "eight"), S_OK);
  });
  EXPECT_EQ(empty_all(base_, 0, u"/Big"), Err(ERROR_ACCESS_DENIED));
  fresh = Connect();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(listed(fresh, 0), "8=5:e,");
  METADATA_RECORD kept{
      1, 0, 0, 0, static_cast<std::uint32_t>(buffer.size()), buffer.data(), 0};
  ASSERT_EQ(fresh->GetData(0, u"/Big/Sub", &kept, &required), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), kept.dataLen),
            "kept");
  void* out = nullptr;
  ASSERT_EQ(fresh->QueryInterface(IID_IMetabaseStoreCheck, &out), S_OK);
  auto* check = static_cast<IMetabaseStoreCheck*>(out);
  StoreCheckReport report;
  ASSERT_EQ(check->CheckStore(10, &report), S_OK);
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  check->Release();
  fresh->Release();
}

TEST_P(StoreSemanticsTest, NamesAreKeptAsExactCodeUnits) {
  const std::u16string names[] = {u"caf\u00E9",
                                  u"\u914D\u7F6E",
                                  u"\U0001F600",
                                  u"Case",
                                  u"case",
                                  std::u16string{u'x', 0xD800},
                                  std::u16string{0xDFFF}};
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    for (const auto& name : names) ASSERT_EQ(w->AddKey(h, u"/N/" + name), S_OK);
  });
  std::u16string expected;
  for (const auto& name : names) {
    expected += (expected.empty() ? u"" : u",") + name;
  }
  EXPECT_EQ(Keys(base_, u"/N"), expected);
}

TEST_P(StoreSemanticsTest, WriteHandleIsOneTransaction) {
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    ASSERT_EQ(w->AddKey(h, u"/old"), S_OK);
  });
  EXPECT_EQ(Keys(base_, u""), u"old");  // base_'s snapshot starts here

  // Released without CloseKey: nothing stays.
  IMSAdminBase* quitter = Connect();
  METADATA_HANDLE h = OpenWrite(quitter);
  ASSERT_EQ(quitter->AddKey(h, u"/lost"), S_OK);
  quitter->Release();

  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    ASSERT_EQ(w->DeleteKey(h, u"/old"), S_OK);
    ASSERT_EQ(w->AddKey(h, u"/new/sub"), S_OK);
    // Handle 0 of the writer does not see its own uncommitted writes.
    EXPECT_EQ(Keys(w, u""), u"old");
  });
  EXPECT_EQ(Keys(base_, u""), u"old");  // still base_'s snapshot

  IMSAdminBase* fresh = Connect();
  EXPECT_EQ(Keys(fresh, u""), u"new");
  EXPECT_EQ(Keys(fresh, u"/new"), u"sub");
  fresh->Release();
}

TEST_P(StoreSemanticsTest, DepthIsCapped) {
  METADATA_HANDLE h = OpenWrite(base_);
  std::u16string path;
  for (std::size_t i = 0; i < kMaxKeyDepth; ++i) path += u"/d";
  EXPECT_EQ(base_->AddKey(h, path), S_OK);
  EXPECT_EQ(base_->AddKey(h, path + u"/d"), Err(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(base_->CloseKey(h), S_OK);
}

TEST_P(StoreSemanticsTest, DeleteKeyTakesItsSubtree) {
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    ASSERT_EQ(w->AddKey(h, u"/A/B/C"), S_OK);
    ASSERT_EQ(w->AddKey(h, u"/A/D"), S_OK);
    ASSERT_EQ(Set(w, h, u"/A/B/C", 1, "x"), S_OK);
    ASSERT_EQ(w->DeleteKey(h, u"/A/B"), S_OK);
    ASSERT_EQ(w->AddKey(h, u"/A/B"), S_OK);  // comes back empty, last
  });
  EXPECT_EQ(Keys(base_, u"/A"), u"D,B");
  EXPECT_EQ(Keys(base_, u"/A/B"), u"");
}

TEST_P(StoreSemanticsTest, DeleteChildKeysKeepsTheKeyAndItsItems) {
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    ASSERT_EQ(w->AddKey(h, u"/A/B/C"), S_OK);
    ASSERT_EQ(w->AddKey(h, u"/A/D"), S_OK);
    ASSERT_EQ(w->AddKey(h, u"/E"), S_OK);
    ASSERT_EQ(Set(w, h, u"/A", 1, "kept"), S_OK);
    ASSERT_EQ(Set(w, h, u"/A/B/C", 2, "gone"), S_OK);
    EXPECT_EQ(w->DeleteChildKeys(h, u"/A"), S_OK);
    EXPECT_EQ(w->DeleteChildKeys(h, u"/A"), S_OK);  // nothing left: no error
    EXPECT_EQ(w->DeleteChildKeys(h, u"/nope"), Err(ERROR_PATH_NOT_FOUND));
    ASSERT_EQ(w->AddKey(h, u"/A/B"), S_OK);  // made anew, empty
  });
  EXPECT_EQ(Keys(base_, u"/"), u"A,E");
  EXPECT_EQ(Keys(base_, u"/A"), u"B");
  EXPECT_EQ(Keys(base_, u"/A/B"), u"");
  EXPECT_EQ(Items(base_, u"/A"), "1=kept");
  EXPECT_EQ(base_->DeleteChildKeys(0, u"/A"), Err(ERROR_ACCESS_DENIED));
}

TEST_P(StoreSemanticsTest, EnumerationSurvivesManyEntries) {
  // More entries than one engine batch, read while other keys interleave.
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    for (int i = 0; i < 600; ++i) {
      ASSERT_EQ(w->AddKey(h, u"/W/" + std::u16string(1, u'a' + i % 26) +
                                 std::u16string(1, u'0' + i / 26 % 10) +
                                 std::u16string(1, u'A' + i / 260)),
                S_OK);
      ASSERT_EQ(Set(w, h, u"/W", i, std::string(1, 'a' + i % 26)), S_OK);
    }
  });
  char16_t name[METADATA_MAX_NAME_LEN];
  char16_t other[METADATA_MAX_NAME_LEN];
  unsigned char buffer[8];
  for (std::uint32_t i = 0; i < 600; ++i) {
    ASSERT_EQ(base_->EnumKeys(0, u"/W", name, i), S_OK);
    EXPECT_EQ(name[0], u'a' + i % 26);
    ASSERT_EQ(base_->EnumKeys(0, u"/", other, 0), S_OK);
    METADATA_RECORD r{0, 0, 0, 0, sizeof buffer, buffer, 0};
    ASSERT_EQ(base_->EnumData(0, u"/W", &r, i, nullptr), S_OK);
    EXPECT_EQ(r.identifier, i);
  }
  EXPECT_EQ(base_->EnumKeys(0, u"/W", name, 600), Err(ERROR_NO_MORE_ITEMS));
  ASSERT_EQ(base_->EnumKeys(0, u"/W", name, 3), S_OK);  // back again
  EXPECT_EQ(name[0], u'd');
}

TEST_P(StoreSemanticsTest, RepeatedPathsFollowChangesThroughTheHandle) {
  // The same paths named again and again, as a walk or an import does,
  // between changes that make what was learnt about them stale.
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    auto keys = [&](std::u16string_view path) {
      std::u16string out;
      char16_t name[METADATA_MAX_NAME_LEN];
      for (std::uint32_t i = 0; w->EnumKeys(h, path, name, i) == S_OK; ++i) {
        out += std::u16string(name) + u";";
      }
      return out;
    };
    auto items = [&](std::u16string_view path) {
      std::string out;
      unsigned char buffer[8];
      METADATA_RECORD r{0, 0, 0, 0, sizeof buffer, buffer, 0};
      for (std::uint32_t i = 0; w->EnumData(h, path, &r, i, nullptr) == S_OK;
           ++i) {
        out += std::to_string(r.identifier) + ";";
        r.dataLen = sizeof buffer;
      }
      return out;
    };
    ASSERT_EQ(w->AddKey(h, u"/A/B"), S_OK);
    EXPECT_EQ(keys(u"/A"), u"B;");
    EXPECT_EQ(Set(w, h, u"/A/B", 1, "x"), S_OK);  // the subkey just listed
    EXPECT_EQ(items(u"/A/B"), "1;");
    EXPECT_EQ(Set(w, h, u"/A/B", 2, "y"), S_OK);
    EXPECT_EQ(items(u"/A/B"), "1;2;");  // an ended enumeration, not stale
    ASSERT_EQ(w->AddKey(h, u"/A/C"), S_OK);
    EXPECT_EQ(keys(u"/A"), u"B;C;");

    ASSERT_EQ(w->DeleteKey(h, u"/A/B"), S_OK);
    EXPECT_EQ(Set(w, h, u"/A/B", 3, "z"), Err(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(keys(u"/A"), u"C;");
    ASSERT_EQ(w->AddKey(h, u"/A/B"), S_OK);
    EXPECT_EQ(items(u"/A/B"), "");
    EXPECT_EQ(Set(w, h, u"/A/B", 4, "w"), S_OK);

    // A walk: each key's items, then each subkey in turn, down and back up
    // the path; once more after the key it started from was made again.
    std::function<std::u16string(const std::u16string&)> walk =
        [&](const std::u16string& path) {
          std::u16string out = u"(";
          for (char c : items(path)) out += static_cast<char16_t>(c);
          char16_t name[METADATA_MAX_NAME_LEN];
          for (std::uint32_t i = 0; w->EnumKeys(h, path, name, i) == S_OK;
               ++i) {
            out += name + walk(path + u"/" + name);
          }
          return out + u")";
        };
    for (const char16_t* key : {u"/W/X/Y", u"/W/X/Z", u"/W/V"}) {
      ASSERT_EQ(w->AddKey(h, key), S_OK);
    }
    ASSERT_EQ(Set(w, h, u"/W/X", 1, "x"), S_OK);
    EXPECT_EQ(walk(u"/W"), u"(X(1;Y()Z())V())");
    ASSERT_EQ(w->DeleteKey(h, u"/W"), S_OK);
    ASSERT_EQ(w->AddKey(h, u"/W/U"), S_OK);
    EXPECT_EQ(walk(u"/W"), u"(U())");
  });
  EXPECT_EQ(Keys(base_, u"/A"), u"C,B");
  EXPECT_EQ(Items(base_, u"/A/B"), "4=w");
  // A closed handle is not known any more, however recently it was used.
  METADATA_HANDLE h = OpenWrite(base_);
  ASSERT_EQ(Set(base_, h, u"/A/B", 5, "v"), S_OK);
  ASSERT_EQ(base_->CloseKey(h), S_OK);
  EXPECT_EQ(Set(base_, h, u"/A/B", 6, "u"), Err(ERROR_INVALID_HANDLE));
}

TEST_P(StoreSemanticsTest, KeysEnumeratedOneAfterAnother) {
  // Each enumeration starts where another has just ended, as in a walk.
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    for (int k = 0; k < 5; ++k) {
      const std::u16string key = u"/K" + std::u16string(1, u'0' + k);
      for (int c = 0; c <= k; ++c) {
        ASSERT_EQ(w->AddKey(h, key + u"/c" + std::u16string(1, u'0' + c)),
                  S_OK);
        ASSERT_EQ(Set(w, h, key, 10 * k + c, std::string(k + 1, 'a' + c)),
                  S_OK);
      }
    }
  });
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(k);
      const std::u16string key = u"/K" + std::u16string(1, u'0' + k);
      std::string items;
      std::u16string keys;
      for (int c = 0; c <= k; ++c) {
        if (c) items += ",", keys += u",";
        items += std::to_string(10 * k + c) + "=" + std::string(k + 1, 'a' + c);
        keys += u"c" + std::u16string(1, u'0' + c);
      }
      EXPECT_EQ(Items(base_, key), items);
      EXPECT_EQ(Keys(base_, key), keys);
    }
  }
}

// Every engine call the object makes can fail: the status comes back from
// the Admin Base call that made it, with the engine's reason, and the
// object goes on as if the call had not been made.
TEST_P(StoreSemanticsTest, EngineFailuresReachTheCallerWithTheirReason) {
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    ASSERT_EQ(w->AddKey(h, u"/A/B"), S_OK);
    ASSERT_EQ(Set(w, h, u"/A", 1, "one"), S_OK);
  });
  const HRESULT injected = Err(ERROR_NOT_ENOUGH_MEMORY);
  EngineFaults& faults = backend_->faults();
  unsigned char buffer[8];
  char16_t name[METADATA_MAX_NAME_LEN];
  auto read = [&](METADATA_HANDLE h, std::uint32_t id) {
    METADATA_RECORD r{id, 0, 0, 0, sizeof buffer, buffer, 0};
    return base_->GetData(h, u"/A", &r, nullptr);
  };
  struct Case {
    EngineOp op;
    std::function<HRESULT(METADATA_HANDLE)> call;
  };
  // In one write transaction; each call fails once and then works.
  const Case cases[] = {
      {EngineOp::kFindPath, [&](auto h) { return read(h, 1); }},
      {EngineOp::kFindChild,
       [&](auto h) { return base_->AddKey(h, u"/A/B/C"); }},
      {EngineOp::kInsertKey, [&](auto h) { return base_->AddKey(h, u"/A/D"); }},
      {EngineOp::kListChildren,
       [&](auto h) { return base_->EnumKeys(h, u"/A", name, 0); }},
      {EngineOp::kListItems,
       [&](auto h) {
         METADATA_RECORD r{0, 0, 0, 0, sizeof buffer, buffer, 0};
         return base_->EnumData(h, u"/A", &r, 0, nullptr);
       }},
      {EngineOp::kFindItem, [&](auto h) { return read(h, 1); }},
      {EngineOp::kListItemAttributes,
       [&](auto h) { return Set(base_, h, u"/A", 2, "two"); }},
      {EngineOp::kInsertItem,
       [&](auto h) { return Set(base_, h, u"/A", 3, "three"); }},
      {EngineOp::kReplaceItem,
       [&](auto h) { return Set(base_, h, u"/A", 1, "uno"); }},
      {EngineOp::kDeleteItem,
       [&](auto h) { return base_->DeleteData(h, u"/A", 2); }},
      {EngineOp::kDeleteSubtree,
       [&](auto h) { return base_->DeleteKey(h, u"/A/B"); }},
      // At the end of an enumeration, which /A's changed items start over.
      {EngineOp::kReadKeyCounts,
       [&](auto h) {
         METADATA_RECORD r{0, 0, 0, 0, sizeof buffer, buffer, 0};
         return base_->EnumData(h, u"/A", &r, 0, nullptr);
       }},
  };
  METADATA_HANDLE h = OpenWrite(base_);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    faults.FailNext(c.op, injected, u"the engine says no");
    EXPECT_EQ(c.call(h), injected);
    EXPECT_EQ(TakeErrorDescription(), u"the engine says no");
    EXPECT_EQ(c.call(h), S_OK);
  }
  EXPECT_EQ(base_->CloseKey(h), S_OK);
  IMSAdminBase* after = Connect();
  EXPECT_EQ(Items(after, u"/A"), "1=uno,3=three");
  EXPECT_EQ(Keys(after, u"/A"), u"D");

  // A failed commit keeps nothing of its transaction, and frees the lock.
  h = OpenWrite(base_);
  ASSERT_EQ(base_->AddKey(h, u"/lost"), S_OK);
  faults.FailNext(EngineOp::kCommit, injected, u"no room to commit");
  EXPECT_EQ(base_->CloseKey(h), injected);
  EXPECT_EQ(TakeErrorDescription(), u"no room to commit");
  h = OpenWrite(base_);
  EXPECT_EQ(base_->CloseKey(h), S_OK);

  // The lock or a snapshot not had.
  faults.FailNext(EngineOp::kBeginWrite, Err(ERROR_PATH_BUSY), u"busy");
  METADATA_HANDLE w = 0;
  EXPECT_EQ(base_->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 10, &w),
            Err(ERROR_PATH_BUSY));
  EXPECT_EQ(TakeErrorDescription(), u"busy");
  IMSAdminBase* reader = Connect();
  faults.FailNext(EngineOp::kBeginSnapshot, injected, u"no snapshot");
  EXPECT_EQ(reader->EnumKeys(0, u"/", name, 0), injected);
  EXPECT_EQ(TakeErrorDescription(), u"no snapshot");
  EXPECT_EQ(Keys(reader, u"/"), u"A");
  EXPECT_EQ(Keys(after, u"/"), u"A");  // its snapshot, from before /lost
  // A path looked up in a snapshot.
  faults.FailNext(EngineOp::kFindPath, injected, u"no path");
  EXPECT_EQ(reader->EnumKeys(0, u"/A", name, 0), injected);
  EXPECT_EQ(TakeErrorDescription(), u"no path");
  EXPECT_EQ(Keys(reader, u"/A"), u"D");
  reader->Release();
  after->Release();
}

// The history interface of base.
IMetabaseStoreHistory* HistoryOf(IMSAdminBase* base) {
  void* out = nullptr;
  EXPECT_EQ(base->QueryInterface(IID_IMetabaseStoreHistory, &out), S_OK);
  return static_cast<IMetabaseStoreHistory*>(out);
}

// "rev:/path,/path+more" for each revision read after after, watching key.
std::string Changes(IMetabaseStoreHistory* history, std::u16string_view key,
                    std::uint64_t after, std::size_t max_paths = 100) {
  std::vector<StoreRevision> revisions;
  RevisionPosition reached;
  if (HRESULT s = history->ReadChanges(key, {after, 0}, max_paths, &revisions,
                                       &reached);
      s < 0) {
    return "error " + std::to_string(StatusCode(s));
  }
  std::string out;
  for (const StoreRevision& r : revisions) {
    if (!out.empty()) out += " ";
    out += std::to_string(r.revision) + ":";
    for (std::size_t i = 0; i < r.paths.size(); ++i) {
      out += (i ? "," : "") + std::string(r.paths[i].begin(), r.paths[i].end());
    }
    if (r.more) out += "+" + std::to_string(r.more);
  }
  return out + " @" + std::to_string(reached.revision);
}

TEST_P(StoreSemanticsTest, EachCommitThatChangedSomethingTakesARevision) {
  // The store, made by a write that changes nothing: on PostgreSQL a reader
  // refuses a database that has none.
  Arrange([](IMSAdminBase*, METADATA_HANDLE) {});
  IMetabaseStoreHistory* history = HistoryOf(base_);
  RevisionSpan span;
  ASSERT_EQ(history->GetRevisions(&span), S_OK);
  EXPECT_EQ(span.newest, 0u);
  EXPECT_EQ(span.oldest, 1u);

  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    EXPECT_EQ(w->AddKey(h, u"/A"), S_OK);
    EXPECT_EQ(w->AddKey(h, u"/C"), S_OK);
    EXPECT_EQ(Set(w, h, u"/C", 1, "c"), S_OK);
  });
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    EXPECT_EQ(Set(w, h, u"A", 1, "a"), S_OK);
    EXPECT_EQ(Set(w, h, u"/A/", 2, "a"), S_OK);
    EXPECT_EQ(w->AddKey(h, u"/A/B/D"), S_OK);
    EXPECT_EQ(w->DeleteKey(h, u"/C"), S_OK);
  });
  // Writes that change nothing, a failed one, and one rolled back.
  Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
    EXPECT_EQ(w->AddKey(h, u"/A"), Err(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(w->DeleteData(h, u"/A", 99), Err(ERROR_PATH_NOT_FOUND));
  });
  IMSAdminBase* dropped = Connect();
  METADATA_HANDLE h = OpenWrite(dropped);
  EXPECT_EQ(dropped->AddKey(h, u"/Dropped"), S_OK);
  dropped->Release();

  ASSERT_EQ(history->GetRevisions(&span), S_OK);
  EXPECT_EQ(span.newest, 2u);
  EXPECT_EQ(span.oldest, 1u);
  struct Case {
    std::u16string_view key;
    std::uint64_t after;
    std::size_t max_paths;
    std::string changes;
  };
  const Case cases[] = {
      {u"/", 0, 100, "1:/A,/C 2:/A,/C @2"},
      {u"", 1, 100, "2:/A,/C @2"},
      {u"/", 0, 1, "1:/A+1 2:/A+1 @2"},
      {u"/A", 0, 100, "1:/A 2:/A @2"},
      // /A/B and /A/B/D made in one go: the top-most made covers both.
      {u"/A/B", 0, 100, "1:/A/B 2:/A/B @2"},
      {u"/A/B/D/E", 0, 100, "1:/A/B/D/E 2:/A/B/D/E @2"},
      {u"/C/x", 0, 100, "1:/C/x 2:/C/x @2"},  // made, then deleted
      {u"/Dropped", 0, 100, " @2"},
      {u"/A", 2, 100, " @2"},
      {u"/A", 3, 100, "error 1168"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    EXPECT_EQ(Changes(history, c.key, c.after, c.max_paths), c.changes);
  }
  std::vector<StoreRevision> none;
  RevisionPosition reached;
  EXPECT_EQ(history->ReadChanges(u"/", {7, 0}, 100, &none, &reached),
            Err(ERROR_NOT_FOUND));
  EXPECT_EQ(TakeErrorDescription(),
            u"revision 7 is newer than the store's newest, 2");
  history->Release();
}

// Each revision has an identity of its own, given as it is read; a place
// in the history read with its identity is checked against the store's
// record of that revision, so that a number the store has given again is
// never taken for the revision it was.
TEST_P(StoreSemanticsTest, ARevisionIsToldFromAnotherGivenItsNumber) {
  Arrange([](IMSAdminBase*, METADATA_HANDLE) {});
  for (const char16_t* key : {u"/A", u"/B", u"/C"}) {
    Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
      EXPECT_EQ(w->AddKey(h, key), S_OK);
    });
  }
  IMetabaseStoreHistory* history = HistoryOf(base_);
  std::vector<StoreRevision> read;
  RevisionPosition reached;
  ASSERT_EQ(history->ReadChanges(u"/", {0, 0}, 100, &read, &reached), S_OK);
  ASSERT_EQ(read.size(), 3u);
  const std::uint64_t ids[] = {0, read[0].identity, read[1].identity,
                               read[2].identity};
  EXPECT_NE(ids[1], 0u);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[2], ids[3]);
  EXPECT_EQ(reached.revision, 3u);
  EXPECT_EQ(reached.identity, ids[3]);
  RevisionSpan span;
  ASSERT_EQ(history->GetRevisions(&span), S_OK);
  EXPECT_EQ(span.identity, ids[3]);

  // The place as read: what follows it, checked.
  ASSERT_EQ(history->ReadChanges(u"/", {1, ids[1]}, 100, &read, &reached),
            S_OK);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].revision, 2u);
  EXPECT_EQ(read[0].identity, ids[2]);
  EXPECT_EQ(read[0].paths, std::vector<std::u16string>{u"/B"});
  EXPECT_EQ(reached.revision, 3u);
  ASSERT_EQ(history->ReadChanges(u"/", reached, 100, &read, &reached), S_OK);
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(reached.revision, 3u);
  EXPECT_EQ(reached.identity, ids[3]);

  // Another identity under the number, at the newest revision and below
  // it, or a place above the store's newest that had one: the history was
  // rewritten since the place was read.
  const std::uint64_t other = ids[3] ^ 1;
  const std::u16string tail =
      u": the history was rewritten since it was read (a failover lost the "
      u"commits that had it, or the store was restored), and what changed "
      u"since cannot be told";
  const std::u16string other_text = U16(IdentityText(other));
  struct Case {
    RevisionPosition after;
    std::u16string why;
  };
  const Case cases[] = {
      {{3, other},
       u"revision 3 (identity " + other_text +
           u") is not in the store's history, which has identity " +
           U16(IdentityText(ids[3])) + u" for it" + tail},
      {{2, other},
       u"revision 2 (identity " + other_text +
           u") is not in the store's history, which has identity " +
           U16(IdentityText(ids[2])) + u" for it" + tail},
      {{9, other},
       u"revision 9 (identity " + other_text +
           u") is not in the store's history, which has revisions up to 3 "
           u"only" +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.revision);
    EXPECT_EQ(history->ReadChanges(u"/", c.after, 100, &read, &reached),
              Err(ERROR_REVISION_MISMATCH));
    EXPECT_EQ(TakeErrorDescription(), c.why);
    EXPECT_TRUE(read.empty());
  }
  history->Release();
}

TEST_P(StoreSemanticsTest, AFailedRecordOfTheRevisionFailsTheCommit) {
  // The store, made by a write that changes nothing: on PostgreSQL a reader
  // refuses a database that has none.
  Arrange([](IMSAdminBase*, METADATA_HANDLE) {});
  EngineFaults& faults = backend_->faults();
  METADATA_HANDLE h = OpenWrite(base_);
  EXPECT_EQ(base_->AddKey(h, u"/A"), S_OK);
  faults.FailNext(EngineOp::kRecordRevision, Err(ERROR_NOT_ENOUGH_MEMORY),
                  u"no room for the history");
  EXPECT_EQ(base_->CloseKey(h), Err(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(TakeErrorDescription(), u"no room for the history");
  IMSAdminBase* reader = Connect();
  EXPECT_EQ(Keys(reader, u"/"), u"");
  IMetabaseStoreHistory* history = HistoryOf(reader);
  EXPECT_EQ(Changes(history, u"/", 0), " @0");
  history->Release();
  reader->Release();
  // The connection writes on.
  h = OpenWrite(base_);
  EXPECT_EQ(base_->AddKey(h, u"/B"), S_OK);
  EXPECT_EQ(base_->CloseKey(h), S_OK);
  history = HistoryOf(base_);
  EXPECT_EQ(Changes(history, u"/", 0), "1:/B @1");
  history->Release();
}

// A wait for a commit ends when another connection commits. (The memory
// engine's waits end at once: nothing else in the process could commit.)
TEST_P(StoreSemanticsTest, AWaitForACommitEndsWithTheCommit) {
  if (std::string(GetParam().name) == "Memory") {
    GTEST_SKIP() << "one thread's engine";
  }
  // The store, made by a write that changes nothing: on PostgreSQL a reader
  // refuses a database that has none.
  Arrange([](IMSAdminBase*, METADATA_HANDLE) {});
  IMetabaseStoreHistory* history = HistoryOf(base_);
  // The first wait of a connection may end at once; so may one after a
  // read that saw nothing new.
  EXPECT_EQ(history->WaitForCommit(0), S_OK);
  EXPECT_EQ(Changes(history, u"/", 0), " @0");
  std::thread writer([&] {
    ASSERT_GE(CoInitialize(nullptr), 0);
    Arrange([&](IMSAdminBase* w, METADATA_HANDLE h) {
      EXPECT_EQ(w->AddKey(h, u"/New"), S_OK);
    });
    CoUninitialize();
  });
  // Until the commit is seen: a wait that ends early is allowed, one that
  // ends by its time is not. The wait is far longer than any test runs, so
  // only the commit can end it; one that missed the commit hangs the test
  // until the test run's own limit fails it.
  HRESULT waited = S_OK;
  std::string seen;
  while ((seen = Changes(history, u"/", 0)) == " @0") {
    waited = history->WaitForCommit(24 * 3600 * 1000);
    if (waited != S_OK) break;
  }
  writer.join();
  EXPECT_EQ(waited, S_OK);
  EXPECT_EQ(seen, "1:/New @1");
  history->Release();
}

// A write whose connection cannot be made is tried again for the store's
// write retry, on the next connection; a refusal of any other kind, or a
// store without the setting, fails at once.
TEST(StoreWriteRetryTest, AWriteThatCouldNotBeginIsTriedAgainWithinTheRetry) {
  ASSERT_GE(CoInitialize(nullptr), 0);
  TempDir dir;
  EngineFaults faults;
  const SessionWrapper wrap = [&](std::unique_ptr<StoreSession> session) {
    return WithFaults(std::move(session), &faults);
  };
  const HRESULT lost = Err(ERROR_UNEXP_NET_ERR);
  for (const std::uint32_t retry_ms : {0u, 600000u}) {
    SCOPED_TRACE(retry_ms);
    StoreSettings settings;
    settings.write_retry_ms = retry_ms;
    ScopedClassRegistration registration(
        CLSID_MSAdminBase,
        MetabaseStoreFactory(dir.File("m.db"), wrap, settings));
    void* out = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MSAdminBase, nullptr, kContext,
                               IID_IMSAdminBase, &out),
              S_OK);
    auto* base = static_cast<IMSAdminBase*>(out);
    const int before = faults.count(EngineOp::kBeginWrite);
    faults.Fail(EngineOp::kBeginWrite, before + 1, lost, u"no server (1)");
    faults.Fail(EngineOp::kBeginWrite, before + 2, lost, u"no server (2)");
    METADATA_HANDLE h = 0;
    if (retry_ms == 0) {
      EXPECT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 100, &h),
                lost);
      EXPECT_EQ(TakeErrorDescription(), u"no server (1)");
      EXPECT_EQ(faults.count(EngineOp::kBeginWrite), before + 1);
      // The next write connects afresh.
      faults.Fail(EngineOp::kBeginWrite, before + 2, S_OK, u"");
    }
    ASSERT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 100, &h), S_OK);
    EXPECT_EQ(faults.count(EngineOp::kBeginWrite),
              before + 3 - (retry_ms == 0));
    EXPECT_EQ(base->AddKey(h, u"/K" + DecimalText(retry_ms)), S_OK);
    EXPECT_EQ(base->CloseKey(h), S_OK);

    // A busy store is not a lost one: the wait for it was had already.
    faults.FailNext(EngineOp::kBeginWrite, Err(ERROR_PATH_BUSY), u"busy");
    const int busy_at = faults.count(EngineOp::kBeginWrite);
    EXPECT_EQ(base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 100, &h),
              Err(ERROR_PATH_BUSY));
    EXPECT_EQ(faults.count(EngineOp::kBeginWrite), busy_at + 1);
    EXPECT_EQ(TakeErrorDescription(), u"busy");
    base->Release();
  }
  CoUninitialize();
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreSemanticsTest,
    ::testing::Values(
        BackendParam{"Memory",
                     [] { return std::make_unique<MemoryBackend>(); }},
        BackendParam{"Sqlite",
                     [] { return std::make_unique<SqliteBackend>(); }},
        BackendParam{"Postgres", [] { return std::make_unique<PgBackend>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mb
