/*
 * Builds the store on the engine a test picks, registers a factory for CLSID_MSAdminBase and hands
 * out Admin Base Objects over that store. A connection made through COM goes through Create, which
 * wraps an object subject to faults_ in a recorder writing to log_; the direct calls take a plain
 * object from NewObject, so they add nothing to the log and use up no pending failure. Both kinds
 * reach the store through OpenEngine and share keys_. WriteOrDie takes over the reference to the
 * object it is given, while Dump releases its own.
 */
#include "store/testing/test_metabase.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/admin_base_object.h"
#include "store/pg/pg_session.h"
#include "store/sqlite/sqlite_session.h"

namespace mb {
namespace {

// Runs change through one write handle of base, committed, and releases
// base; aborts on any failure, which arranging a test never expects.
void WriteOrDie(IMSAdminBase* base,
                const std::function<HRESULT(METADATA_HANDLE)>& change) {
  METADATA_HANDLE h = 0;
  if (base->OpenKey(METADATA_MASTER_ROOT_HANDLE, u"", METADATA_PERMISSION_WRITE,
                    1000, &h) < 0 ||
      change(h) < 0 || base->CloseKey(h) < 0) {
    std::fprintf(stderr, "TestMetabase: a direct write failed\n");
    std::abort();
  }
  base->Release();
}

// buffer grows to the largest value met.
void DumpKey(IMSAdminBase* base, const std::u16string& path,
             const std::u16string& name, int depth,
             std::vector<unsigned char>* buffer, std::string* out) {
  // The root is shown as "/", each level below it is two spaces deeper, and an item stands two
  // deeper than its key: key A at depth 1 prints as "  A", its item 7 as "    #7 ...".
  const std::string indent(2 * depth, ' ');
  out->append(indent + (depth == 0 ? "/" : Utf16ToUtf8(name)) + "\n");
  for (std::uint32_t i = 0;; ++i) {
    METADATA_RECORD r{
        0, 0, 0, 0, static_cast<std::uint32_t>(buffer->size()), buffer->data(),
        0};
    std::uint32_t required = 0;
    const HRESULT s =
        base->EnumData(METADATA_MASTER_ROOT_HANDLE, path, &r, i, &required);
    if (StatusCode(s) == ERROR_INSUFFICIENT_BUFFER) {
      buffer->resize(required);
      // The same index is asked again with the larger buffer. At i = 0 the unsigned counter wraps
      // to its largest value and the loop's ++i brings it back to 0.
      --i;
      continue;
    }
    if (s != S_OK) break;
    char line[128];
    std::snprintf(line, sizeof line, "  #%u attr=%u user=%u type=%u tag=%u ",
                  r.identifier, r.attributes, r.userType, r.dataType,
                  r.dataTag);
    out->append(indent + line);
    for (std::uint32_t b = 0; b < r.dataLen; ++b) {
      std::snprintf(line, sizeof line, "%02x", (*buffer)[b]);
      out->append(line);
    }
    out->append("\n");
  }
  char16_t child[METADATA_MAX_NAME_LEN];
  for (std::uint32_t i = 0;
       base->EnumKeys(METADATA_MASTER_ROOT_HANDLE, path, child, i) == S_OK;
       ++i) {
    const std::u16string child_name = child;
    DumpKey(base, path + u"/" + child_name, child_name, depth + 1, buffer, out);
  }
}

}  // namespace

const char* TestEngineName(TestEngine engine) {
  switch (engine) {
    case TestEngine::kMemory:
      return "memory";
    case TestEngine::kSqlite:
      return "SQLite";
    case TestEngine::kPostgres:
      return "PostgreSQL";
  }
  return "?";
}

TestMetabase::TestMetabase(TestEngine engine) : engine_(engine) {
  if (engine == TestEngine::kSqlite) {
    dir_ = std::make_unique<TempDir>();
    location_ = dir_->File("store.db");
  } else if (engine == TestEngine::kPostgres) {
    pg_ = std::make_unique<PgTestDatabase>();
    location_ = pg_->uri();
    unavailable_ = pg_->why_not();
  }
  // Registered last, once location_ is set, since the factory may be called from here on.
  // registration_ is also the last member, so it is destroyed first, before the log, faults and
  // store that the factory uses.
  registration_ = std::make_unique<ScopedClassRegistration>(
      CLSID_MSAdminBase,
      [this](const IID& iid, void** out) { return Create(iid, out); });
}

TestMetabase::~TestMetabase() = default;

HRESULT TestMetabase::OpenEngine(bool for_write,
                                 std::unique_ptr<StoreSession>* out) {
  switch (engine_) {
    case TestEngine::kMemory:
      *out = OpenMemorySession(store_);
      return S_OK;
    case TestEngine::kSqlite:
      return OpenSqliteSession(location_, for_write, out);
    case TestEngine::kPostgres:
      return OpenPgSession(location_, for_write, out);
  }
  return E_FAIL;
}

bool TestMetabase::StoreHolds(std::string_view bytes) const {
  switch (engine_) {
    case TestEngine::kMemory: {
      const std::shared_ptr<const MemoryTables> t = store_->committed();
      for (const auto& [id, key] : t->keys) {
        if (key.data.find(bytes) != std::string::npos) return true;
      }
      for (const auto& [id, large] : t->large_values) {
        if (large.value.find(bytes) != std::string::npos) return true;
      }
      return false;
    }
    case TestEngine::kSqlite:
      for (const char* suffix : {"", "-wal"}) {
        // A commit may still stand only in the write-ahead log, not yet copied into the main file,
        // so both are searched; the log need not exist.
        const std::string file = location_ + suffix;
        if (FileExists(file) &&
            ReadFileOrDie(file).find(bytes) != std::string::npos) {
          return true;
        }
      }
      return false;
    case TestEngine::kPostgres: {
      // Every row of every table of the store, as the server shows it
      // (bytea as hex).
      std::string hex;
      // The bytes 0x01 0xff become "01ff". Going through unsigned char keeps 0xff from being
      // widened to ffffffff where char is signed.
      for (unsigned char c : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
      }
      std::string tables;
      if (std::string r =
              pg_->Value("SELECT string_agg(tablename, ',') FROM pg_tables "
                         "WHERE schemaname = current_schema() AND tablename "
                         "LIKE 'mbport%'",
                         &tables);
          !r.empty()) {
        std::fprintf(stderr, "TestMetabase: %s\n", r.c_str());
        std::abort();
      }
      // With "a,b" the names are cut at 0 to 1 and at 2 to 3; at then becomes 4, past the size of
      // 3, and the loop ends.
      for (std::size_t at = 0; at < tables.size();) {
        std::size_t end = tables.find(',', at);
        if (end == std::string::npos) end = tables.size();
        std::string found;
        if (std::string r = pg_->Value(
                "SELECT count(*) FROM " + tables.substr(at, end - at) +
                    " t WHERE t::text LIKE '%" + hex + "%'",
                &found);
            !r.empty()) {
          std::fprintf(stderr, "TestMetabase: %s\n", r.c_str());
          std::abort();
        }
        if (found != "0") return true;
        at = end + 1;
      }
      return false;
    }
  }
  return false;
}

IMSAdminBase* TestMetabase::NewObject(bool faulty) {
  return new AdminBaseObject(
      [this, faulty](bool for_write, std::unique_ptr<StoreSession>* session) {
        HRESULT s = OpenEngine(for_write, session);
        // Only an opened session is wrapped; on failure the engine's own status goes back
        // unchanged.
        if (s >= 0 && faulty) {
          *session = WithFaults(std::move(*session), &faults_);
        }
        return s;
      },
      StoreSettings{}, keys_);
}

HRESULT TestMetabase::Create(const IID& iid, void** out) {
  // Checked before the interface identifier, so a set failure wins whatever interface is asked
  // for.
  if (creation_failure_ < 0) return creation_failure_;
  if (!(iid == IID_IMSAdminBase)) return E_NOINTERFACE;
  *out = static_cast<IMSAdminBase*>(
      new RecordingAdminBase(NewObject(/*faulty=*/true), &log_));
  return S_OK;
}

void TestMetabase::AddKeyDirect(std::u16string_view path) {
  IMSAdminBase* base = NewObject(false);
  WriteOrDie(base, [&](METADATA_HANDLE h) {
    const HRESULT s = base->AddKey(h, path);
    // A key already there is turned into S_OK, as WriteOrDie aborts on any negative status.
    return KeyIsThere(s) ? S_OK : s;
  });
}

void TestMetabase::SetDataDirect(std::u16string_view path, const Item& item) {
  IMSAdminBase* base = NewObject(false);
  WriteOrDie(base, [&](METADATA_HANDLE h) {
    const HRESULT s = base->AddKey(h, path);
    if (!KeyIsThere(s)) return s;
    const METADATA_RECORD record = item.Record();
    return base->SetData(h, path, &record);
  });
}

void TestMetabase::DeleteKeyDirect(std::u16string_view path) {
  IMSAdminBase* base = NewObject(false);
  WriteOrDie(base, [&](METADATA_HANDLE h) { return base->DeleteKey(h, path); });
}

std::string TestMetabase::Dump() const {
  // The object has neither faults nor recorder, so a dump in mid-test leaves the recorded calls
  // and the failure counts as they were. The const_cast is needed because NewObject is not const.
  IMSAdminBase* base =
      const_cast<TestMetabase*>(this)->NewObject(/*faulty=*/false);
  std::string out;
  std::vector<unsigned char> buffer(4096);
  DumpKey(base, u"", u"", 0, &buffer, &out);
  base->Release();
  return out;
}

}  // namespace mb
