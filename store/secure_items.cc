/*
 * Walks a key and everything below it, handing its secure items to a callback with the id and path
 * of the key that holds them. The walk is depth first on an explicit stack, and a key's items are
 * visited before its children. Items and children are listed in batches, each resumed after the
 * last row or id seen. The first failure, from the session or the callback, ends the walk and is
 * returned.
 */
#include "store/secure_items.h"

#include <vector>

#include "metabase/status.h"
#include "platform/format.h"
#include "store/row_engine.h"
#include "store/store_rules.h"

namespace mb {
namespace {

// Rows asked for per call, and the value bytes a batch of items may hold.
constexpr std::size_t kBatchRows = kFirstBatchRows;
constexpr std::size_t kBatchBytes = kFirstBatchBytes;

struct Frame {
  KeyId id;
  std::u16string path;
  std::size_t depth;
  std::vector<ChildKey> children;  // the batch being visited
  std::size_t next = 0;            // in children
  bool listed_all = false;         // no batch after this one
};

HRESULT VisitItems(StoreSession* session, const Frame& frame,
                   const SecureItemVisit& visit,
                   std::vector<StoredItem>* items) {
  for (std::int64_t after = 0;;) {
    if (HRESULT s =
            session->ListItems(frame.id, after, kBatchRows, kBatchBytes, items);
        s < 0) {
      return s;
    }
    // Only an empty batch ends the loop: the byte limit can cut a batch short while more items
    // follow.
    if (items->empty()) return S_OK;
    for (const StoredItem& item : *items) {
      if ((item.item.attributes & METADATA_SECURE) == 0) continue;
      if (HRESULT s = visit(frame.id, frame.path, item); s < 0) return s;
    }
    after = items->back().row;
  }
}

}  // namespace

HRESULT VisitSecureItems(StoreSession* session, KeyId top,
                         const std::u16string& top_path, std::size_t depth,
                         const SecureItemVisit& visit) {
  std::vector<Frame> stack;
  // One buffer serves every key, so an item passed to visit is good only during that call.
  std::vector<StoredItem> items;
  stack.push_back({top, top_path, depth, {}, 0, false});
  if (HRESULT s = VisitItems(session, stack.back(), visit, &items); s < 0) {
    return s;
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      if (frame.listed_all) {
        stack.pop_back();
        continue;
      }
      const KeyId after = frame.children.empty() ? 0 : frame.children.back().id;
      if (HRESULT s = session->ListChildren(frame.id, after, kBatchRows,
                                            &frame.children);
          s < 0) {
        return s;
      }
      frame.next = 0;
      // With exactly kBatchRows children, a second, empty listing sets this, and the next turn
      // pops the frame.
      frame.listed_all = frame.children.size() < kBatchRows;
      continue;
    }
    const ChildKey& child = frame.children[frame.next++];
    // This also ends the walk if damaged rows make a key its own descendant.
    if (frame.depth + 1 > kMaxKeyDepth) {
      SetErrorDescription(u"the store is damaged: key #" +
                          DecimalText(child.id) + u" lies more than " +
                          DecimalText(kMaxKeyDepth) + u" levels deep");
      return StatusFromError(ERROR_FILE_CORRUPT);
    }
    // Below an empty top path, A and then C give "A" and "A/C", with no leading slash.
    std::u16string path = frame.path;
    if (!path.empty()) path.push_back(u'/');
    path.append(child.name);
    // frame is not used past this point: the push may move it.
    stack.push_back({child.id, std::move(path), frame.depth + 1, {}, 0, false});
    if (HRESULT s = VisitItems(session, stack.back(), visit, &items); s < 0) {
      return s;
    }
  }
  return S_OK;
}

}  // namespace mb
