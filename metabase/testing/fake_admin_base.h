// An in-memory metabase for tests, with the store's semantics for paths,
// names, enumeration order, statuses, write handles and snapshots.
//
// A FakeMetabase is the shared state (the tree, the call log, the injected
// failures); while it lives it is registered for CLSID_MSAdminBase, and each
// CoCreateInstance yields a new connection to it, as the real store does.
// Connections must be released before the FakeMetabase goes away.
#ifndef MBPORT_METABASE_TESTING_FAKE_ADMIN_BASE_H_
#define MBPORT_METABASE_TESTING_FAKE_ADMIN_BASE_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metabase/admin_base.h"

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
  kRelease,
};

const char* AdminOpName(AdminOp op);

struct AdminCall {
  AdminOp op;
  METADATA_HANDLE handle;
  std::u16string path;
  // The enumeration index for EnumKeys/EnumData, the identifier for
  // SetData/GetData/DeleteData, the access for OpenKey; 0 otherwise.
  std::uint32_t arg;
  HRESULT status;
};

class FakeMetabase {
 public:
  struct Item {
    std::uint32_t identifier = 0;
    std::uint32_t attributes = 0;
    std::uint32_t userType = 0;
    std::uint32_t dataType = 0;
    std::uint32_t dataTag = 0;
    std::string value;
  };
  struct Key {
    std::u16string name;
    std::vector<Item> items;                     // creation order
    std::vector<std::unique_ptr<Key>> children;  // creation order
  };

  FakeMetabase();
  ~FakeMetabase();
  FakeMetabase(const FakeMetabase&) = delete;
  FakeMetabase& operator=(const FakeMetabase&) = delete;

  // Makes the nth call (1-based) of op, counted over all connections since
  // the fake was made (direct access does not count), return status
  // without doing anything. Several failures may be pending at once.
  void FailCall(AdminOp op, int nth, HRESULT status);
  // Makes CoCreateInstance fail with status while set (0 clears it).
  void FailCreation(HRESULT status) { creation_failure_ = status; }

  const std::vector<AdminCall>& calls() const { return calls_; }
  // The calls as lines such as "EnumData(0,/A,1) = 0x80070103".
  std::vector<std::string> CallLines() const;
  // Connections created and not yet released.
  int open_connections() const { return open_connections_; }

  // Direct access for arranging and checking trees, bypassing the log and
  // the write lock. Paths are relative to the master root.
  void AddKeyDirect(std::u16string_view path);
  void SetDataDirect(std::u16string_view path, const Item& item);
  // The committed tree as indented text: one line per key, one per item.
  std::string Dump() const;

 private:
  class Connection;
  friend class Connection;

  HRESULT Create(const IID& iid, void** out);
  // Returns the injected status for this call of op, or S_OK.
  HRESULT NextInjected(AdminOp op);
  void Record(AdminOp op, METADATA_HANDLE handle, std::u16string_view path,
              std::uint32_t arg, HRESULT status);

  std::shared_ptr<const Key> committed_;
  Connection* writer_ = nullptr;  // holder of the write lock, if any
  std::map<AdminOp, int> call_counts_;
  std::map<std::pair<AdminOp, int>, HRESULT> failures_;
  std::vector<AdminCall> calls_;
  HRESULT creation_failure_ = S_OK;
  int open_connections_ = 0;
  std::unique_ptr<ScopedClassRegistration> registration_;
};

}  // namespace mb

#endif  // MBPORT_METABASE_TESTING_FAKE_ADMIN_BASE_H_
