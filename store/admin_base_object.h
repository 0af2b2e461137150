// The Admin Base Object of the metabase store, over any engine that
// provides StoreSession.
//
// It alone holds the store's semantics: handles and their rights, the
// rules for paths, names, depth, value sizes and secure items
// (store_rules.h), and the statuses. Engines only keep rows. Reads through
// the master root handle (and read handles) go to a snapshot session that
// begins at the first such read and lasts until Release; a write handle is
// one transaction in a second session, committed by CloseKey and rolled
// back when the object is released without it. A write transaction that
// changed something is recorded at its commit as the store's next revision,
// with the paths it changed (change_set.h). Its second interface,
// IMetabaseStoreCheck, checks the whole store in a session of its own; its
// third, IMetabaseStoreHistory, reads the history of revisions and waits
// for commits in another.
#ifndef MBPORT_STORE_ADMIN_BASE_OBJECT_H_
#define MBPORT_STORE_ADMIN_BASE_OBJECT_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metabase/admin_base.h"
#include "store/change_set.h"
#include "store/enum_cursor.h"
#include "store/flat_index.h"
#include "store/key_resolver.h"
#include "store/session_view.h"
#include "store/settings.h"
#include "store/store_check.h"
#include "store/store_history.h"
#include "store/store_session.h"

namespace mb {

class AdminBaseObject : public IMSAdminBase,
                        public IMetabaseStoreCheck,
                        public IMetabaseStoreHistory {
 public:
  // Opens an engine session: for_write false for the snapshot session,
  // true for the one write handles use.
  using SessionOpener = std::function<HRESULT(
      bool for_write, std::unique_ptr<StoreSession>* session)>;

  // The object starts with one reference. A write handle waits at least
  // settings.least_wait_ms for another writer's lock, however short a wait
  // its caller asks for, its opening is tried again for
  // settings.write_retry_ms while no connection can be made, and its
  // commit keeps settings.history_revisions revisions of history.
  explicit AdminBaseObject(SessionOpener opener, StoreSettings settings = {});

  // IUnknown, for every interface: IID_IUnknown gives the IMSAdminBase.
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

  // IMetabaseStoreCheck: in a snapshot session opened for the check and
  // closed after it.
  [[nodiscard]] HRESULT CheckStore(std::size_t max_problems,
                                   StoreCheckReport* report) override;

  // IMetabaseStoreHistory. A failure that is a lost connection (or one
  // that cannot be made) is 59, ERROR_UNEXP_NET_ERR: the caller may try
  // again, and the next call connects afresh.
  [[nodiscard]] HRESULT GetRevisions(RevisionSpan* span) override;
  [[nodiscard]] HRESULT ReadChanges(std::u16string_view key,
                                    const RevisionPosition& after,
                                    std::size_t max_paths,
                                    std::vector<StoreRevision>* out,
                                    RevisionPosition* reached) override;
  [[nodiscard]] HRESULT WaitForCommit(std::uint32_t timeout_ms) override;

 private:
  ~AdminBaseObject() override;

  // The writer's BeginWrite, tried again while its connection cannot be
  // made, for up to settings_.write_retry_ms.
  [[nodiscard]] HRESULT BeginWrite(std::uint32_t timeout_ms,
                                   KeyId* first_new_key);

  // The last key LocateKey found, by its handle and its path as given: the
  // walker and the importer name one key many times in a row, and this
  // spares them parsing and resolving the path each time. Stale once its
  // handle closes or its session's caches are cleared.
  struct LastKey {
    bool valid = false;
    METADATA_HANDLE handle = 0;
    std::u16string path;
    SessionView* session = nullptr;
    std::uint64_t generation = 0;
    KeyId key = kNoKey;
    std::size_t depth = 0;  // key's, in names below the master root
    // Keys that leading parts of path were located as, shortest first, by
    // the number of units they take: a walk goes down a path and comes
    // back up it. Learnt under the same handle and generation as key.
    struct Ancestor {
      std::size_t length;
      KeyId key;
      std::size_t depth;
    };
    std::vector<Ancestor> ancestors;
    // Whether target may be located as this key, for a write or not.
    bool Matches(METADATA_HANDLE h, bool for_write,
                 const SessionView* writer) const {
      return valid && handle == h && generation == session->generation() &&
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
    SessionView* session = nullptr;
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
  // LocateKey's way for a path that is not the last one: kept apart so that
  // LocateKey, asked for the same path item after item, stays small enough
  // to be inlined.
  [[nodiscard]] HRESULT LocateOtherKey(METADATA_HANDLE handle,
                                       std::u16string_view path, bool for_write,
                                       Target* target, KeyId* key);
  [[nodiscard]] HRESULT Resolve(const Target& target, bool create, KeyId* key,
                                bool* created = nullptr,
                                std::size_t* first_made = nullptr);
  [[nodiscard]] HRESULT EnsureSnapshot();
  // The path a change at path from handle is recorded under.
  std::u16string ChangedPath(METADATA_HANDLE handle, std::u16string_view path);
  // Runs read in a snapshot of the history session, begun for it and ended
  // after it; the reason for a failure is kept.
  [[nodiscard]] HRESULT ReadHistory(const std::function<HRESULT()>& read);
  // An enumeration of key's children (or items) ended after listed of
  // them: 1392 when the key's row counts another number.
  [[nodiscard]] HRESULT CheckListed(SessionView* session, KeyId key,
                                    std::uint32_t listed, bool items);
  [[nodiscard]] HRESULT ChildAt(SessionView* session, KeyId key,
                                std::uint32_t index, const ChildKey** child);
  [[nodiscard]] HRESULT ItemAt(SessionView* session, KeyId key,
                               std::uint32_t index, const StoredItem** item);

  SessionOpener opener_;
  StoreSettings settings_;
  std::uint32_t refs_ = 1;
  SessionView snapshot_;
  SessionView writer_;
  bool write_open_ = false;
  std::map<METADATA_HANDLE, OpenHandle> handles_;
  LastKey last_key_;
  LastChild last_child_;
  METADATA_HANDLE next_handle_ = 1;
  Item scratch_;  // the item SetData writes, its storage reused
  // Storage reused by the calls that locate one key each (no call locates
  // two), and by AddKey for the path of what it made.
  Target target_;
  std::u16string made_path_;
  // What the write transaction has changed, and the key whose items were
  // recorded last: the importer writes a key's items in a row.
  ChangeSet changes_;
  KeyId last_changed_ = kNoKey;
  // Keys from this id on were made by the write transaction.
  KeyId first_new_key_ = kRootKey;
  std::unique_ptr<StoreSession> history_;  // IMetabaseStoreHistory's
};

}  // namespace mb

#endif  // MBPORT_STORE_ADMIN_BASE_OBJECT_H_
