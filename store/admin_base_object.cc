#include "store/admin_base_object.h"

#include <cstring>
#include <utility>

#include "metabase/key_path.h"
#include "metabase/status.h"

namespace mb {
namespace {

// Rows fetched per engine call while enumerating, and the most value bytes
// one batch of items may hold.
constexpr std::size_t kBatchRows = 256;
constexpr std::size_t kBatchBytes = 256 * 1024;
// Cached paths and cursors kept per session before the cache starts over.
// A walk needs only the keys on its current path; the rest bounds memory.
constexpr std::size_t kMaxCachedKeys = 1 << 12;
constexpr std::size_t kMaxCursors = 4 * kMaxKeyDepth;

HRESULT Error(std::uint16_t code) { return StatusFromError(code); }

std::u16string ChildPath(const std::u16string& parent,
                         std::u16string_view name) {
  std::u16string path;
  path.reserve(parent.size() + 1 + name.size());
  path = parent;
  if (!path.empty()) path.push_back(u'/');
  path.append(name);
  return path;
}

HRESULT FillRecord(const StoredItem& item, METADATA_RECORD* record,
                   std::uint32_t* requiredLen) {
  const auto size = static_cast<std::uint32_t>(item.value.size());
  if (record->dataLen < size || (record->data == nullptr && size > 0)) {
    if (requiredLen != nullptr) *requiredLen = size;
    return Error(ERROR_INSUFFICIENT_BUFFER);
  }
  record->identifier = item.identifier;
  record->attributes = item.attributes;
  record->userType = item.userType;
  record->dataType = item.dataType;
  record->dataTag = item.dataTag;
  record->dataLen = size;
  if (size > 0) std::memcpy(record->data, item.value.data(), size);
  return S_OK;
}

// Equality of code units, compared as bytes: char_traits<char16_t> compares
// unit by unit, and paths are compared on every call of a walk.
bool SameUnits(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

std::int64_t RowOf(const ChildKey& child) { return child.id; }
std::int64_t RowOf(const StoredItem& item) { return item.row; }

}  // namespace

void AdminBaseObject::Session::ClearCaches() {
  ++generation;
  keys.clear();
  child_cursors.clear();
  item_cursors.clear();
  ended_children = ended_items = kNoKey;
}

AdminBaseObject::AdminBaseObject(SessionOpener opener)
    : opener_(std::move(opener)) {}

AdminBaseObject::~AdminBaseObject() {
  if (write_open_) writer_.engine->Rollback();
  if (snapshot_.in_transaction) snapshot_.engine->Rollback();
}

HRESULT AdminBaseObject::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!(iid == IID_IMSAdminBase) && !(iid == IID_IUnknown)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  *out = static_cast<IMSAdminBase*>(this);
  return S_OK;
}

std::uint32_t AdminBaseObject::AddRef() { return ++refs_; }

std::uint32_t AdminBaseObject::Release() {
  const std::uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT AdminBaseObject::EnsureSnapshot() {
  if (!snapshot_.engine) {
    if (HRESULT s = opener_(false, &snapshot_.engine); s < 0) return s;
  }
  if (!snapshot_.in_transaction) {
    if (HRESULT s = snapshot_.engine->BeginSnapshot(); s < 0) return s;
    snapshot_.in_transaction = true;
  }
  return S_OK;
}

HRESULT AdminBaseObject::Locate(METADATA_HANDLE handle,
                                std::u16string_view path, bool for_write,
                                Target* target) {
  if (handle == METADATA_MASTER_ROOT_HANDLE) {
    if (for_write) return Error(ERROR_ACCESS_DENIED);
    if (HRESULT s = EnsureSnapshot(); s < 0) return s;
    target->session = &snapshot_;
  } else {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return Error(ERROR_INVALID_HANDLE);
    const OpenHandle& open = it->second;
    if (for_write && !open.write) return Error(ERROR_ACCESS_DENIED);
    target->session = open.write ? &writer_ : &snapshot_;
    target->base_path = open.path;
    target->base_key = open.key;
    target->base_depth = open.depth;
  }
  if (std::uint16_t code = SplitKeyPath(path, &target->names); code != 0) {
    return Error(code);
  }
  return S_OK;
}

HRESULT AdminBaseObject::LocateKey(METADATA_HANDLE handle,
                                   std::u16string_view path, bool for_write,
                                   Target* target, KeyId* key) {
  LastKey& last = last_key_;
  if (last.valid && SameUnits(last.path, path) &&
      last.Matches(handle, last.session->generation, for_write, &writer_)) {
    target->session = last.session;
    *key = last.key;
    return S_OK;
  }
  const LastKey& parent = last_child_.parent;
  const std::u16string_view name = last_child_.name;
  if (parent.valid &&
      parent.Matches(handle, parent.session->generation, for_write, &writer_) &&
      path.size() == parent.path.size() + 1 + name.size() &&
      SameUnits(path.substr(0, parent.path.size()), parent.path) &&
      path[parent.path.size()] == u'/' &&
      SameUnits(path.substr(parent.path.size() + 1), name)) {
    last = parent;
    last.path.assign(path);
    target->session = last.session;
    *key = last.key;
    return S_OK;
  }
  if (HRESULT s = Locate(handle, path, for_write, target); s < 0) return s;
  if (HRESULT s = Resolve(*target, false, key); s < 0) return s;
  if (*key == kNoKey) return Error(ERROR_PATH_NOT_FOUND);
  last.valid = true;
  last.handle = handle;
  last.path.assign(path);
  last.session = target->session;
  last.generation = target->session->generation;
  last.key = *key;
  return S_OK;
}

HRESULT AdminBaseObject::Resolve(const Target& target, bool create, KeyId* key,
                                 bool* created) {
  Session& session = *target.session;
  if (created != nullptr) *created = false;

  // The normalised path from the master root, and where each prefix of it
  // ends: full.substr(0, ends[i]) names the key after the first i names.
  std::u16string full = target.base_path;
  std::vector<std::size_t> ends;
  ends.reserve(target.names.size() + 1);
  ends.push_back(full.size());
  for (std::u16string_view name : target.names) {
    if (!full.empty()) full.push_back(u'/');
    full.append(name);
    ends.push_back(full.size());
  }
  const std::u16string_view path = full;

  // Start from the deepest prefix already known.
  std::size_t known = 0;
  KeyId id = target.base_key;
  for (std::size_t i = ends.size(); i-- > 1;) {
    auto it = session.keys.find(path.substr(0, ends[i]));
    if (it != session.keys.end()) {
      known = i;
      id = it->second;
      break;
    }
  }

  bool made = false;
  for (std::size_t i = known; i < target.names.size(); ++i) {
    KeyId child = kNoKey;
    // The last name of a path to create is usually new (an import adds
    // each key once): try to insert it first, and look it up only when it
    // is there already. Keys above it usually exist: look them up first.
    const bool last = i + 1 == target.names.size();
    if (create && last && !made) {
      if (HRESULT s = session.engine->InsertKey(id, target.names[i], &child);
          s < 0) {
        return s;
      }
      made = child != kNoKey;
      if (made) session.child_cursors.erase(id);
    }
    if (child == kNoKey && !made) {
      if (HRESULT s = session.engine->FindChild(id, target.names[i], &child);
          s < 0) {
        return s;
      }
    }
    if (child == kNoKey) {
      if (!create) {
        *key = kNoKey;
        return S_OK;
      }
      if (HRESULT s = session.engine->InsertKey(id, target.names[i], &child);
          s < 0) {
        return s;
      }
      if (child == kNoKey) return E_FAIL;  // FindChild said it was not there
      session.child_cursors.erase(id);
      made = true;
    }
    if (session.keys.size() >= kMaxCachedKeys) session.keys.clear();
    session.keys.emplace(path.substr(0, ends[i + 1]), child);
    id = child;
  }
  if (created != nullptr) *created = made;
  *key = id;
  return S_OK;
}

HRESULT AdminBaseObject::AddKey(METADATA_HANDLE handle,
                                std::u16string_view path) {
  Target target;
  if (HRESULT s = Locate(handle, path, true, &target); s < 0) return s;
  if (target.base_depth + target.names.size() > kMaxKeyDepth) {
    return Error(ERROR_INVALID_PARAMETER);
  }
  KeyId key;
  bool created;
  if (HRESULT s = Resolve(target, true, &key, &created); s < 0) return s;
  return created ? S_OK : Error(ERROR_ALREADY_EXISTS);
}

HRESULT AdminBaseObject::DeleteKey(METADATA_HANDLE handle,
                                   std::u16string_view path) {
  Target target;
  if (HRESULT s = Locate(handle, path, true, &target); s < 0) return s;
  if (target.names.empty()) return Error(ERROR_INVALID_PARAMETER);
  KeyId key;
  if (HRESULT s = Resolve(target, false, &key); s < 0) return s;
  if (key == kNoKey) return Error(ERROR_PATH_NOT_FOUND);
  // Ids of deleted keys may be given out again: forget every id known.
  target.session->ClearCaches();
  return target.session->engine->DeleteSubtree(key, /*keep_key=*/false);
}

HRESULT AdminBaseObject::DeleteChildKeys(METADATA_HANDLE handle,
                                         std::u16string_view path) {
  Target target;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, true, &target, &key); s < 0) {
    return s;
  }
  // Ids of deleted keys may be given out again: forget every id known.
  target.session->ClearCaches();
  return target.session->engine->DeleteSubtree(key, /*keep_key=*/true);
}

template <typename Row, typename Fetch>
HRESULT AdminBaseObject::RowAt(std::map<KeyId, Cursor<Row>>* cursors,
                               KeyId* ended, std::vector<Row>* spare, KeyId key,
                               std::uint32_t index, Fetch fetch,
                               const Row** row) {
  if (cursors->size() >= kMaxCursors) {
    cursors->clear();
    *ended = kNoKey;
  }
  auto [it, made] = cursors->try_emplace(key);
  Cursor<Row>& cursor = it->second;
  if (made) cursor.rows = std::move(*spare);
  if (index < cursor.first_index) {
    std::vector<Row> rows = std::move(cursor.rows);
    cursor = Cursor<Row>();
    cursor.rows = std::move(rows);
  }
  if (*ended == key) *ended = kNoKey;  // in use again
  while (index >= cursor.first_index + cursor.filled) {
    if (cursor.at_end) {
      // Kept, in place of the one kept before, for a second pass.
      if (*ended != kNoKey) {
        if (auto old = cursors->find(*ended); old != cursors->end()) {
          *spare = std::move(old->second.rows);
          cursors->erase(old);
        }
      }
      *ended = key;
      return Error(ERROR_NO_MORE_ITEMS);
    }
    cursor.first_index += static_cast<std::uint32_t>(cursor.filled);
    cursor.filled = 0;
    bool at_end = false;
    // The fetch replaces the rows, reusing their storage.
    if (HRESULT s = fetch(cursor.last_row, &cursor.rows, &at_end); s < 0) {
      cursors->erase(key);
      return s;
    }
    cursor.filled = cursor.rows.size();
    cursor.at_end = at_end;
    if (cursor.filled > 0) cursor.last_row = RowOf(cursor.rows.back());
  }
  *row = &cursor.rows[index - cursor.first_index];
  return S_OK;
}

HRESULT AdminBaseObject::ChildAt(Session* session, KeyId key,
                                 std::uint32_t index, const ChildKey** child) {
  auto fetch = [&](std::int64_t after, std::vector<ChildKey>* rows,
                   bool* at_end) {
    const HRESULT s =
        session->engine->ListChildren(key, after, kBatchRows, rows);
    *at_end = rows->size() < kBatchRows;
    return s;
  };
  return RowAt(&session->child_cursors, &session->ended_children,
               &session->spare_children, key, index, fetch, child);
}

HRESULT AdminBaseObject::ItemAt(Session* session, KeyId key,
                                std::uint32_t index, const StoredItem** item) {
  auto fetch = [&](std::int64_t after, std::vector<StoredItem>* rows,
                   bool* at_end) {
    const HRESULT s =
        session->engine->ListItems(key, after, kBatchRows, kBatchBytes, rows);
    // A short batch is the end, unless the byte budget cut it short.
    std::size_t bytes = 0;
    for (const StoredItem& item : *rows) bytes += item.value.size();
    *at_end = rows->size() < kBatchRows && bytes < kBatchBytes;
    return s;
  };
  return RowAt(&session->item_cursors, &session->ended_items,
               &session->spare_items, key, index, fetch, item);
}

HRESULT AdminBaseObject::EnumKeys(METADATA_HANDLE handle,
                                  std::u16string_view path, char16_t* name,
                                  std::uint32_t index) {
  if (name == nullptr) return Error(ERROR_INVALID_PARAMETER);
  Target target;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, false, &target, &key); s < 0) {
    return s;
  }
  const ChildKey* child;
  if (HRESULT s = ChildAt(target.session, key, index, &child); s < 0) {
    return s;
  }
  std::memcpy(name, child->name.data(), child->name.size() * sizeof(char16_t));
  name[child->name.size()] = 0;
  // LocateKey just found the parent, so last_key_ describes it.
  last_child_.parent = last_key_;
  last_child_.parent.key = child->id;
  last_child_.name.assign(child->name);
  return S_OK;
}

HRESULT AdminBaseObject::SetData(METADATA_HANDLE handle,
                                 std::u16string_view path,
                                 const METADATA_RECORD* record) {
  if (record == nullptr || record->dataLen > kMaxDataLen ||
      (record->data == nullptr && record->dataLen > 0)) {
    return Error(ERROR_INVALID_PARAMETER);
  }
  Target target;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, true, &target, &key); s < 0) {
    return s;
  }
  StoredItem item;
  item.identifier = record->identifier;
  item.attributes = record->attributes;
  item.userType = record->userType;
  item.dataType = record->dataType;
  item.dataTag = record->dataTag;
  item.value.assign(reinterpret_cast<const char*>(record->data),
                    record->dataLen);
  bool refused = false;
  if (HRESULT s = target.session->engine->PutItem(key, item, &refused); s < 0) {
    return s;
  }
  target.session->item_cursors.erase(key);
  return refused ? MD_ERROR_CANNOT_REMOVE_SECURE_ATTRIBUTE : S_OK;
}

HRESULT AdminBaseObject::GetData(METADATA_HANDLE handle,
                                 std::u16string_view path,
                                 METADATA_RECORD* record,
                                 std::uint32_t* requiredLen) {
  if (record == nullptr) return Error(ERROR_INVALID_PARAMETER);
  Target target;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, false, &target, &key); s < 0) {
    return s;
  }
  StoredItem item;
  bool found = false;
  if (HRESULT s = target.session->engine->FindItem(key, record->identifier,
                                                   &item, &found);
      s < 0) {
    return s;
  }
  if (!found) return Error(ERROR_PATH_NOT_FOUND);
  return FillRecord(item, record, requiredLen);
}

HRESULT AdminBaseObject::DeleteData(METADATA_HANDLE handle,
                                    std::u16string_view path,
                                    std::uint32_t identifier) {
  Target target;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, true, &target, &key); s < 0) {
    return s;
  }
  bool found = false;
  if (HRESULT s = target.session->engine->DeleteItem(key, identifier, &found);
      s < 0) {
    return s;
  }
  target.session->item_cursors.erase(key);
  return found ? S_OK : Error(ERROR_PATH_NOT_FOUND);
}

HRESULT AdminBaseObject::EnumData(METADATA_HANDLE handle,
                                  std::u16string_view path,
                                  METADATA_RECORD* record, std::uint32_t index,
                                  std::uint32_t* requiredLen) {
  if (record == nullptr) return Error(ERROR_INVALID_PARAMETER);
  Target target;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, false, &target, &key); s < 0) {
    return s;
  }
  const StoredItem* item;
  if (HRESULT s = ItemAt(target.session, key, index, &item); s < 0) return s;
  return FillRecord(*item, record, requiredLen);
}

HRESULT AdminBaseObject::OpenKey(METADATA_HANDLE handle,
                                 std::u16string_view path, std::uint32_t access,
                                 std::uint32_t timeoutMs,
                                 METADATA_HANDLE* out) {
  const std::uint32_t kKnown =
      METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;
  if (out == nullptr || access == 0 || (access & ~kKnown) != 0) {
    return Error(ERROR_INVALID_PARAMETER);
  }
  const bool write = access & METADATA_PERMISSION_WRITE;
  if (handle != METADATA_MASTER_ROOT_HANDLE) {
    auto base = handles_.find(handle);
    if (base == handles_.end()) return Error(ERROR_INVALID_HANDLE);
    // The one write handle a connection may hold is opened from the root.
    if (write)
      return Error(base->second.write ? ERROR_PATH_BUSY : ERROR_ACCESS_DENIED);
  }
  if (write) {
    if (write_open_) return Error(ERROR_PATH_BUSY);
    if (!writer_.engine) {
      if (HRESULT s = opener_(true, &writer_.engine); s < 0) return s;
    }
    if (HRESULT s = writer_.engine->BeginWrite(timeoutMs); s < 0) return s;
    // Others may have written since this session's last transaction.
    writer_.ClearCaches();
    write_open_ = true;
  }

  Target target;
  HRESULT status = S_OK;
  if (handle == METADATA_MASTER_ROOT_HANDLE) {
    if (!write) status = EnsureSnapshot();
    target.session = write ? &writer_ : &snapshot_;
    if (status >= 0) {
      if (std::uint16_t code = SplitKeyPath(path, &target.names)) {
        status = Error(code);
      }
    }
  } else {
    status = Locate(handle, path, false, &target);
  }
  KeyId key = kNoKey;
  if (status >= 0) status = Resolve(target, false, &key);
  if (status >= 0 && key == kNoKey) status = Error(ERROR_PATH_NOT_FOUND);
  if (status < 0) {
    if (write) {
      writer_.engine->Rollback();
      write_open_ = false;
    }
    return status;
  }

  OpenHandle opened;
  opened.key = key;
  opened.path = target.base_path;
  for (std::u16string_view name : target.names) {
    opened.path = ChildPath(opened.path, name);
  }
  opened.depth = target.base_depth + target.names.size();
  opened.write = write;
  *out = next_handle_++;
  handles_.emplace(*out, std::move(opened));
  return S_OK;
}

HRESULT AdminBaseObject::CloseKey(METADATA_HANDLE handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return Error(ERROR_INVALID_HANDLE);
  const bool write = it->second.write;
  handles_.erase(it);
  if (last_key_.handle == handle) last_key_.valid = false;
  if (last_child_.parent.handle == handle) last_child_.parent.valid = false;
  if (!write) return S_OK;
  write_open_ = false;
  const HRESULT status = writer_.engine->Commit();
  if (status < 0) writer_.ClearCaches();
  return status;
}

}  // namespace mb
