// Enumerations by index over the rows of keys, served from windows of
// consecutive rows so that index after index costs O(1) each: what makes
// EnumKeys and EnumData O(n) over a key of n entries, however large.
#ifndef MBPORT_STORE_ENUM_CURSOR_H_
#define MBPORT_STORE_ENUM_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "metabase/status.h"
#include "store/store_rules.h"
#include "store/store_session.h"

namespace mb {

// Where a row stands in its enumeration: a child by its id, an item by its
// row number. Both grow with creation order.
inline std::int64_t RowOf(const ChildKey& child) { return child.id; }
inline std::int64_t RowOf(const StoredItem& item) { return item.row; }

// The enumerations of one kind of row (children or items) in one session.
// Each key's window starts at enumeration index first_index and is refilled
// from the engine a batch at a time, after the last row it held.
template <typename Row>
class EnumCursors {
 public:
  // Calls fetch(after_row, &rows, &at_end) to replace rows with the next
  // batch after after_row, at_end set when it is the last; then, once the
  // last batch is in, ended(n) with the n rows the whole enumeration had,
  // whose failure is the call's.
  //
  // The index-th row of key's enumeration into *row, valid until the next
  // call; 259 past the end.
  template <typename Fetch, typename Ended>
  [[nodiscard]] HRESULT RowAt(KeyId key, std::uint32_t index, Fetch fetch,
                              Ended ended, const Row** row);

  // key's rows changed: its enumeration starts over.
  void Forget(KeyId key) {
    // Writes forget a key once per item; an import enumerates nothing.
    if (!cursors_.empty()) Erase(key);
    if (ended_ == key) ended_ = kNoKey;
    if (empty_ == key) empty_ = kNoKey;
  }
  void Clear() {
    cursors_.clear();
    hot_key_ = kNoKey;
    hot_ = nullptr;
    ended_ = kNoKey;
    empty_ = kNoKey;
  }

 private:
  // Cursors kept before they are all dropped: a walk needs those of the
  // keys on its current path, the rest bounds memory.
  static constexpr std::size_t kMaxCursors = 4 * kMaxKeyDepth;

  struct Cursor {
    std::uint32_t first_index = 0;
    // rows[0, filled) hold the window; rows beyond are storage to reuse.
    std::vector<Row> rows;
    std::size_t filled = 0;
    std::int64_t last_row = 0;
    bool at_end = false;
  };

  using Map = std::map<KeyId, Cursor>;
  void Erase(typename Map::iterator it) {
    if (hot_ == &it->second) {
      hot_key_ = kNoKey;
      hot_ = nullptr;
    }
    cursors_.erase(it);
  }
  void Erase(KeyId key) {
    if (auto it = cursors_.find(key); it != cursors_.end()) Erase(it);
  }

  Map cursors_;
  // The cursor that served the last row, found again without the map: an
  // enumeration asks for its rows one index after another, and a
  // bushy-tenth export takes 3% fewer instructions (bench/instructions:
  // 138.8M against 143.0M). A map node stays where it is until erased, and
  // Erase and Clear drop this too.
  KeyId hot_key_ = kNoKey;
  Cursor* hot_ = nullptr;
  // The one enumeration kept after its end, so that a walk's second pass
  // over a key's subkeys costs no query.
  KeyId ended_ = kNoKey;
  // The last key whose enumeration had no rows at all, kept as that alone
  // for the same reason: most keys of a walk are leaves, and a cursor of
  // their own would be a map node made and dropped for each.
  KeyId empty_ = kNoKey;
  // Rows of an enumeration given up, lent to the next one to start so that
  // their storage is reused.
  std::vector<Row> spare_;
};

template <typename Row>
template <typename Fetch, typename Ended>
HRESULT EnumCursors<Row>::RowAt(KeyId key, std::uint32_t index, Fetch fetch,
                                Ended ended, const Row** row) {
  if (key == hot_key_ && index >= hot_->first_index &&
      index - hot_->first_index < hot_->filled) {
    if (ended_ == key) ended_ = kNoKey;  // in use again
    *row = &hot_->rows[index - hot_->first_index];
    return S_OK;
  }
  if (key == empty_) return StatusFromError(ERROR_NO_MORE_ITEMS);
  if (cursors_.size() >= kMaxCursors) Clear();
  // Takes the batch just fetched into cursor.rows: where it ends, and the
  // enumeration's check once its last batch is in.
  auto took = [&](Cursor& cursor, bool at_end) -> HRESULT {
    cursor.filled = cursor.rows.size();
    cursor.at_end = at_end;
    if (cursor.filled > 0) cursor.last_row = RowOf(cursor.rows.back());
    if (!at_end) return S_OK;
    const HRESULT s =
        ended(cursor.first_index + static_cast<std::uint32_t>(cursor.filled));
    if (s < 0) Erase(key);
    return s;
  };
  if (index == 0 && cursors_.find(key) == cursors_.end()) {
    // The first batch goes to the spare rows: a cursor is made only for an
    // enumeration that has some.
    bool at_end = false;
    if (HRESULT s = fetch(0, &spare_, &at_end); s < 0) return s;
    if (spare_.empty() && at_end) {
      if (HRESULT s = ended(0); s < 0) return s;
      empty_ = key;
      return StatusFromError(ERROR_NO_MORE_ITEMS);
    }
    Cursor& cursor = cursors_[key];
    cursor.rows = std::move(spare_);
    spare_.clear();
    if (HRESULT s = took(cursor, at_end); s < 0) return s;
    if (cursor.filled > 0) {
      hot_key_ = key;
      hot_ = &cursor;
      *row = &cursor.rows[0];
      return S_OK;
    }
    // A first batch that came back empty but not at the end (a byte budget
    // cut it short) goes on as any other.
  }
  auto [it, made] = cursors_.try_emplace(key);
  Cursor& cursor = it->second;
  if (made) cursor.rows = std::move(spare_);
  if (index < cursor.first_index) {
    std::vector<Row> rows = std::move(cursor.rows);
    cursor = Cursor();
    cursor.rows = std::move(rows);
  }
  if (ended_ == key) ended_ = kNoKey;  // in use again
  while (index >= cursor.first_index + cursor.filled) {
    if (cursor.at_end) {
      // Kept, in place of the one kept before, for a second pass.
      if (ended_ != kNoKey) {
        if (auto old = cursors_.find(ended_); old != cursors_.end()) {
          spare_ = std::move(old->second.rows);
          Erase(old);
        }
      }
      ended_ = key;
      return StatusFromError(ERROR_NO_MORE_ITEMS);
    }
    cursor.first_index += static_cast<std::uint32_t>(cursor.filled);
    cursor.filled = 0;
    bool at_end = false;
    // The fetch replaces the rows, reusing their storage.
    if (HRESULT s = fetch(cursor.last_row, &cursor.rows, &at_end); s < 0) {
      Erase(key);
      return s;
    }
    if (HRESULT s = took(cursor, at_end); s < 0) return s;
  }
  hot_key_ = key;
  hot_ = &cursor;
  *row = &cursor.rows[index - cursor.first_index];
  return S_OK;
}

}  // namespace mb

#endif  // MBPORT_STORE_ENUM_CURSOR_H_
