// An engine session around another that fails the calls it is told to,
// with a status and the reason an engine would give, for testing the Admin
// Base Object's own failure branches (a failed fetch, a failed commit, a
// rollback) on any engine.
#ifndef MBPORT_STORE_TESTING_FAULTY_SESSION_H_
#define MBPORT_STORE_TESTING_FAULTY_SESSION_H_

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "store/store_session.h"

namespace mb {

enum class EngineOp {
  kBeginSnapshot,
  kBeginWrite,
  kCommit,
  kFindChild,
  kFindPath,
  kInsertKey,
  kDeleteSubtree,
  kListChildren,
  kListItems,
  kFindItem,
  kFindItemAttributes,
  kListItemAttributes,
  kMayHoldClearItems,
  kClearItemsSealed,
  kInsertItem,
  kReplaceItem,
  kDeleteItem,
  kDeleteAllItems,
  kReadKeyCounts,
  kScanKeys,
  kScanItems,
  kCheckStorage,
  kRecordRevision,
  kReadRevisionSpan,
  kListRevisions,
  kWaitForCommit,
};

// The engine failures to inject, shared by the sessions of one test.
class EngineFaults {
 public:
  // Makes the nth call (1-based) of op, counted over every session that
  // shares this object, fail with status without reaching the engine, and
  // set the thread's error description to reason.
  void Fail(EngineOp op, int nth, HRESULT status, std::u16string reason) {
    failures_[{op, nth}] = {status, std::move(reason)};
  }
  // Makes the next call of op fail so.
  void FailNext(EngineOp op, HRESULT status, std::u16string reason) {
    Fail(op, count(op) + 1, status, std::move(reason));
  }
  // Calls of op so far.
  int count(EngineOp op) const {
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  friend class FaultySession;
  // The injected status for this call of op, or S_OK.
  HRESULT Next(EngineOp op);

  std::map<EngineOp, int> counts_;
  std::map<std::pair<EngineOp, int>, std::pair<HRESULT, std::u16string>>
      failures_;
};

// inner's calls, but those faults says to fail. faults must outlive it.
std::unique_ptr<StoreSession> WithFaults(std::unique_ptr<StoreSession> inner,
                                         EngineFaults* faults);

}  // namespace mb

#endif  // MBPORT_STORE_TESTING_FAULTY_SESSION_H_
