// The tests' metabase: the store's own Admin Base Object over the in-memory
// engine (or, for tests that run on every engine, a SQLite file or a
// database of the test cluster), reached through CLSID_MSAdminBase as the
// product reaches the real store. Each connection is wrapped so that its calls
// are recorded and any of them can be made to fail; each engine session is
// wrapped so that any engine call can be made to fail too.
//
// While a TestMetabase lives it is registered for CLSID_MSAdminBase (over
// any registration before it, which comes back when it goes). Connections
// must be released before it goes away.
#ifndef MBPORT_STORE_TESTING_TEST_METABASE_H_
#define MBPORT_STORE_TESTING_TEST_METABASE_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/item.h"
#include "store/memory/memory_store.h"
#include "store/testing/faulty_session.h"
#include "store/testing/recording_admin_base.h"
#include "store/testing/test_keys.h"
#include "tests/pg_test_db.h"
#include "tests/temp_dir.h"

namespace mb {

enum class TestEngine { kMemory, kSqlite, kPostgres };
inline constexpr TestEngine kTestEngines[] = {
    TestEngine::kMemory, TestEngine::kSqlite, TestEngine::kPostgres};
const char* TestEngineName(TestEngine engine);
// How a test's name shows the engine it runs on (GoogleTest finds it).
inline void PrintTo(TestEngine engine, std::ostream* os) {
  *os << TestEngineName(engine);
}

class TestMetabase {
 public:
  explicit TestMetabase(TestEngine engine = TestEngine::kMemory);
  ~TestMetabase();
  TestMetabase(const TestMetabase&) = delete;
  TestMetabase& operator=(const TestMetabase&) = delete;

  // Empty when the engine can be used here; else why not (no PostgreSQL
  // server for the tests), and the test skips.
  const std::string& unavailable() const { return unavailable_; }
  // The SQLite file or the database URI; empty in memory.
  const std::string& location() const { return location_; }

  // Makes the nth call (1-based) of op, counted over all connections since
  // the metabase was made (direct access does not count), return status
  // without doing anything. Several failures may be pending at once.
  void FailCall(AdminOp op, int nth, HRESULT status) {
    log_.FailCall(op, nth, status);
  }
  // Makes the nth engine call of op fail with status, the engine giving
  // reason for it.
  void FailEngineCall(EngineOp op, int nth, HRESULT status,
                      std::u16string reason = u"") {
    faults_.Fail(op, nth, status, std::move(reason));
  }
  EngineFaults& engine_faults() { return faults_; }
  // The keys of secure items that every connection uses, in place of a key
  // file: none until the first secure write makes one.
  TestKeys& keys() { return *keys_; }
  // Makes CoCreateInstance fail with status while set (0 clears it).
  void FailCreation(HRESULT status) { creation_failure_ = status; }

  const std::vector<AdminCall>& calls() const { return log_.calls(); }
  void ClearCalls() { log_.ClearCalls(); }
  // The calls as lines such as "EnumData(0,/A,1) = 0x80070103".
  std::vector<std::string> CallLines() const { return log_.CallLines(); }
  // Connections created and not yet released.
  int open_connections() const { return log_.open_connections(); }

  // Direct access for arranging and checking trees, through a connection of
  // its own that is neither recorded nor made to fail. Paths are relative
  // to the master root; a failure aborts the test.
  void AddKeyDirect(std::u16string_view path);
  void SetDataDirect(std::u16string_view path, const Item& item);
  void DeleteKeyDirect(std::u16string_view path);
  // The committed tree as indented text: one line per key, one per item.
  std::string Dump() const;
  // An engine session on the store, below every Admin Base Object, for a
  // test that edits rows as damage or an earlier build would.
  [[nodiscard]] HRESULT OpenEngine(bool for_write,
                                   std::unique_ptr<StoreSession>* out);
  // Whether bytes stand anywhere the engine keeps the store: the memory
  // engine's rows, the SQLite file and its -wal, the database's rows.
  bool StoreHolds(std::string_view bytes) const;

 private:
  HRESULT Create(const IID& iid, void** out);
  // A new Admin Base Object on the store; faulty when its engine calls may
  // be made to fail.
  IMSAdminBase* NewObject(bool faulty);

  TestEngine engine_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::unique_ptr<TempDir> dir_;        // the SQLite file's folder
  std::unique_ptr<PgTestDatabase> pg_;  // the PostgreSQL database
  std::string location_;
  std::string unavailable_;
  CallLog log_;
  EngineFaults faults_;
  std::shared_ptr<TestKeys> keys_ = std::make_shared<TestKeys>();
  HRESULT creation_failure_ = S_OK;
  std::unique_ptr<ScopedClassRegistration> registration_;
};

}  // namespace mb

#endif  // MBPORT_STORE_TESTING_TEST_METABASE_H_
