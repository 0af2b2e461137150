/*
 * Stands between a caller and an Admin Base object, logs the operations with their results and
 * returns injected failures in place of chosen ones. The interface methods pick what to log and
 * hand the real call to Run, which asks the CallLog for a failure, makes the call if there is
 * none, and appends the record. One CallLog serves all connections of a test, so its counts and
 * records cover them together. CheckStore and DeleteAllData use inner interfaces that
 * QueryInterface fetches on first request, so that request must come first. The last Release gives
 * back the inner references and logs itself.
 */
#include "store/testing/recording_admin_base.h"

#include <cstdio>

#include "platform/utf.h"
#include "store/store_history.h"
#include "store/store_keys.h"

namespace mb {

// There is no default case, so a compiler that checks switches over enums can point out an
// operation added without a name. The "?" is for a value outside the enum.
const char* AdminOpName(AdminOp op) {
  switch (op) {
    case AdminOp::kAddKey:
      return "AddKey";
    case AdminOp::kDeleteKey:
      return "DeleteKey";
    case AdminOp::kDeleteChildKeys:
      return "DeleteChildKeys";
    case AdminOp::kEnumKeys:
      return "EnumKeys";
    case AdminOp::kSetData:
      return "SetData";
    case AdminOp::kGetData:
      return "GetData";
    case AdminOp::kDeleteData:
      return "DeleteData";
    case AdminOp::kEnumData:
      return "EnumData";
    case AdminOp::kOpenKey:
      return "OpenKey";
    case AdminOp::kCloseKey:
      return "CloseKey";
    case AdminOp::kCheckStore:
      return "CheckStore";
    case AdminOp::kDeleteAllData:
      return "DeleteAllData";
    case AdminOp::kRelease:
      return "Release";
  }
  return "?";
}

// Counts the call even when it goes through. With FailCall(kSetData, 2, status) the first SetData
// reaches the object, the second returns status, and the third reaches the object again, as the
// entry is erased once used. ClearCalls does not reset these counts.
HRESULT CallLog::NextInjected(AdminOp op) {
  const int n = ++counts_[op];
  auto it = failures_.find({op, n});
  if (it == failures_.end()) return S_OK;
  const HRESULT status = it->second;
  failures_.erase(it);
  return status;
}

// Each line shows only the fields its operation uses: a successful SetData on handle 5, path /A
// and identifier 7 gives "SetData(5,/A,#7) = 0x00000000". The # sets an identifier apart from an
// index or an access.
std::vector<std::string> CallLog::CallLines() const {
  std::vector<std::string> lines;
  for (const AdminCall& call : calls_) {
    std::string line = AdminOpName(call.op);
    const std::string path = Utf16ToUtf8(call.path);
    const std::string h = std::to_string(call.handle);
    const std::string arg = std::to_string(call.arg);
    switch (call.op) {
      case AdminOp::kAddKey:
      case AdminOp::kDeleteKey:
      case AdminOp::kDeleteChildKeys:
      case AdminOp::kDeleteAllData:
        line += "(" + h + "," + path + ")";
        break;
      case AdminOp::kEnumKeys:
      case AdminOp::kEnumData:
      case AdminOp::kOpenKey:
        line += "(" + h + "," + path + "," + arg + ")";
        break;
      case AdminOp::kSetData:
      case AdminOp::kGetData:
      case AdminOp::kDeleteData:
        line += "(" + h + "," + path + ",#" + arg + ")";
        break;
      case AdminOp::kCloseKey:
        line += "(" + h + ")";
        break;
      case AdminOp::kCheckStore:
        line += "(" + arg + ")";
        break;
      case AdminOp::kRelease:
        line += "()";
        break;
    }
    // The ten characters and the terminating null fit in 16. The cast makes a negative HRESULT
    // print as its eight hex digits: -2147024637 becomes 0x80070103.
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X",
                  static_cast<std::uint32_t>(call.status));
    lines.push_back(line + " = " + status);
  }
  return lines;
}

RecordingAdminBase::RecordingAdminBase(IMSAdminBase* inner, CallLog* log)
    : inner_(inner), log_(log) {
  // Lowered again by the last Release, so open_connections() is back at 0 once every connection
  // has been let go.
  ++log_->open_connections_;
}

HRESULT RecordingAdminBase::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // IUnknown gets the same pointer as IMSAdminBase: the class has several bases at different
  // addresses, and COM tells objects apart by their IUnknown pointer.
  if (iid == IID_IMSAdminBase || iid == IID_IUnknown) {
    *out = static_cast<IMSAdminBase*>(this);
  } else if (iid == IID_IMetabaseStoreCheck) {
    // Fetched from inner once and kept, so repeated requests hold a single inner reference, which
    // the last Release gives back. When inner lacks the interface its failure is returned, *out
    // stays null and no reference is added.
    if (inner_check_ == nullptr) {
      void* check = nullptr;
      if (HRESULT s = inner_->QueryInterface(iid, &check); s < 0) return s;
      inner_check_ = static_cast<IMetabaseStoreCheck*>(check);
    }
    *out = static_cast<IMetabaseStoreCheck*>(this);
  } else if (iid == IID_IMetabaseStoreItems) {
    if (inner_items_ == nullptr) {
      void* items = nullptr;
      if (HRESULT s = inner_->QueryInterface(iid, &items); s < 0) return s;
      inner_items_ = static_cast<IMetabaseStoreItems*>(items);
    }
    *out = static_cast<IMetabaseStoreItems*>(this);
  } else if (iid == IID_IMetabaseStoreHistory ||
             iid == IID_IMetabaseStoreKeys) {
    // Not recorded: the inner object's own, holding a reference to it.
    return inner_->QueryInterface(iid, out);
  } else {
    return E_NOINTERFACE;
  }
  // Reached only by the branches that gave out this object; the history and keys branch has
  // returned already, with a reference to inner's own interface.
  AddRef();
  return S_OK;
}

// Only the release of the last reference is logged. It bypasses Run, so it cannot be made to fail
// and does not raise the count for kRelease.
std::uint32_t RecordingAdminBase::Release() {
  const std::uint32_t left = --refs_;
  if (left > 0) return left;
  // The object goes with its last reference: a write handle still open is
  // rolled back.
  if (inner_check_ != nullptr) inner_check_->Release();
  if (inner_items_ != nullptr) inner_items_->Release();
  inner_->Release();
  --log_->open_connections_;
  // Written before the delete, since log_ is a member of the object that goes away.
  log_->calls_.push_back({AdminOp::kRelease, 0, u"", 0, S_OK});
  delete this;
  return 0;
}

HRESULT RecordingAdminBase::AddKey(METADATA_HANDLE handle,
                                   std::u16string_view path) {
  return Run(AdminOp::kAddKey, handle, path, 0,
             [&] { return inner_->AddKey(handle, path); });
}

HRESULT RecordingAdminBase::DeleteKey(METADATA_HANDLE handle,
                                      std::u16string_view path) {
  return Run(AdminOp::kDeleteKey, handle, path, 0,
             [&] { return inner_->DeleteKey(handle, path); });
}

HRESULT RecordingAdminBase::DeleteChildKeys(METADATA_HANDLE handle,
                                            std::u16string_view path) {
  return Run(AdminOp::kDeleteChildKeys, handle, path, 0,
             [&] { return inner_->DeleteChildKeys(handle, path); });
}

// Each index is a call of its own: in a test's first enumeration, counting up from 0, nth = 3
// fails the call for index 2.
HRESULT RecordingAdminBase::EnumKeys(METADATA_HANDLE handle,
                                     std::u16string_view path, char16_t* name,
                                     std::uint32_t index) {
  return Run(AdminOp::kEnumKeys, handle, path, index,
             [&] { return inner_->EnumKeys(handle, path, name, index); });
}

// A null record is logged with identifier 0 and still passed on, so the inner object decides how
// to answer it.
HRESULT RecordingAdminBase::SetData(METADATA_HANDLE handle,
                                    std::u16string_view path,
                                    const METADATA_RECORD* record) {
  return Run(AdminOp::kSetData, handle, path, record ? record->identifier : 0,
             [&] { return inner_->SetData(handle, path, record); });
}

// The identifier is read before the call, so the log shows what was asked for even if the call
// writes to the record.
HRESULT RecordingAdminBase::GetData(METADATA_HANDLE handle,
                                    std::u16string_view path,
                                    METADATA_RECORD* record,
                                    std::uint32_t* requiredLen) {
  return Run(
      AdminOp::kGetData, handle, path, record ? record->identifier : 0,
      [&] { return inner_->GetData(handle, path, record, requiredLen); });
}

HRESULT RecordingAdminBase::DeleteData(METADATA_HANDLE handle,
                                       std::u16string_view path,
                                       std::uint32_t identifier) {
  return Run(AdminOp::kDeleteData, handle, path, identifier,
             [&] { return inner_->DeleteData(handle, path, identifier); });
}

HRESULT RecordingAdminBase::EnumData(METADATA_HANDLE handle,
                                     std::u16string_view path,
                                     METADATA_RECORD* record,
                                     std::uint32_t index,
                                     std::uint32_t* requiredLen) {
  return Run(AdminOp::kEnumData, handle, path, index, [&] {
    return inner_->EnumData(handle, path, record, index, requiredLen);
  });
}

// The log keeps the access, but neither the timeout nor the handle returned in *out. An injected
// failure leaves *out untouched.
HRESULT RecordingAdminBase::OpenKey(METADATA_HANDLE handle,
                                    std::u16string_view path,
                                    std::uint32_t access,
                                    std::uint32_t timeoutMs,
                                    METADATA_HANDLE* out) {
  return Run(AdminOp::kOpenKey, handle, path, access, [&] {
    return inner_->OpenKey(handle, path, access, timeoutMs, out);
  });
}

// After an injected failure the handle is still open in the inner object, because the call never
// got there.
HRESULT RecordingAdminBase::CloseKey(METADATA_HANDLE handle) {
  return Run(AdminOp::kCloseKey, handle, u"", 0,
             [&] { return inner_->CloseKey(handle); });
}

// max_problems is cut to 32 bits for the log only; the inner object gets the full value.
HRESULT RecordingAdminBase::CheckStore(std::size_t max_problems,
                                       StoreCheckReport* report) {
  // Only had through QueryInterface, which set inner_check_.
  return Run(AdminOp::kCheckStore, 0, u"",
             static_cast<std::uint32_t>(max_problems),
             [&] { return inner_check_->CheckStore(max_problems, report); });
}

// Counted under its own operation, so a failure set for DeleteData does not touch it.
HRESULT RecordingAdminBase::DeleteAllData(METADATA_HANDLE handle,
                                          std::u16string_view path) {
  // Only had through QueryInterface, which set inner_items_.
  return Run(AdminOp::kDeleteAllData, handle, path, 0,
             [&] { return inner_items_->DeleteAllData(handle, path); });
}

}  // namespace mb
