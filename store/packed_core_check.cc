// The packed-row core's check of the rows of the packed layout, which
// every engine keeps alike: each key row's packed bytes and counts against
// what it holds and the children it has, the root's row, and each large
// value against the one item that refers to it.
#include <algorithm>
#include <tuple>
#include <utility>

#include "platform/utf.h"
#include "store/packed_core.h"

namespace mb {
namespace {

// The problems of each kind a check shows at most.
constexpr std::size_t kMostRowProblems = 100;

std::string KeyRowShown(KeyId id) {
  return id == kRootKey ? std::string("the root's row")
                        : "key " + std::to_string(id);
}

// A packed item's reference to its large value.
struct LargeRef {
  std::int64_t row;
  KeyId key;
  std::uint32_t identifier;
  std::uint32_t size;
};

// A large value's row.
struct LargeRow {
  std::int64_t id;
  KeyId key;
  std::int64_t size;
};

std::string ItemShown(const LargeRef& ref) {
  return "key " + std::to_string(ref.key) + ": the value of item #" +
         std::to_string(ref.identifier);
}

}  // namespace

HRESULT PackedCore::CheckStorage(std::vector<std::string>* problems) {
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = WritePending(); s < 0) return s;
  }
  if (HRESULT s = engine_->CheckStorage(problems); s < 0) return s;
  if (version_ < 3) return S_OK;
  // Rows that cannot be read after the engine found damage in its storage
  // are one more problem: the damage is the likely cause.
  const bool storage_damaged = !problems->empty();
  auto stopped = [&](HRESULT status, const char* rows) -> HRESULT {
    if (!storage_damaged) return status;
    problems->push_back(
        std::string("the ") + rows +
        " cannot all be checked: " + Utf16ToUtf8(TakeErrorDescription()));
    return S_OK;
  };
  // The children each parent has, from the names' scan, which comes by
  // parent.
  std::vector<std::pair<KeyId, std::int64_t>> children;
  if (HRESULT s =
          engine_->ScanKeyNames([&](KeyId, KeyId parent, std::string_view) {
            if (children.empty() || children.back().first != parent) {
              children.emplace_back(parent, 0);
            }
            ++children.back().second;
          });
      s < 0) {
    return stopped(s, "key rows");
  }
  std::size_t shown = 0;
  std::vector<std::string> subkey_problems;
  std::vector<LargeRef> refs;
  bool root_seen = false;
  KeyId root_parent = kNoKey;
  PackedEntry entry;
  if (HRESULT s = engine_->ScanKeyData([&](const KeyRow& row) {
        if (row.id == kRootKey) {
          root_seen = true;
          root_parent = row.parent;
        }
        PackedItemReader reader(row.data);
        std::int64_t held = 0;
        while (reader.Next(&entry, /*copy_value=*/false)) {
          ++held;
          if (entry.large_row != 0) {
            refs.push_back({entry.large_row, row.id, entry.item.identifier,
                            entry.large_size});
          }
        }
        if (shown < kMostRowProblems && reader.damaged()) {
          problems->push_back(KeyRowShown(row.id) +
                              ": its items' bytes end inside item " +
                              std::to_string(held + 1));
          ++shown;
        } else if (shown < kMostRowProblems && held != row.items) {
          problems->push_back(KeyRowShown(row.id) + ": it counts " +
                              std::to_string(row.items) + " items and holds " +
                              std::to_string(held));
          ++shown;
        }
        auto it = std::lower_bound(
            children.begin(), children.end(), row.id,
            [](const auto& run, KeyId id) { return run.first < id; });
        const std::int64_t has =
            it != children.end() && it->first == row.id ? it->second : 0;
        if (has != row.subkeys && subkey_problems.size() < kMostRowProblems) {
          subkey_problems.push_back(KeyRowShown(row.id) + ": it counts " +
                                    std::to_string(row.subkeys) +
                                    " subkeys and has " + std::to_string(has));
        }
      });
      s < 0) {
    return stopped(s, "key rows");
  }
  for (std::string& line : subkey_problems) {
    if (shown++ >= kMostRowProblems) break;
    problems->push_back(std::move(line));
  }
  if (!root_seen) {
    problems->push_back("the root's row is missing");
  } else if (root_parent != kNoKey) {
    problems->push_back("the root's row: it has key " +
                        std::to_string(root_parent) + " as its parent");
  }
  std::vector<LargeRow> large;
  if (HRESULT s = engine_->ScanLargeValues(
          [&](std::int64_t id, KeyId key, std::int64_t size) {
            large.push_back({id, key, size});
          });
      s < 0) {
    return stopped(s, "large values");
  }
  // Each large value's row against the one item that refers to it, both
  // in the order of the rows' ids.
  std::sort(refs.begin(), refs.end(), [](const LargeRef& a, const LargeRef& b) {
    return std::tie(a.row, a.key) < std::tie(b.row, b.key);
  });
  std::size_t large_shown = 0;
  auto add = [&](std::string line) {
    if (large_shown++ < kMostRowProblems) problems->push_back(std::move(line));
  };
  auto row = large.begin();
  for (auto ref = refs.begin(); ref != refs.end(); ++ref) {
    while (row != large.end() && row->id < ref->row) {
      add("large value " + std::to_string(row->id) + " of key " +
          std::to_string(row->key) + ": no item has it");
      ++row;
    }
    if (row == large.end() || row->id != ref->row) {
      add(ItemShown(*ref) + " is missing");
      continue;
    }
    if (ref + 1 != refs.end() && (ref + 1)->row == ref->row) {
      add(ItemShown(*ref) + " is also item #" +
          std::to_string((ref + 1)->identifier) + "'s of key " +
          std::to_string((ref + 1)->key));
      continue;  // the next reference is to the same row
    }
    if (row->key != ref->key) {
      add(ItemShown(*ref) + " is key " + std::to_string(row->key) + "'s");
    } else if (row->size != ref->size) {
      add(ItemShown(*ref) + " is " + std::to_string(row->size) +
          " bytes, not " + std::to_string(ref->size));
    }
    ++row;
  }
  for (; row != large.end(); ++row) {
    add("large value " + std::to_string(row->id) + " of key " +
        std::to_string(row->key) + ": no item has it");
  }
  return S_OK;
}

}  // namespace mb
