// An Admin Base interface around another that records every call and can
// be told to fail any call of any operation, for tests: the way a
// fault-injecting file system wraps the real one.
#ifndef MBPORT_STORE_TESTING_RECORDING_ADMIN_BASE_H_
#define MBPORT_STORE_TESTING_RECORDING_ADMIN_BASE_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "metabase/admin_base.h"
#include "store/store_check.h"
#include "store/store_items.h"

namespace mb {

enum class AdminOp {
  kAddKey,
  kDeleteKey,
  kDeleteChildKeys,
  kEnumKeys,
  kSetData,
  kGetData,
  kDeleteData,
  kEnumData,
  kOpenKey,
  kCloseKey,
  kCheckStore,     // IMetabaseStoreCheck's
  kDeleteAllData,  // IMetabaseStoreItems'
  kRelease,
};

const char* AdminOpName(AdminOp op);

struct AdminCall {
  AdminOp op;
  METADATA_HANDLE handle;
  std::u16string path;
  // The enumeration index for EnumKeys/EnumData, the identifier for
  // SetData/GetData/DeleteData, the access for OpenKey, the most problems
  // asked for for CheckStore; 0 otherwise.
  std::uint32_t arg;
  HRESULT status;
};

// The calls of every connection of one test, and the failures to inject.
class CallLog {
 public:
  // Makes the nth call (1-based) of op, counted over all connections, return
  // status without reaching the object. Several may be pending at once.
  void FailCall(AdminOp op, int nth, HRESULT status) {
    failures_[{op, nth}] = status;
  }
  const std::vector<AdminCall>& calls() const { return calls_; }
  // Forgets the calls made so far (a long run keeps memory bounded).
  void ClearCalls() { calls_.clear(); }
  // The calls as lines such as "EnumData(0,/A,1) = 0x80070103".
  std::vector<std::string> CallLines() const;
  // Connections made and not yet released.
  int open_connections() const { return open_connections_; }

 private:
  friend class RecordingAdminBase;
  // The injected status for this call of op, or S_OK.
  HRESULT NextInjected(AdminOp op);

  std::map<AdminOp, int> counts_;
  std::map<std::pair<AdminOp, int>, HRESULT> failures_;
  std::vector<AdminCall> calls_;
  int open_connections_ = 0;
};

// The interfaces of the object it wraps: IMSAdminBase, and the store check
// and the emptying of a key when inner has them.
class RecordingAdminBase : public IMSAdminBase,
                           public IMetabaseStoreCheck,
                           public IMetabaseStoreItems {
 public:
  // Takes over the reference to inner; log must outlive the object. Starts
  // with one reference.
  RecordingAdminBase(IMSAdminBase* inner, CallLog* log);

  // IID_IMetabaseStoreCheck and IID_IMetabaseStoreItems are had when inner
  // has them.
  HRESULT QueryInterface(const IID& iid, void** out) override;
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override;

  HRESULT AddKey(METADATA_HANDLE handle, std::u16string_view path) override;
  HRESULT DeleteKey(METADATA_HANDLE handle, std::u16string_view path) override;
  HRESULT DeleteChildKeys(METADATA_HANDLE handle,
                          std::u16string_view path) override;
  HRESULT EnumKeys(METADATA_HANDLE handle, std::u16string_view path,
                   char16_t* name, std::uint32_t index) override;
  HRESULT SetData(METADATA_HANDLE handle, std::u16string_view path,
                  const METADATA_RECORD* record) override;
  HRESULT GetData(METADATA_HANDLE handle, std::u16string_view path,
                  METADATA_RECORD* record, std::uint32_t* requiredLen) override;
  HRESULT DeleteData(METADATA_HANDLE handle, std::u16string_view path,
                     std::uint32_t identifier) override;
  HRESULT EnumData(METADATA_HANDLE handle, std::u16string_view path,
                   METADATA_RECORD* record, std::uint32_t index,
                   std::uint32_t* requiredLen) override;
  HRESULT OpenKey(METADATA_HANDLE handle, std::u16string_view path,
                  std::uint32_t access, std::uint32_t timeoutMs,
                  METADATA_HANDLE* out) override;
  HRESULT CloseKey(METADATA_HANDLE handle) override;

  [[nodiscard]] HRESULT CheckStore(std::size_t max_problems,
                                   StoreCheckReport* report) override;
  [[nodiscard]] HRESULT DeleteAllData(METADATA_HANDLE handle,
                                      std::u16string_view path) override;

 private:
  ~RecordingAdminBase() override = default;

  template <typename Call>
  HRESULT Run(AdminOp op, METADATA_HANDLE handle, std::u16string_view path,
              std::uint32_t arg, Call call) {
    HRESULT status = log_->NextInjected(op);
    if (status == S_OK) status = call();
    log_->calls_.push_back({op, handle, std::u16string(path), arg, status});
    return status;
  }

  IMSAdminBase* inner_;
  // inner's check interface, one reference, once asked for.
  IMetabaseStoreCheck* inner_check_ = nullptr;
  IMetabaseStoreItems* inner_items_ = nullptr;  // and its emptying of keys
  CallLog* log_;
  std::uint32_t refs_ = 1;
};

}  // namespace mb

#endif  // MBPORT_STORE_TESTING_RECORDING_ADMIN_BASE_H_
