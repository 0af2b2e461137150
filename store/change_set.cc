/*
 * Keeps a sorted, bounded map of changed paths, each flagged as covering its subtree or not. Add
 * cuts a path to the current depth limit, drops it if a covering entry already stands for it, and
 * otherwise inserts it, coarsening the set once it grows too large. Encode and Decode carry the
 * map to and from bytes, and Under answers for one key by scanning the entries.
 */
#include "store/change_set.h"

#include <set>
#include <utility>

#include "platform/little_endian.h"

namespace mb {
namespace {

// Names in path: 0 for the root.
std::size_t Depth(std::u16string_view path) {
  if (path.empty()) return 0;
  std::size_t depth = 1;
  for (const char16_t c : path) depth += c == u'/';
  return depth;
}

// The first depth names of path.
std::u16string_view Cut(std::u16string_view path, std::size_t depth) {
  if (depth == 0) return {};
  std::size_t names = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // T/a0/kA at depth 2 stops at the second slash and gives T/a0.
    if (path[i] == u'/' && ++names == depth) return path.substr(0, i);
  }
  return path;
}

// Whether path lies strictly below above.
bool Below(std::u16string_view path, std::u16string_view above) {
  if (above.empty()) return !path.empty();
  // The size test comes first so that the index is in range; the slash test keeps AB from counting
  // as below A.
  return path.size() > above.size() && path[above.size()] == u'/' &&
         path.substr(0, above.size()) == above;
}

}  // namespace

void ChangeSet::Clear() {
  paths_.clear();
  depth_limit_ = SIZE_MAX;
}

bool ChangeSet::Covered(std::u16string_view path) const {
  if (paths_.empty()) return false;
  auto covering = [this](std::u16string_view p) {
    auto it = paths_.find(p);
    return it != paths_.end() && it->second;
  };
  // The root has no slash to mark it, so the loop over prefixes would miss it.
  if (covering(u"")) return true;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == u'/' && covering(path.substr(0, i))) return true;
  }
  return !path.empty() && covering(path);
}

void ChangeSet::Insert(std::u16string path, bool covers_subtree) {
  if (!Covered(path)) InsertUncovered(std::move(path), covers_subtree);
}

void ChangeSet::InsertUncovered(std::u16string path, bool covers_subtree) {
  if (!covers_subtree) {
    paths_.emplace(std::move(path), false);
    return;
  }
  // Every path below this one is covered by it now.
  if (path.empty()) {
    paths_.clear();
  } else {
    // Starting at the slash spares siblings that share the prefix: with A added, A-x and AB stay
    // while A/B goes.
    auto from = paths_.lower_bound(path + u'/');
    auto to = paths_.lower_bound(path + u'0');  // '0' follows '/'
    paths_.erase(from, to);
  }
  // Assignment, unlike emplace, also turns an existing entry for the path itself into a covering
  // one.
  paths_[std::move(path)] = true;
}

void ChangeSet::Add(std::u16string_view path, bool covers_subtree) {
  if (Depth(path) > depth_limit_) {
    path = Cut(path, depth_limit_);
    covers_subtree = true;
  }
  // An import adds every key under one it made: the path is copied only
  // when it is not covered.
  if (Covered(path)) return;
  InsertUncovered(std::u16string(path), covers_subtree);
  if (paths_.size() > kMaxChangePaths) Coarsen();
}

void ChangeSet::Coarsen() {
  while (paths_.size() > kMaxChangePaths) {
    std::size_t deepest = 0;
    for (const auto& [path, covers] : paths_) {
      deepest = std::max(deepest, Depth(path));
    }
    depth_limit_ = deepest - 1;  // deepest >= 1: the root alone fits
    std::map<std::u16string, bool, std::less<>> old = std::move(paths_);
    paths_.clear();
    // Insert checks coverage again because shortened paths meet: T/a0/kA and T/a0/kB both become
    // T/a0, and the second is dropped.
    for (auto& [path, covers] : old) {
      if (Depth(path) > depth_limit_) {
        Insert(std::u16string(Cut(path, depth_limit_)), true);
      } else {
        Insert(path, covers);
      }
    }
  }
}

std::string ChangeSet::Encode() const {
  std::string out;
  unsigned char le[4];
  PutLe32(static_cast<std::uint32_t>(paths_.size()), le);
  out.append(reinterpret_cast<const char*>(le), sizeof le);
  for (const auto& [path, covers] : paths_) {
    out.push_back(covers ? 1 : 0);
    PutLe32(static_cast<std::uint32_t>(path.size()), le);
    out.append(reinterpret_cast<const char*>(le), sizeof le);
    AppendUtf16Le(path, &out);
  }
  return out;
}

bool ChangeSet::Decode(std::string_view bytes, ChangeSet* out) {
  out->Clear();
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  if (left < 4) return false;
  std::uint32_t count = GetLe32(p);
  p += 4;
  left -= 4;
  std::map<std::u16string, bool, std::less<>> paths;
  for (; count > 0; --count) {
    if (left < 5 || p[0] > 1) return false;
    const bool covers = p[0] == 1;
    const std::uint32_t units = GetLe32(p + 1);
    p += 5;
    left -= 5;
    // Halving left instead of doubling units keeps a huge length from wrapping in 32 bits and
    // passing.
    if (units > left / 2) return false;
    std::u16string path;
    Utf16FromLe(p, units * 2, &path);
    p += units * 2;
    left -= units * 2;
    paths.emplace(std::move(path), covers);
  }
  if (left != 0) return false;
  // Filled only once all the bytes have been read, so each earlier return leaves *out as Clear
  // made it.
  out->paths_ = std::move(paths);
  return true;
}

void ChangeSet::Under(std::u16string_view key,
                      std::vector<std::u16string>* out) const {
  out->clear();
  std::set<std::u16string> found;
  for (const auto& [path, covers] : paths_) {
    if (path == key || Below(path, key)) {
      found.insert(path);
    } else if (covers && Below(key, path)) {
      found.insert(std::u16string(key));
    }
  }
  for (const std::u16string& path : found) {
    bool under_another = false;
    // Looks up every proper ancestor, the root included. Comparing with the previous path would
    // not do, since A-b sorts between A and A/B.
    for (std::size_t depth = 0; depth < Depth(path) && !under_another;
         ++depth) {
      under_another = found.count(std::u16string(Cut(path, depth))) != 0;
    }
    if (!under_another) out->push_back(path);
  }
}

}  // namespace mb
