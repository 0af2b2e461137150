/*
 * Keeps a metabase in memory for tests and serves it through the Admin Base interface. Key and
 * data operations pass through Run, which first looks for an injected failure, then runs the
 * operation, then logs it. The committed tree is shared and never edited in place: reads outside a
 * write handle see the snapshot their connection took at its first such read, while a write handle
 * edits a deep copy that CloseKey puts in the committed tree's place. Handles store names, not
 * pointers, so keys are looked up anew on each call.
 */
#include "metabase/testing/fake_admin_base.h"

#include <cstdio>
#include <cstring>

#include "metabase/key_path.h"
#include "metabase/status.h"
#include "platform/utf.h"

namespace mb {
namespace {

using Key = FakeMetabase::Key;
using Item = FakeMetabase::Item;

std::unique_ptr<Key> DeepCopy(const Key& key) {
  auto copy = std::make_unique<Key>();
  copy->name = key.name;
  copy->items = key.items;
  for (const auto& child : key.children) {
    copy->children.push_back(DeepCopy(*child));
  }
  return copy;
}

// Names match by exact code units, case included. The const parent still yields a child that can
// be changed, so one lookup serves both the shared and the working tree.
Key* FindChild(const Key& key, std::u16string_view name) {
  for (const auto& child : key.children) {
    if (child->name == name) return child.get();
  }
  return nullptr;
}

// Appends without looking for a key of that name, so callers try FindChild first. The order of
// children is the order EnumKeys gives.
Key* AddChild(Key* key, std::u16string_view name) {
  key->children.push_back(std::make_unique<Key>());
  key->children.back()->name = std::u16string(name);
  return key->children.back().get();
}

Item* FindItem(Key* key, std::uint32_t identifier) {
  for (Item& item : key->items) {
    if (item.identifier == identifier) return &item;
  }
  return nullptr;
}

// Copies item into the caller's record, or reports the size it needs.
HRESULT FillRecord(const Item& item, METADATA_RECORD* record,
                   std::uint32_t* requiredLen) {
  if (record->dataLen < item.value.size() ||
      (record->data == nullptr && !item.value.empty())) {
    if (requiredLen != nullptr) {
      *requiredLen = static_cast<std::uint32_t>(item.value.size());
    }
    return StatusFromError(ERROR_INSUFFICIENT_BUFFER);
  }
  record->identifier = item.identifier;
  record->attributes = item.attributes;
  record->userType = item.userType;
  record->dataType = item.dataType;
  record->dataTag = item.dataTag;
  // On the way in this was the buffer's size; a caller reading in a loop has to set it again.
  record->dataLen = static_cast<std::uint32_t>(item.value.size());
  if (!item.value.empty()) {
    std::memcpy(record->data, item.value.data(), item.value.size());
  }
  return S_OK;
}

// Writes a key, its items, then its subkeys, two spaces deeper per level. An item 7 of type 2 with
// value ab and zeros elsewhere prints in the root as #7 attr=0 user=0 type=2 tag=0 6162.
void DumpKey(const Key& key, int depth, std::string* out) {
  const std::string indent(2 * depth, ' ');
  out->append(indent + (depth == 0 ? "/" : Utf16ToUtf8(key.name)) + "\n");
  for (const Item& item : key.items) {
    // The item line needs at most 77 characters: 27 fixed ones and five numbers of up to 10
    // digits.
    char line[128];
    std::snprintf(line, sizeof line, "  #%u attr=%u user=%u type=%u tag=%u ",
                  item.identifier, item.attributes, item.userType,
                  item.dataType, item.dataTag);
    out->append(indent + line);
    // Read as unsigned, or a byte such as 0xff could sign-extend and print as ffffffff.
    for (unsigned char c : item.value) {
      std::snprintf(line, sizeof line, "%02x", c);
      out->append(line);
    }
    out->append("\n");
  }
  for (const auto& child : key.children) DumpKey(*child, depth + 1, out);
}

}  // namespace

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
    case AdminOp::kRelease:
      return "Release";
  }
  return "?";
}

// One client of the fake, with its own handles, snapshot and working tree. It starts with one
// reference and deletes itself at the last Release, so it has to be made with new, and the fake
// must outlive it.
class FakeMetabase::Connection : public IMSAdminBase {
 public:
  explicit Connection(FakeMetabase* fake) : fake_(fake) {
    ++fake_->open_connections_;
  }

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!(iid == IID_IMSAdminBase) && !(iid == IID_IUnknown)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IMSAdminBase*>(this);
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left > 0) return left;
    // True while this connection has a write handle open. The next writer is let in, and the
    // working tree dies with the object without being committed.
    if (fake_->writer_ == this) fake_->writer_ = nullptr;  // roll back
    --fake_->open_connections_;
    fake_->Record(AdminOp::kRelease, 0, u"", 0, S_OK);
    delete this;
    return 0;
  }

  HRESULT AddKey(METADATA_HANDLE handle, std::u16string_view path) override {
    return Run(AdminOp::kAddKey, handle, path, 0, [&]() -> HRESULT {
      Resolved at;
      if (HRESULT s = Resolve(handle, path, /*write=*/true, &at); s < 0) {
        return s;
      }
      // The handle's own depth counts: a handle 100 names deep and a path of 29 give 129, over the
      // limit of 128. Checked before the loop, so a refused call creates nothing.
      if (at.depth() > kMaxKeyDepth) {
        return StatusFromError(ERROR_INVALID_PARAMETER);
      }
      Key* key = at.base;
      bool created = false;
      for (std::u16string_view name : at.names) {
        Key* child = FindChild(*key, name);
        if (child == nullptr) {
          child = AddChild(key, name);
          created = true;
        }
        key = child;
      }
      // One new key is enough for success: A/B with only A present returns S_OK. An empty path
      // creates nothing and so returns 183.
      return created ? S_OK : StatusFromError(ERROR_ALREADY_EXISTS);
    });
  }

  HRESULT DeleteChildKeys(METADATA_HANDLE handle,
                          std::u16string_view path) override {
    return Run(AdminOp::kDeleteChildKeys, handle, path, 0, [&]() -> HRESULT {
      Key* key = nullptr;
      if (HRESULT s = Find(handle, path, &key, /*for_write=*/true); s < 0) {
        return s;
      }
      key->children.clear();
      return S_OK;
    });
  }

  HRESULT DeleteKey(METADATA_HANDLE handle, std::u16string_view path) override {
    return Run(AdminOp::kDeleteKey, handle, path, 0, [&]() -> HRESULT {
      Resolved at;
      if (HRESULT s = Resolve(handle, path, /*write=*/true, &at); s < 0) {
        return s;
      }
      if (at.names.empty()) return StatusFromError(ERROR_INVALID_PARAMETER);
      Key* parent = at.base;
      // Stops one name short, at the parent: for A/B/C it goes through A and B, for a single name
      // it does not run.
      for (size_t i = 0; i + 1 < at.names.size() && parent; ++i) {
        parent = FindChild(*parent, at.names[i]);
      }
      if (parent == nullptr) return StatusFromError(ERROR_PATH_NOT_FOUND);
      auto& siblings = parent->children;
      for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if ((*it)->name == at.names.back()) {
          siblings.erase(it);
          return S_OK;
        }
      }
      return StatusFromError(ERROR_PATH_NOT_FOUND);
    });
  }

  HRESULT EnumKeys(METADATA_HANDLE handle, std::u16string_view path,
                   char16_t* name, std::uint32_t index) override {
    return Run(AdminOp::kEnumKeys, handle, path, index, [&]() -> HRESULT {
      if (name == nullptr) return StatusFromError(ERROR_INVALID_PARAMETER);
      Key* key = nullptr;
      if (HRESULT s = Find(handle, path, &key); s < 0) return s;
      if (index >= key->children.size()) {
        return StatusFromError(ERROR_NO_MORE_ITEMS);
      }
      const std::u16string& found = key->children[index]->name;
      // Fits the 256-unit buffer: names enter the tree through SplitKeyPath, which refuses more
      // than 255 units, and the 0 takes the last place.
      std::memcpy(name, found.data(), found.size() * sizeof(char16_t));
      name[found.size()] = 0;
      return S_OK;
    });
  }

  HRESULT SetData(METADATA_HANDLE handle, std::u16string_view path,
                  const METADATA_RECORD* record) override {
    const std::uint32_t id = record ? record->identifier : 0;
    return Run(AdminOp::kSetData, handle, path, id, [&]() -> HRESULT {
      if (record == nullptr || record->dataLen > kMaxDataLen ||
          (record->data == nullptr && record->dataLen > 0)) {
        return StatusFromError(ERROR_INVALID_PARAMETER);
      }
      Key* key = nullptr;
      if (HRESULT s = Find(handle, path, &key, /*for_write=*/true); s < 0) {
        return s;
      }
      Item item;
      item.identifier = record->identifier;
      item.attributes = record->attributes;
      item.userType = record->userType;
      item.dataType = record->dataType;
      item.dataTag = record->dataTag;
      item.value.assign(reinterpret_cast<const char*>(record->data),
                        record->dataLen);
      Item* existing = FindItem(key, record->identifier);
      if (existing == nullptr) {
        key->items.push_back(std::move(item));
        return S_OK;
      }
      // Replacing attributes 4 with 0 is refused and the old item stays; going from 0 to 4 is
      // allowed.
      if ((existing->attributes & METADATA_SECURE) &&
          !(record->attributes & METADATA_SECURE)) {
        return MD_ERROR_CANNOT_REMOVE_SECURE_ATTRIBUTE;
      }
      *existing = std::move(item);
      return S_OK;
    });
  }

  HRESULT GetData(METADATA_HANDLE handle, std::u16string_view path,
                  METADATA_RECORD* record,
                  std::uint32_t* requiredLen) override {
    const std::uint32_t id = record ? record->identifier : 0;
    return Run(AdminOp::kGetData, handle, path, id, [&]() -> HRESULT {
      if (record == nullptr) return StatusFromError(ERROR_INVALID_PARAMETER);
      Key* key = nullptr;
      if (HRESULT s = Find(handle, path, &key); s < 0) return s;
      const Item* item = FindItem(key, record->identifier);
      if (item == nullptr) return StatusFromError(ERROR_PATH_NOT_FOUND);
      return FillRecord(*item, record, requiredLen);
    });
  }

  HRESULT DeleteData(METADATA_HANDLE handle, std::u16string_view path,
                     std::uint32_t identifier) override {
    return Run(
        AdminOp::kDeleteData, handle, path, identifier, [&]() -> HRESULT {
          Key* key = nullptr;
          if (HRESULT s = Find(handle, path, &key, /*for_write=*/true); s < 0) {
            return s;
          }
          for (auto it = key->items.begin(); it != key->items.end(); ++it) {
            if (it->identifier == identifier) {
              // Later items move down by one index, so a caller that deletes while walking with
              // EnumData must ask for the same index again.
              key->items.erase(it);
              return S_OK;
            }
          }
          return StatusFromError(ERROR_PATH_NOT_FOUND);
        });
  }

  HRESULT EnumData(METADATA_HANDLE handle, std::u16string_view path,
                   METADATA_RECORD* record, std::uint32_t index,
                   std::uint32_t* requiredLen) override {
    return Run(AdminOp::kEnumData, handle, path, index, [&]() -> HRESULT {
      if (record == nullptr) return StatusFromError(ERROR_INVALID_PARAMETER);
      Key* key = nullptr;
      if (HRESULT s = Find(handle, path, &key); s < 0) return s;
      if (index >= key->items.size()) {
        return StatusFromError(ERROR_NO_MORE_ITEMS);
      }
      return FillRecord(key->items[index], record, requiredLen);
    });
  }

  // The timeout is ignored: a second writer gets 148 at once, even on the connection that already
  // has the write handle.
  HRESULT OpenKey(METADATA_HANDLE handle, std::u16string_view path,
                  std::uint32_t access, std::uint32_t /*timeoutMs*/,
                  METADATA_HANDLE* out) override {
    return Run(AdminOp::kOpenKey, handle, path, access, [&]() -> HRESULT {
      const bool write = access & METADATA_PERMISSION_WRITE;
      if (out == nullptr || (access & ~3u) != 0 || access == 0) {
        return StatusFromError(ERROR_INVALID_PARAMETER);
      }
      if (write && fake_->writer_ != nullptr) {
        return StatusFromError(ERROR_PATH_BUSY);
      }
      // Copied before the path is resolved, since a writer looks the path up in the latest
      // committed tree and not in this connection's older snapshot.
      if (write) {
        working_ = DeepCopy(*fake_->committed_);
        fake_->writer_ = this;
      }
      Resolved at;
      HRESULT s = Resolve(handle, path, false, &at, /*working_root=*/write);
      Key* key = s < 0 ? nullptr : at.Walk();
      if (key == nullptr) {
        // Gives the write lock back, or the next OpenKey for writing would find it busy although
        // no handle exists.
        if (write) {
          working_.reset();
          fake_->writer_ = nullptr;
        }
        return s < 0 ? s : StatusFromError(ERROR_PATH_NOT_FOUND);
      }
      OpenHandle opened;
      opened.names = at.base_names;
      // These names are views into the caller's path, so the handle needs its own copies.
      for (auto name : at.names) opened.names.emplace_back(name);
      opened.write = write;
      *out = next_handle_++;
      handles_[*out] = std::move(opened);
      return S_OK;
    });
  }

  HRESULT CloseKey(METADATA_HANDLE handle) override {
    return Run(AdminOp::kCloseKey, handle, u"", 0, [&]() -> HRESULT {
      auto it = handles_.find(handle);
      if (it == handles_.end()) return StatusFromError(ERROR_INVALID_HANDLE);
      if (it->second.write) {
        // Hands the whole tree over without a copy. Connections with a snapshot keep the older
        // tree alive through their shared pointer.
        fake_->committed_ = std::shared_ptr<const Key>(std::move(working_));
        fake_->writer_ = nullptr;
      }
      handles_.erase(it);
      return S_OK;
    });
  }

 private:
  // Holds names because keys can be deleted and trees replaced while the handle is open; a handle
  // whose key is gone then gets 3.
  struct OpenHandle {
    std::vector<std::u16string> names;  // from the master root
    bool write = false;
  };
  // A path resolved against a handle: the handle's key and the names below.
  struct Resolved {
    Key* base = nullptr;
    std::vector<std::u16string> base_names;
    std::vector<std::u16string_view> names;
    size_t depth() const { return base_names.size() + names.size(); }
    Key* Walk() const {
      Key* key = base;
      for (auto name : names) {
        if (key == nullptr) break;
        key = FindChild(*key, name);
      }
      return key;
    }
  };

  // An injected status replaces the body, so the operation has no effect: a CloseKey failed this
  // way keeps its handle open and, for a write handle, the lock held. The log gets the final
  // status either way.
  template <typename Body>
  HRESULT Run(AdminOp op, METADATA_HANDLE handle, std::u16string_view path,
              std::uint32_t arg, Body body) {
    HRESULT status = fake_->NextInjected(op);
    if (status == S_OK) status = body();
    fake_->Record(op, handle, path, arg, status);
    return status;
  }

  static Key* Descend(Key* key, const std::vector<std::u16string>& names) {
    for (const auto& name : names) {
      if (key == nullptr) break;
      key = FindChild(*key, name);
    }
    return key;
  }

  // The tree that reads through a read handle see: the connection's
  // snapshot, taken at its first such read.
  const Key* Snapshot() {
    // Never renewed: commits made after the first read, this connection's own included, stay
    // hidden from its read handles.
    if (!snapshot_) snapshot_ = fake_->committed_;
    return snapshot_.get();
  }

  // Resolves path against handle. working_root makes a master-root path
  // resolve in the tree of this connection's write handle.
  HRESULT Resolve(METADATA_HANDLE handle, std::u16string_view path,
                  bool for_write, Resolved* at, bool working_root = false) {
    // The order of the checks decides the status when several things are wrong: handle (6), access
    // (5), path (123), then the handle's key (3).
    bool write = false;
    if (handle != METADATA_MASTER_ROOT_HANDLE) {
      auto it = handles_.find(handle);
      if (it == handles_.end()) return StatusFromError(ERROR_INVALID_HANDLE);
      at->base_names = it->second.names;
      write = it->second.write;
    }
    // Handle 0 leaves write false, so a change needs a handle opened for writing.
    if (for_write && !write) return StatusFromError(ERROR_ACCESS_DENIED);
    if (std::uint16_t code = SplitKeyPath(path, &at->names); code != 0) {
      return StatusFromError(code);
    }
    // The cast only fits the shared pointer type: callers that change keys pass for_write and,
    // having got past the access check, receive the working tree.
    Key* root =
        write || working_root ? working_.get() : const_cast<Key*>(Snapshot());
    at->base = Descend(root, at->base_names);
    if (at->base == nullptr) return StatusFromError(ERROR_PATH_NOT_FOUND);
    return S_OK;
  }

  // The existing key at path; 3 when it is not there.
  HRESULT Find(METADATA_HANDLE handle, std::u16string_view path, Key** key,
               bool for_write = false) {
    Resolved at;
    if (HRESULT s = Resolve(handle, path, for_write, &at); s < 0) return s;
    *key = at.Walk();
    return *key ? S_OK : StatusFromError(ERROR_PATH_NOT_FOUND);
  }

  FakeMetabase* fake_;
  std::uint32_t refs_ = 1;
  std::shared_ptr<const Key> snapshot_;
  std::unique_ptr<Key> working_;  // the tree a write handle changes
  std::map<METADATA_HANDLE, OpenHandle> handles_;
  // Starts at 1 because 0 means the master root.
  METADATA_HANDLE next_handle_ = 1;
};

// The store begins as a lone root key. The callback keeps this object's address, so the
// registration must not outlive the object.
FakeMetabase::FakeMetabase() : committed_(std::make_shared<Key>()) {
  registration_ = std::make_unique<ScopedClassRegistration>(
      CLSID_MSAdminBase,
      [this](const IID& iid, void** out) { return Create(iid, out); });
}

FakeMetabase::~FakeMetabase() = default;

HRESULT FakeMetabase::Create(const IID& iid, void** out) {
  // Stays in force for later attempts too, since nothing here clears it.
  if (creation_failure_ < 0) return creation_failure_;
  if (!(iid == IID_IMSAdminBase)) return E_NOINTERFACE;
  *out = static_cast<IMSAdminBase*>(new Connection(this));
  return S_OK;
}

// nth counts from 1 over the calls to op on all connections since the fake was made: after two
// AddKey calls, nth 3 hits the next one. Release does not ask for failures, so it cannot be made
// to fail.
void FakeMetabase::FailCall(AdminOp op, int nth, HRESULT status) {
  failures_[{op, nth}] = status;
}

HRESULT FakeMetabase::NextInjected(AdminOp op) {
  const int n = ++call_counts_[op];
  auto it = failures_.find({op, n});
  if (it == failures_.end()) return S_OK;
  const HRESULT status = it->second;
  failures_.erase(it);
  return status;
}

void FakeMetabase::Record(AdminOp op, METADATA_HANDLE handle,
                          std::u16string_view path, std::uint32_t arg,
                          HRESULT status) {
  calls_.push_back({op, handle, std::u16string(path), arg, status});
}

// A successful SetData of item 7 under A through handle 1 reads SetData(1,A,#7) = 0x00000000.
std::vector<std::string> FakeMetabase::CallLines() const {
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
      case AdminOp::kRelease:
        line += "()";
        break;
    }
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X",
                  static_cast<std::uint32_t>(call.status));
    lines.push_back(line + " = " + status);
  }
  return lines;
}

// Sets up test data without a handle or a log entry. A write handle already open does not see the
// new key, and its CloseKey puts its own older copy in place, dropping the key.
void FakeMetabase::AddKeyDirect(std::u16string_view path) {
  auto tree = DeepCopy(*committed_);
  std::vector<std::u16string_view> names;
  if (SplitKeyPath(path, &names) != 0) std::abort();
  Key* key = tree.get();
  for (auto name : names) {
    Key* child = FindChild(*key, name);
    key = child ? child : AddChild(key, name);
  }
  // Replaces the tree instead of editing it, since snapshots may share the old one.
  committed_ = std::move(tree);
}

// AddKeyDirect has created the path or aborted on a bad one, so the split below succeeds and no
// lookup gives null. An existing item is replaced without the secure check of SetData.
void FakeMetabase::SetDataDirect(std::u16string_view path, const Item& item) {
  AddKeyDirect(path);
  auto tree = DeepCopy(*committed_);
  std::vector<std::u16string_view> names;
  (void)SplitKeyPath(path, &names);
  Key* key = tree.get();
  for (auto name : names) key = FindChild(*key, name);
  if (Item* existing = FindItem(key, item.identifier)) {
    *existing = item;
  } else {
    key->items.push_back(item);
  }
  committed_ = std::move(tree);
}

// Shows the committed tree only; writes through a handle still open do not appear.
std::string FakeMetabase::Dump() const {
  std::string out;
  DumpKey(*committed_, 0, &out);
  return out;
}

}  // namespace mb
