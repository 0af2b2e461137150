// The cost of one enumeration step, for keys with few and with many
// entries: with the store's cursors it must not grow with the entry count.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "metabase/admin_base.h"
#include "metabase/status.h"
#include "store/registration.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

// Times single EnumKeys or EnumData calls through IMSAdminBase against a store filled beforehand.
// The benchmark asks StoreWith for a database path, registers a class factory on it, creates the
// object and then steps an index through /W, wrapping at the end. Filling happens ahead of the
// timed loop, and its files are reused by later runs in the same process.
constexpr std::uint32_t kContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// A store with n subkeys and n items under /W, made once per n.
const std::string& StoreWith(int n) {
  static TempDir* dir = new TempDir;
  static std::map<int, std::string> stores;
  // Google Benchmark may call a benchmark function several times to settle its iteration count;
  // the lookup spares those calls another fill.
  auto it = stores.find(n);
  if (it != stores.end()) return it->second;
  const std::string path = dir->File("w" + std::to_string(n) + ".db");
  ScopedClassRegistration reg(CLSID_MSAdminBase, MetabaseStoreFactory(path));
  void* out = nullptr;
  (void)CoCreateInstance(CLSID_MSAdminBase, nullptr, kContext, IID_IMSAdminBase,
                         &out);
  auto* base = static_cast<IMSAdminBase*>(out);
  METADATA_HANDLE h;
  (void)base->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h);
  unsigned char value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < n; ++i) {
    const std::string name = "key" + std::to_string(i);
    (void)base->AddKey(h, u"/W/" + std::u16string(name.begin(), name.end()));
    // The identifier is i, so n calls leave n separate items rather than overwriting one.
    METADATA_RECORD r{static_cast<std::uint32_t>(i),
                      0,
                      0,
                      BINARY_METADATA,
                      sizeof value,
                      value,
                      0};
    (void)base->SetData(h, u"/W", &r);
  }
  (void)base->CloseKey(h);
  base->Release();
  return stores[n] = path;
}

template <bool kItems>
void BM_EnumerationStep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  (void)CoInitialize(nullptr);
  // StoreWith(n) is evaluated before reg is constructed, so the registration used for filling has
  // ended when this one begins.
  ScopedClassRegistration reg(CLSID_MSAdminBase,
                              MetabaseStoreFactory(StoreWith(n)));
  void* out = nullptr;
  (void)CoCreateInstance(CLSID_MSAdminBase, nullptr, kContext, IID_IMSAdminBase,
                         &out);
  auto* base = static_cast<IMSAdminBase*>(out);
  char16_t name[METADATA_MAX_NAME_LEN];
  unsigned char buffer[64];
  std::uint32_t index = 0;
  for (auto _ : state) {
    HRESULT s;
    if (kItems) {
      // Rebuilt each step because EnumData writes to the record, including its length field, which
      // must again state the buffer's full size.
      METADATA_RECORD r{0, 0, 0, 0, sizeof buffer, buffer, 0};
      s = base->EnumData(0, u"/W", &r, index, nullptr);
    } else {
      s = base->EnumKeys(0, u"/W", name, index);
    }
    // With 1000 entries, indexes 0 to 999 yield entries and 1000 reports the end, so one step in
    // 1001 is an end-of-list call.
    index = StatusCode(s) == ERROR_NO_MORE_ITEMS ? 0 : index + 1;
    benchmark::DoNotOptimize(s);
  }
  base->Release();
  CoUninitialize();
}

BENCHMARK_TEMPLATE(BM_EnumerationStep, false)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_EnumerationStep, true)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace mb

BENCHMARK_MAIN();
