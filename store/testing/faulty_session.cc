/*
 * Passes a store session's calls on to an inner session, except those a test has chosen to fail.
 * Every operation but Commit and Rollback goes through Run, which asks the shared EngineFaults
 * whether a failure is waiting for this call number; if so, its status comes back and the inner
 * session never sees the call. Commit asks for itself because its failure must also end the
 * transaction. The counts live in EngineFaults, so sessions sharing one are counted together;
 * nothing here locks them, so such sessions must not be called at the same time.
 */
#include "store/testing/faulty_session.h"

namespace mb {

// The call is counted whether or not it fails. After two FindChild calls, FailNext files its
// failure under 3; the next call raises the count to 3, finds the entry and fails, and the fourth
// goes through. A failure filed under a number already passed is never met.
HRESULT EngineFaults::Next(EngineOp op) {
  const int n = ++counts_[op];
  auto it = failures_.find({op, n});
  if (it == failures_.end()) return S_OK;
  // Status and reason are taken out before the erase, which destroys the entry they are in.
  const HRESULT status = it->second.first;
  SetErrorDescription(std::move(it->second.second));
  failures_.erase(it);
  return status;
}

// Owns the inner session and borrows the faults. When a call is made to fail, its out parameters
// stay as the caller had them, since only the inner session writes them.
class FaultySession : public StoreSession {
 public:
  FaultySession(std::unique_ptr<StoreSession> inner, EngineFaults* faults)
      : inner_(std::move(inner)), faults_(faults) {}

  HRESULT BeginSnapshot() override {
    return Run(EngineOp::kBeginSnapshot,
               [&] { return inner_->BeginSnapshot(); });
  }
  // After an injected failure the inner session has no transaction open and *first_new_key is not
  // set.
  HRESULT BeginWrite(std::uint32_t timeout_ms, KeyId* first_new_key) override {
    return Run(EngineOp::kBeginWrite,
               [&] { return inner_->BeginWrite(timeout_ms, first_new_key); });
  }
  HRESULT Commit() override {
    // A failed commit leaves nothing of the transaction, as an engine's
    // does.
    if (HRESULT s = faults_->Next(EngineOp::kCommit); s < 0) {
      // The inner Commit was not called, so its transaction is still open; without this rollback
      // its changes and the write lock would stay.
      inner_->Rollback();
      return s;
    }
    return inner_->Commit();
  }
  // Has no EngineOp, so a test can neither fail it nor count it.
  void Rollback() override { inner_->Rollback(); }
  HRESULT FindChild(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    return Run(EngineOp::kFindChild,
               [&] { return inner_->FindChild(parent, name, child); });
  }
  // Counts as one call however many names it walks. Lookups the inner session makes for itself do
  // not pass through this wrapper and so do not count as kFindChild.
  HRESULT FindPath(KeyId base, std::span<const std::u16string_view> names,
                   std::optional<std::uint32_t> item,
                   std::vector<KeyId>* ids) override {
    return Run(EngineOp::kFindPath,
               [&] { return inner_->FindPath(base, names, item, ids); });
  }
  HRESULT InsertKey(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    return Run(EngineOp::kInsertKey,
               [&] { return inner_->InsertKey(parent, name, child); });
  }
  HRESULT DeleteSubtree(KeyId key, bool keep_key) override {
    return Run(EngineOp::kDeleteSubtree,
               [&] { return inner_->DeleteSubtree(key, keep_key); });
  }
  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       std::vector<ChildKey>* out) override {
    return Run(EngineOp::kListChildren,
               [&] { return inner_->ListChildren(parent, after, limit, out); });
  }
  // Each page a caller fetches is a call of its own: failing the second call breaks a listing
  // after its first page.
  HRESULT ListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                    std::size_t byte_budget,
                    std::vector<StoredItem>* out) override {
    return Run(EngineOp::kListItems, [&] {
      return inner_->ListItems(key, after_row, limit, byte_budget, out);
    });
  }
  HRESULT FindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                   bool* found) override {
    return Run(EngineOp::kFindItem,
               [&] { return inner_->FindItem(key, identifier, item, found); });
  }
  HRESULT FindItemAttributes(KeyId key, std::uint32_t identifier,
                             std::uint32_t* attributes, bool* found) override {
    return Run(EngineOp::kFindItemAttributes, [&] {
      return inner_->FindItemAttributes(key, identifier, attributes, found);
    });
  }
  HRESULT ListItemAttributes(KeyId key, std::size_t limit,
                             std::vector<ItemAttributes>* out,
                             bool* complete) override {
    return Run(EngineOp::kListItemAttributes, [&] {
      return inner_->ListItemAttributes(key, limit, out, complete);
    });
  }
  HRESULT MayHoldClearItems(KeyId key, bool* may) override {
    return Run(EngineOp::kMayHoldClearItems,
               [&] { return inner_->MayHoldClearItems(key, may); });
  }
  HRESULT ClearItemsSealed(KeyId key) override {
    return Run(EngineOp::kClearItemsSealed,
               [&] { return inner_->ClearItemsSealed(key); });
  }
  HRESULT InsertItem(KeyId key, const Item& item, bool sealed) override {
    return Run(EngineOp::kInsertItem,
               [&] { return inner_->InsertItem(key, item, sealed); });
  }
  HRESULT ReplaceItem(KeyId key, const Item& item, bool sealed) override {
    return Run(EngineOp::kReplaceItem,
               [&] { return inner_->ReplaceItem(key, item, sealed); });
  }
  HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                     bool* found) override {
    return Run(EngineOp::kDeleteItem,
               [&] { return inner_->DeleteItem(key, identifier, found); });
  }
  HRESULT DeleteAllItems(KeyId key, bool* any) override {
    return Run(EngineOp::kDeleteAllItems,
               [&] { return inner_->DeleteAllItems(key, any); });
  }
  HRESULT ReadKeyCounts(KeyId key, KeyCounts* counts, bool* kept) override {
    return Run(EngineOp::kReadKeyCounts,
               [&] { return inner_->ReadKeyCounts(key, counts, kept); });
  }
  // An injected failure comes before the visitor gets its first row, so a scan cannot be made to
  // stop halfway this way.
  HRESULT ScanKeys(const KeyRowVisitor& visit) override {
    return Run(EngineOp::kScanKeys, [&] { return inner_->ScanKeys(visit); });
  }
  HRESULT ScanItems(const ItemRowVisitor& visit) override {
    return Run(EngineOp::kScanItems, [&] { return inner_->ScanItems(visit); });
  }
  HRESULT RecordRevision(std::string_view changes, std::uint64_t keep,
                         std::uint64_t* revision) override {
    return Run(EngineOp::kRecordRevision,
               [&] { return inner_->RecordRevision(changes, keep, revision); });
  }
  HRESULT ReadRevisionSpan(std::uint64_t* newest,
                           std::uint64_t* oldest) override {
    return Run(EngineOp::kReadRevisionSpan,
               [&] { return inner_->ReadRevisionSpan(newest, oldest); });
  }
  HRESULT ListRevisions(std::uint64_t after, std::size_t limit,
                        std::vector<RevisionRecord>* out) override {
    return Run(EngineOp::kListRevisions,
               [&] { return inner_->ListRevisions(after, limit, out); });
  }
  // An injected failure comes back at once, without waiting any of timeout_ms.
  HRESULT WaitForCommit(std::uint32_t timeout_ms) override {
    return Run(EngineOp::kWaitForCommit,
               [&] { return inner_->WaitForCommit(timeout_ms); });
  }
  HRESULT CheckStorage(std::vector<std::string>* problems) override {
    return Run(EngineOp::kCheckStorage,
               [&] { return inner_->CheckStorage(problems); });
  }

 private:
  template <typename Call>
  HRESULT Run(EngineOp op, Call call) {
    // Only a negative status stops the call. An injected success status such as S_FALSE is used
    // up, and the call still runs and gives its own result.
    if (HRESULT s = faults_->Next(op); s < 0) return s;
    return call();
  }

  std::unique_ptr<StoreSession> inner_;
  EngineFaults* faults_;
};

// The returned session destroys inner along with itself but leaves faults alone, so a test can
// still read the counts afterwards.
std::unique_ptr<StoreSession> WithFaults(std::unique_ptr<StoreSession> inner,
                                         EngineFaults* faults) {
  return std::make_unique<FaultySession>(std::move(inner), faults);
}

}  // namespace mb
