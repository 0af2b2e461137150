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
// for commits in another; its fourth, IMetabaseStoreKeys, lists and seals
// again secure items; its fifth, IMetabaseStoreItems, empties a key.
//
// A secure item's value is sealed (item_sealer.h) as SetData stores it and
// opened as GetData and EnumData copy it out, here and nowhere else, so
// that every engine keeps only sealed values and nothing changes above
// this interface for a holder of the key file. The key file is read once
// for the object's life, at its first secure item, and made, with a first
// key, at its first seal when there is none. A secure item that no key
// opens reads as access denied (5), the reason saying why.
#ifndef MBPORT_STORE_ADMIN_BASE_OBJECT_H_
#define MBPORT_STORE_ADMIN_BASE_OBJECT_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metabase/admin_base.h"
#include "store/change_set.h"
#include "store/enum_cursor.h"
#include "store/flat_index.h"
#include "store/item_sealer.h"
#include "store/key_resolver.h"
#include "store/key_ring.h"
#include "store/key_source.h"
#include "store/secret_bytes.h"
#include "store/session_view.h"
#include "store/settings.h"
#include "store/store_check.h"
#include "store/store_history.h"
#include "store/store_items.h"
#include "store/store_keys.h"
#include "store/store_session.h"

namespace mb {

class AdminBaseObject : public IMSAdminBase,
                        public IMetabaseStoreCheck,
                        public IMetabaseStoreHistory,
                        public IMetabaseStoreKeys,
                        public IMetabaseStoreItems {
 public:
  // Opens an engine session: for_write false for the snapshot session,
  // true for the one write handles use.
  using SessionOpener = std::function<HRESULT(
      bool for_write, std::unique_ptr<StoreSession>* session)>;

  // The object starts with one reference. A write handle waits at least
  // settings.least_wait_ms for another writer's lock, however short a wait
  // its caller asks for, its opening is tried again for
  // settings.write_retry_ms while no connection can be made, and its
  // commit keeps settings.history_revisions revisions of history. Secure
  // items' keys come from keys, or, when it is null, from the key file
  // settings.key_file names (with none named, a secure item can be neither
  // written nor read).
  explicit AdminBaseObject(SessionOpener opener, StoreSettings settings = {},
                           std::shared_ptr<KeySource> keys = nullptr);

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

  // IMetabaseStoreKeys (admin_base_sealing.cc).
  [[nodiscard]] HRESULT ListSecureItems(
      std::u16string_view path, bool open,
      const SecureItemVisitor& visit) override;
  [[nodiscard]] HRESULT SealSecureItems(METADATA_HANDLE handle,
                                        std::u16string_view path, bool all,
                                        std::uint64_t* sealed) override;
  [[nodiscard]] HRESULT GetSealKeys(std::vector<SealKeyId>* ids,
                                    std::string* key_file) override;

  // IMetabaseStoreItems.
  [[nodiscard]] HRESULT DeleteAllData(METADATA_HANDLE handle,
                                      std::u16string_view path) override;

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
  // item, when given, is the identifier of the key's item read next, which
  // the session may fetch with the key.
  [[nodiscard]] HRESULT LocateKey(METADATA_HANDLE handle,
                                  std::u16string_view path, bool for_write,
                                  Target* target, KeyId* key,
                                  std::optional<std::uint32_t> item = {});
  // LocateKey's way for a path that is not the last one: kept apart so that
  // LocateKey, asked for the same path item after item, stays small enough
  // to be inlined.
  [[nodiscard]] HRESULT LocateOtherKey(METADATA_HANDLE handle,
                                       std::u16string_view path, bool for_write,
                                       Target* target, KeyId* key,
                                       std::optional<std::uint32_t> item);
  [[nodiscard]] HRESULT Resolve(const Target& target, bool create, KeyId* key,
                                bool* created = nullptr,
                                std::size_t* first_made = nullptr,
                                std::optional<std::uint32_t> item = {});
  [[nodiscard]] HRESULT EnsureSnapshot();
  // The path a change at path from handle is recorded under.
  std::u16string ChangedPath(METADATA_HANDLE handle, std::u16string_view path);
  // ChangedPath into *out, reusing its storage and path_names_: SetData
  // makes it for every secure item it seals, and a new string and vector
  // each time took a fifth of what sealing adds to an import (bushy-tenth
  // with every tenth item secure, callgrind: 76.0M instructions added
  // before, 61.0M after, of 319M).
  void PathFrom(METADATA_HANDLE handle, std::u16string_view path,
                std::u16string* out);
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

  // --- Sealing (admin_base_sealing.cc). A path here is a key's from the
  // master root, its names joined by '/', as ChangedPath gives it.

  // Makes the key file's keys known: read at the first call, and, with
  // to_seal, made when there is no key file yet. 5, the reason in the
  // error description, when they cannot be had.
  [[nodiscard]] HRESULT UseKeys(bool to_seal);
  // Replaces out->value with the value of record (whose fields out holds)
  // sealed for the key at path.
  [[nodiscard]] HRESULT Seal(std::u16string_view path,
                             const METADATA_RECORD& record, Item* out);
  // Copies item's fields and value into the caller's record; a buffer too
  // small for it is said with the sizes, which its status (122) cannot
  // carry.
  [[nodiscard]] static HRESULT CopyOut(const Item& item, std::string_view value,
                                       METADATA_RECORD* record,
                                       std::uint32_t* requiredLen);
  // Copies stored, a sealed item of the key at path, into the caller's
  // record, its value opened.
  [[nodiscard]] HRESULT CopyItemOut(std::u16string_view path,
                                    const StoredItem& stored,
                                    METADATA_RECORD* record,
                                    std::uint32_t* requiredLen);
  // Opens stored's sealed value into opened_; on failure the error
  // description says why, as its reason, also into *why when given.
  [[nodiscard]] HRESULT Open(std::u16string_view path, const StoredItem& stored,
                             std::string* why);
  // Stores stored, an item of key at path, sealed anew under the newest
  // key, its value as before.
  [[nodiscard]] HRESULT SealAgain(StoreSession* engine, KeyId key,
                                  std::u16string_view path,
                                  const StoredItem& stored);
  // After SetData or DeleteData learnt the items of key, at path: seals
  // those an earlier build kept in the clear, the first write that touches
  // them; when there are no keys to seal with, leaves them.
  [[nodiscard]] HRESULT SealClearItems(SessionView* view, KeyId key,
                                       std::u16string_view path);
  // The survey of the check: each secure item of the store its warning (no
  // key opens it, or it is in the clear) or its problem (damaged).
  [[nodiscard]] HRESULT CheckSecureItems(StoreSession* session,
                                         std::size_t max_problems,
                                         StoreCheckReport* report);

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

  // The keys of secure items: read at the first one (keys_read_), the
  // failure to read them, for the object's life, and whether there was no
  // key file then. The sealer uses keys_; opened_ holds a value opened.
  std::shared_ptr<KeySource> key_source_;
  bool keys_read_ = false;
  bool keys_missing_ = false;
  std::string keys_failure_;
  KeyRing keys_;
  ItemSealer sealer_{keys_};
  SecretBytes opened_;
  std::u16string sealed_path_;                   // SetData's, for PathFrom
  std::vector<std::u16string_view> path_names_;  // PathFrom's
  std::vector<StoredItem> clear_batch_;          // SealClearItems'
};

}  // namespace mb

#endif  // MBPORT_STORE_ADMIN_BASE_OBJECT_H_
