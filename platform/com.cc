/*
 * Keeps one process-wide map from class id to factory behind a mutex, plus three per-thread
 * values: the initialisation count, an injected failure and the error text. Object creation checks
 * the calling thread's count first, then finds the factory in the shared map and runs it. A
 * registration therefore affects all threads, while initialisation must be done on each thread
 * that creates objects.
 */
#include "platform/com.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace mb {

const IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

thread_local int init_count = 0;
thread_local HRESULT next_init_failure = S_OK;
thread_local std::u16string error_description;

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const {
    if (a.data1 != b.data1) return a.data1 < b.data1;
    if (a.data2 != b.data2) return a.data2 < b.data2;
    if (a.data3 != b.data3) return a.data3 < b.data3;
    return std::memcmp(a.data4, b.data4, sizeof a.data4) < 0;
  }
};

struct Registry {
  std::mutex mutex;
  std::map<CLSID, ClassFactory, GuidLess> factories;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // Never destroyed: used at exit.
  return *registry;
}

}  // namespace

HRESULT CoInitialize(void* /*reserved*/) {
  // Only a negative status is injected. The exchange resets it, so a single call fails, and the
  // count stays as it was.
  if (next_init_failure < 0) {
    return std::exchange(next_init_failure, S_OK);
  }
  return init_count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // Stopping at zero keeps the CO_E_NOTINITIALIZED test valid, since that compares with exactly 0.
  if (init_count > 0) --init_count;
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer,
                         std::uint32_t context, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (init_count == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  // The factory is copied so that it runs after the mutex is released: one that registers or
  // creates classes itself would otherwise lock the mutex twice.
  ClassFactory factory;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.factories.find(clsid);
    if (it == registry.factories.end()) return REGDB_E_CLASSNOTREG;
    factory = it->second;
  }
  return factory(iid, out);
}

ClassFactory CoRegisterClass(const CLSID& clsid, ClassFactory factory) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  ClassFactory previous;
  auto it = registry.factories.find(clsid);
  if (it != registry.factories.end()) {
    previous = std::move(it->second);
    registry.factories.erase(it);
  }
  if (factory) registry.factories.emplace(clsid, std::move(factory));
  return previous;
}

ScopedClassRegistration::ScopedClassRegistration(const CLSID& clsid,
                                                 ClassFactory factory)
    : clsid_(clsid), previous_(CoRegisterClass(clsid, std::move(factory))) {}

// An empty previous_ removes the class. Overlapping registrations of one class must end in reverse
// order, or the older one displaces the newer factory.
ScopedClassRegistration::~ScopedClassRegistration() {
  (void)CoRegisterClass(clsid_, std::move(previous_));
}

void SetErrorDescription(std::u16string description) {
  error_description = std::move(description);
}

std::u16string TakeErrorDescription() {
  return std::exchange(error_description, std::u16string());
}

void ClearErrorDescription() {
  if (!error_description.empty()) error_description.clear();
}

namespace com_testing {
int InitializeCount() { return init_count; }
void FailNextInitialize(HRESULT status) { next_init_failure = status; }
}  // namespace com_testing

}  // namespace mb
