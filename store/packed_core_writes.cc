// The packed-row core's writes: keys made and found in a write transaction,
// the open key's items, what is held back until it is written once, and
// the delete of a subtree, checked whole first.
#include <utility>

#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "store/packed_core.h"
#include "store/store_rules.h"

namespace mb {
namespace {

// Changes of children counts, and new keys, held back before they are
// written: enough for the widest fan-out an import makes in one go, few
// enough to bound a writer's memory to a few MiB. A new key's row written
// once, with its items, rather than made and then changed takes a
// bushy-tenth import 28% fewer instructions (bench/instructions: 314.1M
// against 434.7M).
constexpr std::size_t kMaxPendingCounts = 4096;
constexpr std::size_t kMaxUnwrittenKeys = 1 << 17;

}  // namespace

bool PackedCore::Marked(const std::vector<bool>& marks, KeyId key) const {
  const auto slot = static_cast<std::size_t>(key - first_new_key_);
  return slot < marks.size() && marks[slot];
}

void PackedCore::Mark(std::vector<bool>* marks, KeyId key) {
  const auto at = static_cast<std::size_t>(key - first_new_key_);
  GrowMarks(marks, at);
  (*marks)[at] = true;
}

void PackedCore::DiscardPending() {
  open_.Clear();
  more_subkeys_.clear();
  new_with_items_.clear();
  children_written_.clear();
  held_.Clear();
}

HRESULT PackedCore::FindChild(KeyId parent, std::u16string_view name,
                              KeyId* child) {
  *child = kNoKey;
  if (HRESULT s = Begun(); s < 0) return s;
  // Kept in name_bytes_, which InsertKey writes.
  name_bytes_.clear();
  AppendUtf16Le(name, &name_bytes_);
  if (version_ == 0) return S_OK;
  if (mode_ == Mode::kWrite) {
    if (KeyId held = held_.Find(parent, name_bytes_); held != kNoKey) {
      *child = held;
      return S_OK;
    }
    // A key this transaction made has no other children than those.
    if (parent >= first_new_key_ && !Marked(children_written_, parent)) {
      return S_OK;
    }
  }
  if (HRESULT s = engine_->FindChild(parent, name_bytes_, child); s < 0) {
    return s;
  }
  if (*child == kRootKey) {
    *child = kNoKey;
    return Damaged(parent, "the root's row is named as its child");
  }
  return S_OK;
}

// A new key's row waits to be written until its items are known, so that
// it is written once, whole (WriteOpenKey): an import names a key's
// children before it gives their items. Its id is given now.
HRESULT PackedCore::InsertKey(KeyId parent, std::u16string_view name,
                              KeyId* child) {
  *child = kNoKey;
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  KeyId there = kNoKey;
  if (HRESULT s = FindChild(parent, name, &there); s < 0) return s;
  if (there != kNoKey) return S_OK;
  const KeyId id = next_key_++;
  // Past the bound, a key's row is written at once, and its items later:
  // the keys held back stay so, for they come first.
  if (held_.size() >= kMaxUnwrittenKeys) {
    if (HRESULT s = WriteNewKeyRow({.id = id,
                                    .parent = parent,
                                    .name = name_bytes_,
                                    .subkeys = 0,
                                    .items = 0,
                                    .data = {}});
        s < 0) {
      return s;
    }
  } else {
    held_.Add(id, parent, name_bytes_);
  }
  *child = id;
  // The parent's count is written with the parent's row, or at the
  // commit: an import makes a key's children one after the other.
  ++more_subkeys_[parent];
  if (more_subkeys_.size() > kMaxPendingCounts) return WritePending();
  return S_OK;
}

HRESULT PackedCore::DeleteSubtree(KeyId key, bool keep_key) {
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  if (HRESULT s = WritePending(); s < 0) return s;
  open_.Clear();
  KeyRow row;
  if (HRESULT s = CheckSubtree(key, &row); s < 0) return s;
  if (HRESULT s = engine_->DeleteSubtreeRows(key, keep_key, kMaxKeyDepth);
      s < 0) {
    return s;
  }
  // With keep_key the key has no children left; else its parent has one
  // fewer.
  return engine_->UpdateKeyRow(keep_key
                                   ? KeyRowChange::Subkeys(key, -row.subkeys)
                                   : KeyRowChange::Subkeys(row.parent, -1));
}

HRESULT PackedCore::CheckSubtree(KeyId key, KeyRow* row) {
  bool found = false;
  if (HRESULT s = engine_->ReadKeyRow(key, /*with_data=*/false, row, &found);
      s < 0) {
    return s;
  }
  if (HRESULT s = CheckRow(key, *row, found); s < 0) return s;
  // Depth first, without recursion: each key's frame lists its children a
  // batch at a time, each batch's keys going on the stack above it, so the
  // stack holds at most a batch a level.
  struct Frame {
    KeyId id;
    std::int64_t subkeys;  // as its row counts them
    std::size_t level;     // below key
    KeyId after = 0;       // the last child listed
    std::int64_t listed = 0;
  };
  std::vector<Frame> stack{{key, row->subkeys, 0}};
  std::u16string name;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (HRESULT s =
            engine_->ListChildren(frame.id, frame.after, kFirstBatchRows,
                                  /*with_data=*/false, &listed_);
        s < 0) {
      return s;
    }
    if (listed_.empty()) {
      if (frame.listed != frame.subkeys) {
        return Damaged(frame.id, "its row counts " +
                                     std::to_string(frame.subkeys) +
                                     " subkeys and it has " +
                                     std::to_string(frame.listed));
      }
      stack.pop_back();
      continue;
    }
    frame.listed += static_cast<std::int64_t>(listed_.size());
    frame.after = listed_.back().id;
    const KeyId parent = frame.id;
    const std::size_t level = frame.level + 1;
    if (level > kMaxKeyDepth) {
      return Damaged(listed_.front().id,
                     "it lies more than " + std::to_string(kMaxKeyDepth) +
                         " levels below key #" + std::to_string(key));
    }
    for (const KeyRow& child : listed_) {
      if (HRESULT s = CheckChildRow(parent, child, &name); s < 0) return s;
      // A child seen to have no children, as its row counts, is whole.
      if (child.children_seen == 0 && child.subkeys == 0) continue;
      stack.push_back({child.id, child.subkeys, level});
    }
  }
  return S_OK;
}

HRESULT PackedCore::InsertItem(KeyId key, const Item& item, bool sealed) {
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  if (HRESULT s = OpenKey(key); s < 0) return s;
  std::int64_t large_row = 0;
  if (HRESULT s = StoreLargeValue(key, item, &large_row); s < 0) return s;
  return Append(item, large_row, sealed);
}

// A replacement by the very item there (an import over the tree it came
// from) changes nothing of the row: it is not written again. A replaced
// item keeps its place, in its chunk.
HRESULT PackedCore::ReplaceItem(KeyId key, const Item& item, bool sealed) {
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  if (HRESULT s = OpenKey(key); s < 0) return s;
  bool found = false;
  std::size_t at = 0;
  if (HRESULT s = Locate(item.identifier, &found, &at); s < 0) return s;
  if (!found) {
    SetErrorDescription(U16("store " + engine_->shown() + ": key #" +
                            std::to_string(key) + " has no item #" +
                            std::to_string(item.identifier) + " to replace"));
    return E_FAIL;
  }
  std::string_view value;
  open_.list.Get(at, &open_.entry, &value);
  const PackedEntry& there = open_.entry;
  if (there.large_row == 0 && !IsLargeValue(item.value.size()) &&
      there.sealed == sealed && there.item.attributes == item.attributes &&
      there.item.userType == item.userType &&
      there.item.dataType == item.dataType &&
      there.item.dataTag == item.dataTag && value == item.value) {
    return S_OK;
  }
  if (HRESULT s = DropLargeValue(at); s < 0) return s;
  std::int64_t large_row = 0;
  if (HRESULT s = StoreLargeValue(key, item, &large_row); s < 0) return s;
  open_.list.Replace(at, item, large_row, sealed);
  open_.changed = true;
  if (open_.chunked() && KeptClear(item.attributes, sealed)) return MarkClear();
  return S_OK;
}

HRESULT PackedCore::MayHoldClearItems(KeyId key, bool* may) {
  *may = false;
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  if (HRESULT s = OpenKey(key); s < 0) return s;
  if (open_.chunked()) {
    if (!open_.clear_marked) {
      if (HRESULT s = engine_->ReadIndexRow(key, kClearMarkBucket,
                                            &index_bytes_, &open_.clear_marked);
          s < 0) {
        return s;
      }
      if (open_.clear_marked && index_bytes_ != kClearMark) {
        open_.clear_marked = false;
        return Damaged(key,
                       "its index's mark of items kept in the clear "
                       "holds something else");
      }
    }
    *may = open_.clear_marked;
    return S_OK;
  }
  // Its row holds every item.
  if (HRESULT s = LoadChunk(kKeyRowChunk); s < 0) return s;
  std::string_view value;
  for (std::size_t i = 0; i < open_.list.size() && !*may; ++i) {
    open_.list.Get(i, &open_.entry, &value);
    *may = KeptClear(open_.entry.item.attributes, open_.entry.sealed);
  }
  return S_OK;
}

HRESULT PackedCore::ClearItemsSealed(KeyId key) {
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  if (HRESULT s = OpenKey(key); s < 0) return s;
  if (!open_.chunked()) return S_OK;
  if (HRESULT s = engine_->DeleteIndexRow(key, kClearMarkBucket); s < 0) {
    return s;
  }
  open_.clear_marked = false;
  return S_OK;
}

HRESULT PackedCore::DeleteItem(KeyId key, std::uint32_t identifier,
                               bool* found) {
  *found = false;
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  if (HRESULT s = OpenKey(key); s < 0) return s;
  bool there = false;
  std::size_t at = 0;
  if (HRESULT s = Locate(identifier, &there, &at); s < 0) return s;
  if (!there) return S_OK;
  if (HRESULT s = DropLargeValue(at); s < 0) return s;
  if (HRESULT s = EraseAt(at); s < 0) return s;
  *found = true;
  return S_OK;
}

// A key's rows go by key, not item by item: a restore over a key of
// 200,000 items (bench/run's key-200k, timed by hand in one run) took 4.3
// times the restore into the empty key when it deleted each item, 1.4
// times since.
HRESULT PackedCore::DeleteAllItems(KeyId key, bool* any) {
  *any = false;
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  if (HRESULT s = OpenKey(key); s < 0) return s;
  if (open_.items == 0) return S_OK;
  // What is held of the key is given up unwritten: its large values, chunk
  // rows and index go by one statement each, and its row is written with
  // no items.
  const std::int64_t row_items = open_.row_items;
  open_.Clear();
  open_.key = key;
  open_.row_items = row_items;
  open_.loaded = true;
  open_.changed = true;
  if (HRESULT s = engine_->DeleteItemRows(key); s < 0) return s;
  *any = true;
  return S_OK;
}

HRESULT PackedCore::OpenKey(KeyId key) {
  if (open_.key == key) return S_OK;
  if (HRESULT s = WriteOpenKey(); s < 0) return s;
  open_.Clear();
  open_.key = key;
  // A key this transaction made has no items until it writes some.
  if (key >= first_new_key_ && !Marked(new_with_items_, key)) {
    open_.loaded = true;
    return S_OK;
  }
  bool found = false;
  KeyRow& row = open_.row;
  HRESULT s = engine_->ReadKeyRow(key, /*with_data=*/true, &row, &found);
  if (s >= 0) s = CheckRow(key, row, found);
  if (s >= 0 && !open_.list.Assign(row.data)) {
    s = Damaged(key, "its items' bytes are cut");
  }
  const auto first = static_cast<std::int64_t>(open_.list.size());
  if (s >= 0 && first > row.items) {
    s = Damaged(key, "its row counts " + std::to_string(row.items) +
                         " items and holds others");
  }
  if (s >= 0) s = CheckFirstChunk(key, open_.list.size(), row.data.size());
  if (s < 0) {
    open_.Clear();
    return s;
  }
  open_.items = open_.row_items = row.items;
  open_.first = first;
  open_.loaded = true;
  return S_OK;
}

std::int64_t PackedCore::TakeMoreSubkeys(KeyId key) {
  auto it = more_subkeys_.find(key);
  if (it == more_subkeys_.end()) return 0;
  const std::int64_t more = it->second;
  more_subkeys_.erase(it);
  return more;
}

HRESULT PackedCore::WriteOpenKey() {
  if (open_.key == kNoKey) return S_OK;
  if (HRESULT s = WriteChunk(); s < 0) return s;
  if (HRESULT s = WriteBucket(); s < 0) return s;
  if (open_.items == open_.row_items) return S_OK;
  // Its row's first chunk did not change, its number of items did.
  if (HRESULT s = engine_->UpdateKeyRow(KeyRowChange::Count(
          open_.key, TakeMoreSubkeys(open_.key), open_.items));
      s < 0) {
    return s;
  }
  open_.row_items = open_.items;
  return S_OK;
}

HRESULT PackedCore::WriteHeldKey(const HeldKeys::Key& key, std::int64_t subkeys,
                                 std::size_t n, std::string_view data) {
  if (HRESULT s = WriteNewKeyRow({.id = key.id,
                                  .parent = key.parent,
                                  .name = key.name,
                                  .subkeys = subkeys,
                                  .items = static_cast<std::int64_t>(n),
                                  .data = data});
      s < 0) {
    return s;
  }
  held_.Remove(key.id);
  return S_OK;
}

HRESULT PackedCore::WriteNewKeyRow(const NewKeyRow& row) {
  if (HRESULT s = engine_->InsertKeyRow(row); s < 0) return s;
  if (row.parent >= first_new_key_) Mark(&children_written_, row.parent);
  return S_OK;
}

HRESULT PackedCore::WritePending() {
  if (HRESULT s = WriteOpenKey(); s < 0) return s;
  // In the order they were made, as the rows' ids go.
  for (KeyId id : held_.Ids()) {
    const std::int64_t more = TakeMoreSubkeys(id);
    HeldKeys::Key held;
    if (!held_.Get(id, &held)) continue;
    if (HRESULT s = WriteHeldKey(held, more, 0, {}); s < 0) return s;
  }
  for (auto [key, more] : more_subkeys_) {
    if (HRESULT s = engine_->UpdateKeyRow(KeyRowChange::Subkeys(key, more));
        s < 0) {
      return s;
    }
  }
  more_subkeys_.clear();
  return S_OK;
}

HRESULT PackedCore::StoreLargeValue(KeyId key, const Item& item,
                                    std::int64_t* row) {
  *row = 0;
  if (!IsLargeValue(item.value.size())) return S_OK;
  return engine_->InsertLargeValue(key, item.value, row);
}

HRESULT PackedCore::DropLargeValue(std::size_t at) {
  std::string_view value;
  open_.list.Get(at, &open_.entry, &value);
  if (open_.entry.large_row == 0) return S_OK;
  return engine_->DeleteLargeValue(open_.entry.large_row, open_.key);
}

}  // namespace mb
