// The Admin Base Object of the metabase store, over any engine that
// provides StoreSession.
//
// It owns the semantics that do not depend on the engine: handles and
// their rights, path and name rules, the depth cap, statuses, the secure
// rule, and the caches that make enumeration O(1) per step. Reads through
// the master root handle (and read handles) go to a snapshot session that
// begins at the first such read and lasts until Release; a write handle is
// one transaction in a second session, committed by CloseKey and rolled
// back when the object is released without it.
#ifndef MBPORT_STORE_ADMIN_BASE_OBJECT_H_
#define MBPORT_STORE_ADMIN_BASE_OBJECT_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "metabase/admin_base.h"
#include "store/store_session.h"

namespace mb {

class AdminBaseObject : public IMSAdminBase {
 public:
  // Opens an engine session: for_write false for the snapshot session,
  // true for the one write handles use.
  using SessionOpener = std::function<HRESULT(
      bool for_write, std::unique_ptr<StoreSession>* session)>;

  // The object starts with one reference.
  explicit AdminBaseObject(SessionOpener opener);

  HRESULT QueryInterface(const IID& iid, void** out) override;
  std::uint32_t AddRef() override;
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

 private:
  ~AdminBaseObject() override;

  // An enumeration in progress: a window of consecutive rows starting at
  // enumeration index first_index, refilled from the engine a batch at a
  // time after last_row, so consecutive indices cost O(1) each.
  template <typename Row>
  struct Cursor {
    std::uint32_t first_index = 0;
    // rows[0, filled) hold the window; rows beyond are storage to reuse.
    std::vector<Row> rows;
    std::size_t filled = 0;
    std::int64_t last_row = 0;
    bool at_end = false;
  };

  // Lets the key cache be searched with views of a path, without copies.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view path) const {
      return std::hash<std::u16string_view>()(path);
    }
  };

  struct Session {
    std::unique_ptr<StoreSession> engine;
    bool in_transaction = false;
    // Key ids by normalised path ("A/B"; "" is the root). Only keys known
    // to exist in this session's view are cached.
    std::unordered_map<std::u16string, KeyId, PathHash, std::equal_to<>> keys;
    std::map<KeyId, Cursor<ChildKey>> child_cursors;
    std::map<KeyId, Cursor<StoredItem>> item_cursors;
    // The one enumeration of each kind kept after its end, so that the
    // walk's second pass over a key's subkeys costs no query.
    KeyId ended_children = kNoKey;
    KeyId ended_items = kNoKey;
    // Rows of an enumeration given up, lent to the next one to start so
    // that their storage is reused.
    std::vector<ChildKey> spare_children;
    std::vector<StoredItem> spare_items;
    // Counts ClearCaches calls, so that what was learnt before one is known
    // to be stale.
    std::uint64_t generation = 0;
    void ClearCaches();
  };

  // The last key LocateKey found, by its handle and its path as given: the
  // walker and the importer name one key many times in a row, and this
  // spares them parsing and resolving the path each time. Stale once its
  // handle closes or its session's caches are cleared.
  struct LastKey {
    bool valid = false;
    METADATA_HANDLE handle = 0;
    std::u16string path;
    Session* session = nullptr;
    std::uint64_t generation = 0;
    KeyId key = kNoKey;
    // Whether target may be located as this key, for a write or not.
    bool Matches(METADATA_HANDLE h, std::uint64_t current, bool for_write,
                 const Session* writer) const {
      return valid && handle == h && generation == current &&
             (!for_write || session == writer);
    }
  };
  // The subkey EnumKeys gave last, by its parent's path as given and its
  // name: a walk names that key next.
  struct LastChild {
    LastKey parent;  // key is the subkey's id
    std::u16string name;
  };

  struct OpenHandle {
    KeyId key;
    std::u16string path;  // normalised, from the master root
    std::size_t depth;
    bool write;
  };

  // Where a path leads: the session to use, and the normalised names from
  // the master root.
  struct Target {
    Session* session = nullptr;
    std::u16string base_path;
    KeyId base_key = kRootKey;
    std::size_t base_depth = 0;
    std::vector<std::u16string_view> names;
  };

  [[nodiscard]] HRESULT Locate(METADATA_HANDLE handle, std::u16string_view path,
                               bool for_write, Target* target);
  // Locate, then Resolve without creating: 3 when the key is not there.
  [[nodiscard]] HRESULT LocateKey(METADATA_HANDLE handle,
                                  std::u16string_view path, bool for_write,
                                  Target* target, KeyId* key);
  // Resolves target to a key id; kNoKey when the key does not exist. With
  // create, missing keys are made and *created tells whether any was.
  [[nodiscard]] HRESULT Resolve(const Target& target, bool create, KeyId* key,
                                bool* created = nullptr);
  [[nodiscard]] HRESULT EnsureSnapshot();
  // The index-th row of an enumeration of key, served from *cursors and
  // refilled through fetch(after_row, rows, at_end).
  template <typename Row, typename Fetch>
  [[nodiscard]] static HRESULT RowAt(std::map<KeyId, Cursor<Row>>* cursors,
                                     KeyId* ended, std::vector<Row>* spare,
                                     KeyId key, std::uint32_t index,
                                     Fetch fetch, const Row** row);
  [[nodiscard]] HRESULT ChildAt(Session* session, KeyId key,
                                std::uint32_t index, const ChildKey** child);
  [[nodiscard]] HRESULT ItemAt(Session* session, KeyId key, std::uint32_t index,
                               const StoredItem** item);

  SessionOpener opener_;
  std::uint32_t refs_ = 1;
  Session snapshot_;
  Session writer_;
  bool write_open_ = false;
  std::map<METADATA_HANDLE, OpenHandle> handles_;
  LastKey last_key_;
  LastChild last_child_;
  METADATA_HANDLE next_handle_ = 1;
};

}  // namespace mb

#endif  // MBPORT_STORE_ADMIN_BASE_OBJECT_H_
