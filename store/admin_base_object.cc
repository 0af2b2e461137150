/*
 * Serves calls on a tree of keys and items through up to three kept engine sessions: a snapshot
 * for reading, a writer for the one open write handle, and one for the history. A call turns its
 * handle and path into a session and key id, then works on that session's engine and cached rows.
 * Opening a write handle begins a transaction, successful changes are noted in changes_, and
 * closing the handle records them as a revision and commits. last_key_ and last_child_ carry ids
 * from call to call so that a walk seldom looks up a whole path.
 */
#include "store/admin_base_object.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "metabase/status.h"
#include "platform/format.h"
#include "platform/utf.h"
#include "store/key_file.h"
#include "store/store_rules.h"
#include "store/unreached_retry.h"

namespace mb {
namespace {

// Rows fetched per engine call while enumerating, and the most value bytes
// one batch of items may hold.
constexpr std::size_t kBatchRows = 256;
constexpr std::size_t kBatchBytes = 256 * 1024;

HRESULT Error(std::uint16_t code) { return StatusFromError(code); }

// The root's path is empty and takes no separator: "" and "LM" give "LM", then "LM" and "W3SVC"
// give "LM/W3SVC". Handle paths are therefore kept without a leading '/'.
std::u16string ChildPath(const std::u16string& parent,
                         std::u16string_view name) {
  std::u16string path;
  path.reserve(parent.size() + 1 + name.size());
  path = parent;
  if (!path.empty()) path.push_back(u'/');
  path.append(name);
  return path;
}

// Equality of code units, compared as bytes: char_traits<char16_t> compares
// unit by unit, and paths are compared on every call of a walk. A
// bushy-tenth export takes 9% fewer instructions so, its import 4%
// (bench/instructions: 138.8M against 153.0M, 314.1M against 326.3M).
bool SameUnits(std::u16string_view a, std::u16string_view b) {
  // The sizes are compared first because memcmp reads the same number of bytes from both sides and
  // would run past the shorter one.
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

}  // namespace

HRESULT AdminBaseObject::CopyOut(const Item& item, std::string_view value,
                                 METADATA_RECORD* record,
                                 std::uint32_t* requiredLen) {
  // Saved before CopyItemTo is handed the record, so that the message states the room the caller
  // gave, whatever the call writes there.
  const std::uint32_t room = record->dataLen;
  const HRESULT s = CopyItemTo(item, value, record, requiredLen);
  if (StatusCode(s) == ERROR_INSUFFICIENT_BUFFER) {
    SetErrorDescription(u"the value of item #" + DecimalText(item.identifier) +
                        u" is " + DecimalText(value.size()) +
                        u" bytes, more than the " + DecimalText(room) +
                        u" the caller's buffer holds");
  }
  return s;
}

AdminBaseObject::AdminBaseObject(SessionOpener opener, StoreSettings settings,
                                 std::shared_ptr<KeySource> keys)
    : opener_(std::move(opener)),
      settings_(std::move(settings)),
      key_source_(std::move(keys)) {
  // A key source passed in wins over the key file setting. With neither, key_source_ stays null.
  if (!key_source_ && !settings_.key_file.empty()) {
    key_source_ = std::make_shared<KeyFile>(settings_.key_file);
  }
}

// A write handle still open here was not closed, and closing is what commits: its changes are
// undone.
AdminBaseObject::~AdminBaseObject() {
  if (write_open_) writer_.engine->Rollback();
  if (snapshot_.in_transaction) snapshot_.engine->Rollback();
}

HRESULT AdminBaseObject::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // IUnknown is answered through the same base as IMSAdminBase, so asking for it gives one pointer
  // value each time, which COM callers compare to tell objects apart.
  if (iid == IID_IMSAdminBase || iid == IID_IUnknown) {
    *out = static_cast<IMSAdminBase*>(this);
  } else if (iid == IID_IMetabaseStoreCheck) {
    *out = static_cast<IMetabaseStoreCheck*>(this);
  } else if (iid == IID_IMetabaseStoreHistory) {
    *out = static_cast<IMetabaseStoreHistory*>(this);
  } else if (iid == IID_IMetabaseStoreKeys) {
    *out = static_cast<IMetabaseStoreKeys*>(this);
  } else if (iid == IID_IMetabaseStoreItems) {
    *out = static_cast<IMetabaseStoreItems*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

std::uint32_t AdminBaseObject::AddRef() { return ++refs_; }

std::uint32_t AdminBaseObject::Release() {
  // The count is copied to a local because refs_ is gone once the object has deleted itself.
  const std::uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

// Opens the read session at first need and begins its snapshot once. Later calls find
// in_transaction set and go on reading the same snapshot, so a walk made of many calls sees one
// state of the store.
HRESULT AdminBaseObject::EnsureSnapshot() {
  if (!snapshot_.engine) {
    if (HRESULT s = opener_(false, &snapshot_.engine); s < 0) return s;
  }
  if (!snapshot_.in_transaction) {
    if (HRESULT s = snapshot_.engine->BeginSnapshot(); s < 0) return s;
    snapshot_.in_transaction = true;
    snapshot_.Began();
  }
  return S_OK;
}

// Works out the session, the starting key and the split names, without looking any name up;
// Resolve does that. The names are views into path, so the target must not be used after the path
// is gone. The master root can be read but not written through, and its reads go to snapshot_ even
// while a write handle is open.
HRESULT AdminBaseObject::Locate(METADATA_HANDLE handle,
                                std::u16string_view path, bool for_write,
                                Target* target) {
  if (handle == METADATA_MASTER_ROOT_HANDLE) {
    if (for_write) return Error(ERROR_ACCESS_DENIED);
    if (HRESULT s = EnsureSnapshot(); s < 0) return s;
    target->session = &snapshot_;
    target->base_path.clear();
    target->base_key = kRootKey;
    target->base_depth = 0;
  } else {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return Error(ERROR_INVALID_HANDLE);
    const OpenHandle& open = it->second;
    if (for_write && !open.write) return Error(ERROR_ACCESS_DENIED);
    // Reads through a write handle use the writer's session, so that they see what its own
    // transaction has changed so far.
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

// Answers a call that repeats the last path without any lookup. On such a hit the target gets its
// session and nothing else: base_path, base_key and names keep whatever an earlier call left
// there, since most callers pass the shared target_. Callers must rely on the session and *key
// alone.
HRESULT AdminBaseObject::LocateKey(METADATA_HANDLE handle,
                                   std::u16string_view path, bool for_write,
                                   Target* target, KeyId* key,
                                   std::optional<std::uint32_t> item) {
  const LastKey& last = last_key_;
  if (SameUnits(last.path, path) && last.Matches(handle, for_write, &writer_)) {
    target->session = last.session;
    *key = last.key;
    return S_OK;
  }
  return LocateOtherKey(handle, path, for_write, target, key, item);
}

// Tries the cheap answers in turn, an ancestor of the last key and then the subkey listed last,
// before the full lookup. Each success leaves last_key_ describing the key found, with its depth,
// which EnumKeys reads right after. The two shortcuts fill in the session and key of the target,
// as LocateKey does.
HRESULT AdminBaseObject::LocateOtherKey(METADATA_HANDLE handle,
                                        std::u16string_view path,
                                        bool for_write, Target* target,
                                        KeyId* key,
                                        std::optional<std::uint32_t> item) {
  LastKey& last = last_key_;
  // Back up the path: its parent's key, as the walk next lists the
  // parent's other subkeys (5% of a bushy-tenth export's instructions,
  // bench/instructions: 138.8M against 146.9M).
  if (last.Matches(handle, for_write, &writer_)) {
    // Ancestors are stored top-most first, each as the length of its path within last.path, so
    // going backwards the lengths shrink and the search may stop at the first one too short. With
    // last.path "/LM/W3SVC/1" and lengths 3 and 9, the path "/LM" passes over 9 and matches at 3.
    for (std::size_t i = last.ancestors.size(); i-- > 0;) {
      const LastKey::Ancestor up = last.ancestors[i];
      if (up.length < path.size()) break;
      if (up.length == path.size() &&
          SameUnits(std::u16string_view(last.path).substr(0, up.length),
                    path)) {
        // The matched entry goes too, as it becomes the last key itself. The copy in up is what
        // keeps its key and depth usable after the resize.
        last.ancestors.resize(i);
        last.path.resize(up.length);
        last.key = up.key;
        last.depth = up.depth;
        target->session = last.session;
        *key = last.key;
        return S_OK;
      }
    }
  }
  // The subkey EnumKeys gave last, which a walk visits next: 29% of a
  // bushy-tenth export's instructions (bench/instructions: 138.8M against
  // 196.8M).
  const LastKey& parent = last_child_.parent;
  const std::u16string_view name = last_child_.name;
  // The path must be the parent's, a '/' and the name: "/LM" and "W3SVC" need 3 + 1 + 5 = 9 units.
  // The size test comes first and keeps the index and substr calls below within range.
  if (parent.Matches(handle, for_write, &writer_) &&
      path.size() == parent.path.size() + 1 + name.size() &&
      SameUnits(path.substr(0, parent.path.size()), parent.path) &&
      path[parent.path.size()] == u'/' &&
      SameUnits(path.substr(parent.path.size() + 1), name)) {
    // EnumKeys already put the subkey's id, depth and ancestors in parent; its path is still that
    // of the real parent and is replaced here.
    last = parent;
    last.path.assign(path);
    target->session = last.session;
    *key = last.key;
    return S_OK;
  }
  if (HRESULT s = Locate(handle, path, for_write, target); s < 0) return s;
  if (HRESULT s = Resolve(*target, false, key, nullptr, nullptr, item); s < 0) {
    return s;
  }
  // Resolve reports a key that does not exist by kNoKey with a success status, so the status alone
  // is not enough.
  if (*key == kNoKey) return Error(ERROR_PATH_NOT_FOUND);
  // Noted once the key is known, so a failed lookup leaves the previous last key in place. The
  // ancestors start empty because the lookup hands back no ids for the keys above; they build up
  // again as EnumKeys descends.
  last.valid = true;
  last.handle = handle;
  last.path.assign(path);
  last.ancestors.clear();
  last.session = target->session;
  last.generation = target->session->generation();
  last.key = *key;
  last.depth = target->base_depth + target->names.size();
  return S_OK;
}

HRESULT AdminBaseObject::Resolve(const Target& target, bool create, KeyId* key,
                                 bool* created, std::size_t* first_made,
                                 std::optional<std::uint32_t> item) {
  SessionView& view = *target.session;
  return view.keys().Resolve(view.engine.get(), target.base_path,
                             target.base_key, target.names, create,
                             &view.children(), key, created, first_made, item);
}

HRESULT AdminBaseObject::AddKey(METADATA_HANDLE handle,
                                std::u16string_view path) {
  ClearErrorDescription();
  Target& target = target_;
  if (HRESULT s = Locate(handle, path, true, &target); s < 0) return s;
  // Checked before Resolve, which creates each missing key on the way: a path too deep must not
  // leave its upper part behind.
  if (std::uint16_t code =
          CheckKeyDepth(target.base_depth + target.names.size())) {
    return Error(code);
  }
  KeyId key;
  bool created;
  std::size_t first_made = 0;
  if (HRESULT s = Resolve(target, true, &key, &created, &first_made); s < 0) {
    return s;
  }
  if (!created) return Error(ERROR_ALREADY_EXISTS);
  // The top-most key made covers the others.
  std::u16string& made = made_path_;
  made.assign(target.base_path);
  // first_made is the index of the first name that had to be made. Adding "a/b/c" under "LM" when
  // "LM/a" exists gives 1, so the path noted is "LM/a/b".
  for (std::size_t i = 0; i <= first_made; ++i) {
    if (!made.empty()) made += u'/';
    made += target.names[i];
  }
  changes_.Add(made, /*covers_subtree=*/true);
  return S_OK;
}

HRESULT AdminBaseObject::DeleteKey(METADATA_HANDLE handle,
                                   std::u16string_view path) {
  ClearErrorDescription();
  Target target;
  // Locate is called directly because names is needed below, and the shortcuts of LocateKey do not
  // fill it in.
  if (HRESULT s = Locate(handle, path, true, &target); s < 0) return s;
  // An empty path means the handle's own key, which cannot be deleted through that handle.
  if (target.names.empty()) return Error(ERROR_INVALID_PARAMETER);
  KeyId key;
  if (HRESULT s = Resolve(target, false, &key); s < 0) return s;
  if (key == kNoKey) return Error(ERROR_PATH_NOT_FOUND);
  // Ids of deleted keys may be given out again: forget every id known.
  target.session->KeysChanged();
  // Otherwise a new key given the id of a deleted one could pass in SetData for a key whose change
  // is already noted. Both resets come before the delete, so they hold even if it fails.
  last_changed_ = kNoKey;
  if (HRESULT s = target.session->engine->DeleteSubtree(key, false); s < 0) {
    return s;
  }
  changes_.Add(ChangedPath(handle, path), /*covers_subtree=*/true);
  return S_OK;
}

HRESULT AdminBaseObject::DeleteChildKeys(METADATA_HANDLE handle,
                                         std::u16string_view path) {
  ClearErrorDescription();
  Target target;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, true, &target, &key); s < 0) {
    return s;
  }
  // Ids of deleted keys may be given out again: forget every id known.
  target.session->KeysChanged();
  last_changed_ = kNoKey;
  // With true the engine keeps the key itself and removes what lies below it; DeleteKey passes
  // false to remove both.
  if (HRESULT s = target.session->engine->DeleteSubtree(key, true); s < 0) {
    return s;
  }
  changes_.Add(ChangedPath(handle, path), /*covers_subtree=*/true);
  return S_OK;
}

// Called when a listing has run out of rows, to tell a true end from missing rows. If the key's
// row counts 5 subkeys and 3 were listed, the caller gets ERROR_FILE_CORRUPT and not a list that
// looks complete. When the engine reports that no counts are kept, the end is accepted as it is.
HRESULT AdminBaseObject::CheckListed(SessionView* session, KeyId key,
                                     std::uint32_t listed, bool items) {
  KeyCounts counts;
  bool kept = false;
  if (HRESULT s = session->engine->ReadKeyCounts(key, &counts, &kept); s < 0) {
    return s;
  }
  const std::uint64_t expected = items ? counts.items : counts.subkeys;
  if (!kept || listed == expected) return S_OK;
  SetErrorDescription(u"the store is damaged: key #" + DecimalText(key) +
                      u" lists " + DecimalText(listed) + u" of the " +
                      DecimalText(expected) +
                      (items ? u" items" : u" subkeys") + u" its row counts");
  return Error(ERROR_FILE_CORRUPT);
}

// Serves an index from the session's cached child rows, fetching batches of up to 256 as the index
// moves on. A key with exactly 256 subkeys fills the first batch, so its end shows in a second,
// empty one.
HRESULT AdminBaseObject::ChildAt(SessionView* session, KeyId key,
                                 std::uint32_t index, const ChildKey** child) {
  auto fetch = [&](std::int64_t after, std::vector<ChildKey>* rows,
                   bool* at_end) {
    const HRESULT s =
        session->engine->ListChildren(key, after, kBatchRows, rows);
    *at_end = rows->size() < kBatchRows;
    return s;
  };
  auto ended = [&](std::uint32_t listed) {
    return CheckListed(session, key, listed, /*items=*/false);
  };
  return session->children().RowAt(key, index, fetch, ended, child);
}

HRESULT AdminBaseObject::ItemAt(SessionView* session, KeyId key,
                                std::uint32_t index, const StoredItem** item) {
  auto fetch = [&](std::int64_t after, std::vector<StoredItem>* rows,
                   bool* at_end) {
    const HRESULT s =
        session->engine->ListItems(key, after, kBatchRows, kBatchBytes, rows);
    // A short batch is the end, unless the byte budget cut it short.
    std::size_t bytes = 0;
    // The budget is 262144 value bytes. Forty rows totalling 10000 bytes are the end of the list;
    // forty rows that reach the budget are not, and the next fetch goes on after them.
    for (const StoredItem& row : *rows) bytes += row.item.value.size();
    *at_end = rows->size() < kBatchRows && bytes < kBatchBytes;
    return s;
  };
  auto ended = [&](std::uint32_t listed) {
    return CheckListed(session, key, listed, /*items=*/true);
  };
  return session->items().RowAt(key, index, fetch, ended, item);
}

HRESULT AdminBaseObject::EnumKeys(METADATA_HANDLE handle,
                                  std::u16string_view path, char16_t* name,
                                  std::uint32_t index) {
  ClearErrorDescription();
  if (name == nullptr) return Error(ERROR_INVALID_PARAMETER);
  Target& target = target_;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, false, &target, &key); s < 0) {
    return s;
  }
  const ChildKey* child;
  if (HRESULT s = ChildAt(target.session, key, index, &child); s < 0) {
    return s;
  }
  // LocateKey just found the parent, so last_key_ describes it. A store's
  // rows may come from elsewhere: the store refuses to make what they
  // hold, a key below the deepest level or a name longer than the
  // caller's buffer, and a walk must never meet one either.
  const std::size_t depth = last_key_.depth;
  // depth is that of the parent, so a parent already at kMaxKeyDepth puts this subkey one level
  // too deep. The name bound means that the caller's buffer must hold kMaxKeyNameLen + 1 units,
  // the last for the terminating 0.
  if (depth >= kMaxKeyDepth || child->name.size() > kMaxKeyNameLen) {
    SetErrorDescription(
        u"the store is damaged: key #" + DecimalText(child->id) +
        (depth >= kMaxKeyDepth
             ? u" lies more than " + DecimalText(kMaxKeyDepth) + u" levels deep"
             : u" has a name of " + DecimalText(child->name.size()) +
                   u" code units"));
    return Error(ERROR_FILE_CORRUPT);
  }
  std::memcpy(name, child->name.data(), child->name.size() * sizeof(char16_t));
  name[child->name.size()] = 0;
  // To the subkey, the parent is one more key up the path.
  last_child_.parent = last_key_;
  last_child_.parent.ancestors.push_back({last_key_.path.size(), key, depth});
  // From here parent holds the subkey's id and depth but the parent's path. LocateOtherKey
  // compares against that path and sets the full one when it matches.
  last_child_.parent.key = child->id;
  last_child_.parent.depth = depth + 1;
  last_child_.name.assign(child->name);
  return S_OK;
}

// Writes one item in a fixed order: check the value, find the key, bring the session's knowledge
// of the key's items up to date, seal what must be sealed, then insert or replace. Nothing reaches
// the engine as an insert or replace until the earlier steps have passed. If the engine fails at
// the end, the knowledge of this key's items is dropped.
HRESULT AdminBaseObject::SetData(METADATA_HANDLE handle,
                                 std::u16string_view path,
                                 const METADATA_RECORD* record) {
  ClearErrorDescription();
  if (record == nullptr) return Error(ERROR_INVALID_PARAMETER);
  if (std::uint16_t code = CheckItemValue(record->dataLen, record->data)) {
    return Error(code);
  }
  Target& target = target_;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, true, &target, &key); s < 0) {
    return s;
  }
  SessionView& view = *target.session;
  StoreSession* engine = view.engine.get();
  WrittenItems& written = view.written();
  if (HRESULT s = written.Of(engine, key); s < 0) return s;
  const bool secure = (record->attributes & METADATA_SECURE) != 0;
  // The key's path is needed for a secure item only: its sealed value is
  // bound to it.
  std::u16string& sealed_for = sealed_path_;
  // sealed_path_ is reused between calls. When neither condition holds it still has an older path,
  // so the code below may use it under these same two conditions and no others.
  if (secure || written.clear_secure()) PathFrom(handle, path, &sealed_for);
  if (written.clear_secure()) {
    if (HRESULT s = SealClearItems(&view, key, sealed_for); s < 0) return s;
  }
  if (secure) {
    // The fields are copied one by one, without the value, which Seal is to supply in its sealed
    // form. Assign, used for other items, would bring the value in as given.
    scratch_.identifier = record->identifier;
    scratch_.attributes = record->attributes;
    scratch_.userType = record->userType;
    scratch_.dataType = record->dataType;
    scratch_.dataTag = record->dataTag;
    if (HRESULT s = Seal(sealed_for, *record, &scratch_); s < 0) return s;
  } else {
    scratch_.Assign(*record);
  }
  std::uint32_t* stored = nullptr;
  // A null stored means that the key has no item with this identifier, so it is inserted.
  // Otherwise it points at the attributes remembered for the item, which the rule below tests and
  // which are brought up to date once the replace has succeeded.
  if (HRESULT s = written.Find(engine, record->identifier, &stored); s < 0) {
    view.ItemDeleted(key);
    return s;
  }
  if (stored == nullptr) {
    if (HRESULT s = engine->InsertItem(key, scratch_, secure); s < 0) {
      view.ItemDeleted(key);  // what the engine kept is not known
      return s;
    }
    written.Add(record->identifier, record->attributes);
  } else {
    // Refused before the engine is touched, so the item and its remembered attributes still agree.
    if (SecureRuleRefuses(*stored, record->attributes)) {
      return MD_ERROR_CANNOT_REMOVE_SECURE_ATTRIBUTE;
    }
    if (HRESULT s = engine->ReplaceItem(key, scratch_, secure); s < 0) {
      view.ItemDeleted(key);
      return s;
    }
    *stored = record->attributes;
  }
  view.ItemsWritten(key);
  // A key this transaction made was noted, with all below it, as made.
  if (key != last_changed_ && key < first_new_key_) {
    // Ids from first_new_key_ up belong to this transaction: if that is 500, a write to key 499 is
    // noted and one to key 500 is not. last_changed_ spares building the path again for each
    // further item set on the same key.
    changes_.Add(ChangedPath(handle, path), /*covers_subtree=*/false);
    last_changed_ = key;
  }
  return S_OK;
}

HRESULT AdminBaseObject::GetData(METADATA_HANDLE handle,
                                 std::u16string_view path,
                                 METADATA_RECORD* record,
                                 std::uint32_t* requiredLen) {
  ClearErrorDescription();
  if (record == nullptr) return Error(ERROR_INVALID_PARAMETER);
  Target& target = target_;
  KeyId key;
  if (HRESULT s =
          LocateKey(handle, path, false, &target, &key, record->identifier);
      s < 0) {
    return s;
  }
  StoredItem found_item;
  bool found = false;
  if (HRESULT s = target.session->engine->FindItem(key, record->identifier,
                                                   &found_item, &found);
      s < 0) {
    return s;
  }
  // The same code as for a missing key.
  if (!found) return Error(ERROR_PATH_NOT_FOUND);
  if (!found_item.sealed)
    return CopyOut(found_item.item, found_item.item.value, record, requiredLen);
  // A sealed value is bound to its key's path, so the path is built here and not for plain items.
  return CopyItemOut(ChangedPath(handle, path), found_item, record,
                     requiredLen);
}

HRESULT AdminBaseObject::DeleteData(METADATA_HANDLE handle,
                                    std::u16string_view path,
                                    std::uint32_t identifier) {
  ClearErrorDescription();
  Target target;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, true, &target, &key); s < 0) {
    return s;
  }
  SessionView& view = *target.session;
  if (HRESULT s = view.written().Of(view.engine.get(), key); s < 0) return s;
  if (view.written().clear_secure()) {
    if (HRESULT s = SealClearItems(&view, key, ChangedPath(handle, path));
        s < 0) {
      return s;
    }
  }
  bool found = false;
  const HRESULT s = view.engine->DeleteItem(key, identifier, &found);
  // Done before the result is looked at, as after a failure it is not known what the engine kept.
  view.ItemDeleted(key);
  if (s < 0) return s;
  if (!found) return Error(ERROR_PATH_NOT_FOUND);
  changes_.Add(ChangedPath(handle, path), /*covers_subtree=*/false);
  return S_OK;
}

HRESULT AdminBaseObject::DeleteAllData(METADATA_HANDLE handle,
                                       std::u16string_view path) {
  ClearErrorDescription();
  Target target;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, true, &target, &key); s < 0) {
    return s;
  }
  SessionView& view = *target.session;
  bool any = false;
  const HRESULT s = view.engine->DeleteAllItems(key, &any);
  view.ItemDeleted(key);
  if (s < 0) return s;
  // Clearing a key without items succeeds but notes no change, so it does not by itself cause a
  // revision.
  if (any) changes_.Add(ChangedPath(handle, path), /*covers_subtree=*/false);
  return S_OK;
}

// Gives items by index from the session's cached rows, so a caller counts up from 0 until the call
// fails. The row pointer refers to that cache and is used before any further call on the session.
HRESULT AdminBaseObject::EnumData(METADATA_HANDLE handle,
                                  std::u16string_view path,
                                  METADATA_RECORD* record, std::uint32_t index,
                                  std::uint32_t* requiredLen) {
  ClearErrorDescription();
  if (record == nullptr) return Error(ERROR_INVALID_PARAMETER);
  Target& target = target_;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, false, &target, &key); s < 0) {
    return s;
  }
  const StoredItem* row;
  if (HRESULT s = ItemAt(target.session, key, index, &row); s < 0) return s;
  if (!row->sealed)
    return CopyOut(row->item, row->item.value, record, requiredLen);
  return CopyItemOut(ChangedPath(handle, path), *row, record, requiredLen);
}

HRESULT AdminBaseObject::OpenKey(METADATA_HANDLE handle,
                                 std::u16string_view path, std::uint32_t access,
                                 std::uint32_t timeoutMs,
                                 METADATA_HANDLE* out) {
  ClearErrorDescription();
  const std::uint32_t kKnown =
      METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;
  // At least one of the two permissions must be asked for, and no other bit may be set.
  if (out == nullptr || access == 0 || (access & ~kKnown) != 0) {
    return Error(ERROR_INVALID_PARAMETER);
  }
  const bool write = access & METADATA_PERMISSION_WRITE;
  // Below an open handle only read access can be had. Asking for write gives ERROR_PATH_BUSY under
  // the write handle itself and ERROR_ACCESS_DENIED under a read handle.
  if (handle != METADATA_MASTER_ROOT_HANDLE) {
    auto base = handles_.find(handle);
    if (base == handles_.end()) return Error(ERROR_INVALID_HANDLE);
    // The one write handle a connection may hold is opened from the root.
    if (write)
      return Error(base->second.write ? ERROR_PATH_BUSY : ERROR_ACCESS_DENIED);
  }
  if (write) {
    if (write_open_) return Error(ERROR_PATH_BUSY);
    // The writer's engine is opened for the first write handle and kept for later ones; each
    // handle gets its own transaction on it.
    if (!writer_.engine) {
      if (HRESULT s = opener_(true, &writer_.engine); s < 0) return s;
    }
    KeyId first_new_key = kRootKey;
    // The setting is a floor: a caller passing 0 with least_wait_ms at 500 waits up to 500 ms,
    // while one passing 2000 keeps its 2000.
    if (HRESULT s = BeginWrite(std::max(timeoutMs, settings_.least_wait_ms),
                               &first_new_key);
        s < 0) {
      return s;
    }
    // Others may have written since this session's last transaction.
    writer_.BeganWrite(first_new_key);
    first_new_key_ = first_new_key;
    changes_.Clear();
    // The last transaction's id must not carry over, or the first write to that same key would go
    // unnoted in this one.
    last_changed_ = kNoKey;
    write_open_ = true;
  }

  Target target;
  HRESULT status = S_OK;
  // Not left to Locate, which gives the master root the snapshot session: a write handle's key has
  // to be looked up in the writer's transaction.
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
    // The transaction began above for this handle alone. Without the rollback and the reset, a
    // path that does not exist would keep further write handles out.
    if (write) {
      writer_.engine->Rollback();
      write_open_ = false;
    }
    return status;
  }

  // The handle keeps its path, key id and depth, so later calls start from that key and not from
  // the root. *out is set here at the end and is left untouched by a failed open.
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

// Nothing was sent in a transaction that did not begin: trying again, on
// whichever server now takes writes, cannot do anything twice.
HRESULT AdminBaseObject::BeginWrite(std::uint32_t timeout_ms,
                                    KeyId* first_new_key) {
  return RetryWhileUnreached(settings_.write_retry_ms, [&] {
    return writer_.engine->BeginWrite(timeout_ms, first_new_key);
  });
}

// Closing a read handle just forgets it. Closing the write handle ends its transaction, and the
// status returned is that of recording the revision or of the commit, so a caller must check it to
// know whether its changes were kept. The handle is gone whatever the status.
HRESULT AdminBaseObject::CloseKey(METADATA_HANDLE handle) {
  ClearErrorDescription();
  auto it = handles_.find(handle);
  if (it == handles_.end()) return Error(ERROR_INVALID_HANDLE);
  const bool write = it->second.write;
  handles_.erase(it);
  // Remembered keys found through this handle are dropped with it, as a closed handle must be
  // refused and not answered from memory.
  if (last_key_.handle == handle) last_key_.valid = false;
  if (last_child_.parent.handle == handle) last_child_.parent.valid = false;
  if (!write) return S_OK;
  // Cleared before the commit is tried, so a failure there does not block the next write handle.
  write_open_ = false;
  HRESULT status = S_OK;
  // A transaction that changed nothing takes no revision.
  if (!changes_.empty()) {
    std::uint64_t revision = 0;
    // Written in the same transaction as the changes it describes, so both are committed or
    // neither is. The list is cleared after encoding, even if recording fails.
    status = writer_.engine->RecordRevision(
        changes_.Encode(), settings_.history_revisions, &revision);
    changes_.Clear();
    if (status < 0) writer_.engine->Rollback();
  }
  // Also reached when nothing changed, since the transaction still has to be ended.
  if (status >= 0) status = writer_.engine->Commit();
  if (status < 0) writer_.KeysChanged();  // what it made is undone
  return status;
}

std::u16string AdminBaseObject::ChangedPath(METADATA_HANDLE handle,
                                            std::u16string_view path) {
  std::u16string changed;
  PathFrom(handle, path, &changed);
  return changed;
}

// Joins the handle's path and the split names into one form, so that the same key yields the same
// text however it was reached: "1/Root" under a handle at "LM/W3SVC" gives "LM/W3SVC/1/Root". A
// handle with no entry in handles_ adds no prefix. It overwrites path_names_, which is scratch
// space.
void AdminBaseObject::PathFrom(METADATA_HANDLE handle, std::u16string_view path,
                               std::u16string* out) {
  out->clear();
  if (auto it = handles_.find(handle); it != handles_.end()) {
    out->append(it->second.path);
  }
  // The path was split and found before: it splits.
  if (SplitKeyPath(path, &path_names_) == 0) {
    for (std::u16string_view name : path_names_) {
      if (!out->empty()) out->push_back(u'/');
      out->append(name);
    }
  }
}

HRESULT AdminBaseObject::CheckStore(std::size_t max_problems,
                                    StoreCheckReport* report) {
  ClearErrorDescription();
  if (report == nullptr) return E_POINTER;
  *report = StoreCheckReport{};
  // A session of its own, so that the check reads a new snapshot and leaves those of open handles
  // alone.
  std::unique_ptr<StoreSession> session;
  if (HRESULT s = opener_(false, &session); s < 0) return s;
  if (HRESULT s = session->BeginSnapshot(); s < 0) return s;
  HRESULT status = CheckStoreRows(session.get(), max_problems, report);
  // The secure items are read as a walk reads them, which rows that do
  // not hold together may stop: the problems found say why.
  if (status >= 0 && report->found == 0) {
    status = CheckSecureItems(session.get(), max_problems, report);
  }
  // Ending the snapshot must not replace the reason for a failure.
  std::u16string why = TakeErrorDescription();
  session->Rollback();
  ClearErrorDescription();
  if (status < 0) SetErrorDescription(std::move(why));
  return status;
}

// Runs read inside a snapshot begun for this one call, so all its queries agree with each other
// and the next call can see newer commits. The snapshot is ended whether read succeeds or not,
// which leaves the kept session ready for another.
HRESULT AdminBaseObject::ReadHistory(const std::function<HRESULT()>& read) {
  if (!history_) {
    if (HRESULT s = opener_(false, &history_); s < 0) return s;
  }
  if (HRESULT s = history_->BeginSnapshot(); s < 0) return s;
  const HRESULT status = read();
  // Ending the snapshot must not replace the reason for a failure.
  std::u16string why = TakeErrorDescription();
  history_->Rollback();
  ClearErrorDescription();
  if (status < 0) SetErrorDescription(std::move(why));
  return status;
}

HRESULT AdminBaseObject::GetRevisions(RevisionSpan* span) {
  ClearErrorDescription();
  if (span == nullptr) return E_POINTER;
  *span = RevisionSpan();
  return ReadHistory([&]() -> HRESULT {
    if (HRESULT s = history_->ReadRevisionSpan(&span->newest, &span->oldest);
        s < 0) {
      return s;
    }
    // A newest revision of 0 means that there is no history yet; it also keeps the subtraction
    // below from wrapping.
    if (span->newest == 0) return S_OK;
    std::vector<RevisionRecord> records;
    // Lists one record after the one before the newest: with newest at 12, the first after 11. If
    // it is not there, the identity keeps its default and the call still succeeds.
    if (HRESULT s = history_->ListRevisions(span->newest - 1, 1, &records);
        s < 0) {
      return s;
    }
    if (records.size() == 1 && records[0].revision == span->newest) {
      span->identity = records[0].identity;
    }
    return S_OK;
  });
}

namespace {

std::u16string Hex16(std::uint64_t identity) {
  return U16(IdentityText(identity));
}

}  // namespace

// Reads one batch of revisions that follow after and gives those that changed something at or
// below key. *reached moves on past revisions that touched nothing there too, so a caller passes
// it back as the next after, and has caught up when it no longer moves. If after carries an
// identity, the store's own record of that revision must have the same one, or the places the
// caller knows no longer belong to this history.
HRESULT AdminBaseObject::ReadChanges(std::u16string_view key,
                                     const RevisionPosition& after,
                                     std::size_t max_paths,
                                     std::vector<StoreRevision>* out,
                                     RevisionPosition* reached) {
  ClearErrorDescription();
  if (out == nullptr || reached == nullptr) return E_POINTER;
  out->clear();
  *reached = after;
  std::vector<std::u16string_view> names;
  if (std::uint16_t code = SplitKeyPath(key, &names)) return Error(code);
  // Rebuilt from the split names to have the form in which changes are noted, without a leading
  // '/'. The root gives an empty path.
  std::u16string watched;
  for (std::u16string_view name : names) watched = ChildPath(watched, name);
  // Revisions read per call: a batch of records, each up to kMaxChangePaths
  // paths.
  constexpr std::size_t kRevisionBatch = 64;
  // A place whose identity is known is checked against the store's record
  // of its revision, read with the batch.
  const bool checked = after.identity != 0 && after.revision > 0;
  auto rewritten = [&](const std::u16string& now) {
    SetErrorDescription(u"revision " + DecimalText(after.revision) +
                        u" (identity " + Hex16(after.identity) +
                        u") is not in the store's history, which has " + now +
                        u": the history was rewritten since it was read (a "
                        u"failover lost the commits that had it, or the "
                        u"store was restored), and what changed since cannot "
                        u"be told");
    return Error(ERROR_REVISION_MISMATCH);
  };
  return ReadHistory([&]() -> HRESULT {
    std::uint64_t newest = 0, oldest = 1;
    if (HRESULT s = history_->ReadRevisionSpan(&newest, &oldest); s < 0) {
      return s;
    }
    if (after.revision > newest) {
      if (checked) {
        return rewritten(u"revisions up to " + DecimalText(newest) + u" only");
      }
      SetErrorDescription(u"revision " + DecimalText(after.revision) +
                          u" is newer than the store's newest, " +
                          DecimalText(newest));
      return Error(ERROR_NOT_FOUND);
    }
    if (after.revision == newest && !checked) return S_OK;
    // When checked, the batch starts with the known revision itself and is one longer to make up
    // for it: after 40, records 40 to 104 are asked for, 40 to compare and 64 to report.
    // Unchecked, it is 41 to 104.
    const std::uint64_t first = checked ? after.revision : after.revision + 1;
    // With revisions held from 12 on, an unchecked caller at 11 can go on, but one at 9 needs 10
    // and 11, which are gone. A checked caller at 11 is refused as well, since the record to
    // compare with is no longer held.
    if (first < oldest) {
      SetErrorDescription(
          u"the store no longer holds the changes of revision " +
          DecimalText(first) + u": it holds revisions " + DecimalText(oldest) +
          u" to " + DecimalText(newest));
      return Error(ERROR_NOT_FOUND);
    }
    std::vector<RevisionRecord> records;
    if (HRESULT s = history_->ListRevisions(
            first - 1, kRevisionBatch + (checked ? 1 : 0), &records);
        s < 0) {
      return s;
    }
    ChangeSet changes;
    std::vector<std::u16string> paths;
    std::uint64_t expected = first;
    for (const RevisionRecord& record : records) {
      // A revision the history lacks would be skipped in silence.
      if (record.revision != expected) {
        // Names the whole gap: expecting 42 and meeting 43 reports revision 42, while meeting 45
        // reports revisions 42 to 44.
        SetErrorDescription(u"the store is damaged: its history lacks " +
                            (record.revision == expected + 1
                                 ? u"revision " + DecimalText(expected)
                                 : u"revisions " + DecimalText(expected) +
                                       u" to " +
                                       DecimalText(record.revision - 1)));
        return Error(ERROR_FILE_CORRUPT);
      }
      expected = record.revision + 1;
      // Met in a checked read alone, where the known revision comes first. It is compared and
      // passed over, as the caller already has its changes.
      if (record.revision == after.revision) {
        if (record.identity != after.identity) {
          return rewritten(u"identity " + Hex16(record.identity) + u" for it");
        }
        continue;
      }
      if (!ChangeSet::Decode(record.changes, &changes)) {
        SetErrorDescription(u"the record of revision " +
                            DecimalText(record.revision) + u" is damaged");
        return E_FAIL;
      }
      // Set before the paths are filtered, so that a batch with no changes under the key still
      // moves the caller forward.
      reached->revision = record.revision;
      reached->identity = record.identity;
      changes.Under(watched, &paths);
      if (paths.empty()) continue;
      StoreRevision& r = out->emplace_back();
      r.revision = record.revision;
      r.identity = record.identity;
      for (std::u16string& path : paths) {
        // Paths beyond the limit are counted but not kept: five paths with max_paths at 2 give two
        // paths and a more of 3.
        if (r.paths.size() == max_paths) {
          ++r.more;
        } else {
          r.paths.push_back(u"/" + path);
        }
      }
    }
    // expected moves with each record, so its still being first means that no record came back at
    // all.
    if (checked && expected == first) {
      // The span said the record was there; the snapshot holds it.
      SetErrorDescription(
          u"the store is damaged: its history lacks "
          u"revision " +
          DecimalText(first));
      return Error(ERROR_FILE_CORRUPT);
    }
    return S_OK;
  });
}

// Waits on the history session outside a snapshot, as ReadHistory ends the one it began before it
// returns.
HRESULT AdminBaseObject::WaitForCommit(std::uint32_t timeout_ms) {
  ClearErrorDescription();
  if (!history_) {
    if (HRESULT s = opener_(false, &history_); s < 0) return s;
  }
  return history_->WaitForCommit(timeout_ms);
}

}  // namespace mb
