#include "store/store_check.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/change_set.h"
#include "store/store_rules.h"

namespace mb {
namespace {

// Ids a line lists before "and N more".
constexpr std::size_t kShownIds = 5;
// Path segments shown in full; a longer path shows its first and last
// kPathEnds with "..." between.
constexpr std::size_t kShownSegments = 8;
constexpr std::size_t kPathEnds = 3;

// A key's depth in the table: names below the master root once known, or
// what keeps it from having one.
constexpr std::int32_t kUnresolved = 0;
constexpr std::int32_t kOnWalk = -1;      // on the chain being followed
constexpr std::int32_t kOrphaned = -2;    // its chain meets a missing parent
constexpr std::int32_t kCycled = -3;      // its chain runs into a cycle
constexpr std::int32_t kCycleLeast = -4;  // in a cycle, its least id

struct KeyNode {
  KeyId id;
  KeyId parent;
  std::int32_t depth;
};

struct Problem {
  enum class Kind {
    kText,            // text is the line
    kRootRow,         // a row with the root's id
    kName,            // key under parent: text says what is wrong
    kSameName,        // ids (count of them) under parent share name
    kNoParent,        // key's parent does not exist
    kCycle,           // ids (count of them) form a cycle
    kTooDeep,         // key at depth count
    kNoKey,           // an item identifier of key, which does not exist
    kSameIdentifier,  // count items identifier of key
  };
  Kind kind;
  std::string text{};
  KeyId key = kNoKey;
  KeyId parent = kNoKey;
  std::vector<KeyId> ids{};  // the first kShownIds
  std::uint64_t count = 0;
  std::uint32_t identifier = 0;
  std::u16string name{};  // at most kMaxKeyNameLen + 1 units of it
};

// A name as a line shows it: UTF-8, a 0 unit as \0, cut after
// kMaxKeyNameLen units.
[[nodiscard]] std::string ShownName(std::u16string_view name) {
  std::u16string shown;
  for (char16_t unit : name.substr(0, kMaxKeyNameLen)) {
    if (unit == 0) {
      shown += u"\\0";
    } else {
      shown.push_back(unit);
    }
  }
  std::string out = Utf16ToUtf8(shown);
  if (name.size() > kMaxKeyNameLen) out += "...";
  return out;
}

// "5", "5 and 8", "5, 8 and 11", "5, 8, 11, 14, 17 and 3 more".
[[nodiscard]] std::string IdList(const std::vector<KeyId>& ids,
                                 std::uint64_t count) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += i + 1 == count ? " and " : ", ";
    out += std::to_string(ids[i]);
  }
  if (count > ids.size()) {
    out += " and " + std::to_string(count - ids.size()) + " more";
  }
  return out;
}

class Checker {
 public:
  Checker(StoreSession* session, std::size_t max_problems,
          StoreCheckReport* report)
      : session_(session), max_(max_problems), report_(report) {}

  [[nodiscard]] HRESULT Run() {
    std::vector<std::string> storage;
    if (HRESULT s = session_->CheckStorage(&storage); s < 0) return s;
    for (std::string& line : storage) Add({.kind = Kind::kText, .text = line});
    storage_damaged_ = !storage.empty();

    HRESULT status = ScanKeys();
    const bool keys_read = status >= 0 && !unreadable_;
    if (keys_read) {
      ResolveChains();
      status = ScanItems();
    }
    if (keys_read && status >= 0) status = ReadShownNames();
    if (status >= 0) status = CheckHistory();
    for (const Problem& p : problems_) report_->problems.push_back(Line(p));
    return status;
  }

 private:
  using Kind = Problem::Kind;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void Add(Problem p) {
    ++report_->found;
    if (problems_.size() < max_) problems_.push_back(std::move(p));
  }

  // The history: every revision from the oldest kept to the newest, each
  // record one that can be read. Revisions are read a batch at a time.
  [[nodiscard]] HRESULT CheckHistory() {
    constexpr std::size_t kBatch = 1000;
    std::uint64_t newest = 0, oldest = 1;
    if (HRESULT s = session_->ReadRevisionSpan(&newest, &oldest); s < 0) {
      return ScanFailed(s, "revisions");
    }
    constexpr auto kLargest =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (newest >= kLargest) {
      Add({.kind = Kind::kText,
           .text = "the newest revision, " + std::to_string(newest) +
                   ", is the largest a store can number"});
    }
    std::vector<RevisionRecord> records;
    ChangeSet changes;
    std::uint64_t expected = oldest;
    for (std::uint64_t after = oldest - 1; after < newest;) {
      if (HRESULT s = session_->ListRevisions(after, kBatch, &records); s < 0) {
        return ScanFailed(s, "revisions");
      }
      if (records.empty()) break;
      for (const RevisionRecord& record : records) {
        if (record.revision != expected) {
          Add({.kind = Kind::kText,
               .text = record.revision == expected + 1
                           ? "the history lacks revision " +
                                 std::to_string(expected)
                           : "the history lacks revisions " +
                                 std::to_string(expected) + " to " +
                                 std::to_string(record.revision - 1)});
        }
        if (!ChangeSet::Decode(record.changes, &changes)) {
          Add({.kind = Kind::kText,
               .text = "the record of revision " +
                       std::to_string(record.revision) + " is damaged"});
        }
        expected = record.revision + 1;
        after = record.revision;
      }
    }
    return S_OK;
  }

  // A scan that failed: a problem when the storage is damaged already,
  // else the check's failure.
  [[nodiscard]] HRESULT ScanFailed(HRESULT status, const char* rows) {
    if (!storage_damaged_) return status;
    std::u16string why = TakeErrorDescription();
    if (why.empty()) why = statusText(status);
    Add({.kind = Kind::kText,
         .text = std::string("the ") + rows +
                 " cannot all be read: " + Utf16ToUtf8(why)});
    unreadable_ = true;
    return S_OK;
  }

  [[nodiscard]] std::size_t Find(KeyId id) const {
    auto it = std::lower_bound(
        nodes_.begin(), nodes_.end(), id,
        [](const KeyNode& node, KeyId key) { return node.id < key; });
    return it != nodes_.end() && it->id == id
               ? static_cast<std::size_t>(it - nodes_.begin())
               : kNone;
  }

  // Rows come by parent and name, so siblings of one name come together:
  // run_ is such a group, as far as it has come.
  [[nodiscard]] HRESULT ScanKeys() {
    const HRESULT s = session_->ScanKeys(
        [this](KeyId id, KeyId parent, std::u16string_view name) {
          ++report_->keys;
          if (id == kRootKey) {
            Add({.kind = Kind::kRootRow});
            return;
          }
          nodes_.push_back({id, parent, kUnresolved});
          if (run_.count > 0 && parent == run_.parent && name == run_.name) {
            if (run_.ids.size() < kShownIds) run_.ids.push_back(id);
            ++run_.count;
          } else {
            EndRun();
            run_.parent = parent;
            run_.name.assign(name);
            run_.ids.assign(1, id);
            run_.count = 1;
          }
          if (std::string what = KeyNameProblem(name); !what.empty()) {
            Add({.kind = Kind::kName,
                 .text = std::move(what),
                 .key = id,
                 .parent = parent});
          }
        });
    if (s < 0) return ScanFailed(s, "keys");
    EndRun();
    std::sort(nodes_.begin(), nodes_.end(),
              [](const KeyNode& a, const KeyNode& b) { return a.id < b.id; });
    return S_OK;
  }

  void EndRun() {
    if (run_.count > 1) {
      Add({.kind = Kind::kSameName,
           .parent = run_.parent,
           .ids = run_.ids,
           .count = run_.count,
           .name = run_.name.substr(0, kMaxKeyNameLen + 1)});
    }
    run_.count = 0;
  }

  // Gives every key its depth or the reason it has none, following each
  // chain of parents once, then reports, in the order of ids, the keys
  // whose parent is missing, the cycles (at their least id) and on each
  // chain the first key deeper than the limit (what lies below it is too
  // deep as well, and not reported again).
  void ResolveChains() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].depth == kUnresolved) Resolve(i);
    }
    walk_ = {};
    for (const KeyNode& node : nodes_) {
      if (node.parent != kRootKey && Find(node.parent) == kNone) {
        Add({.kind = Kind::kNoParent, .key = node.id, .parent = node.parent});
      } else if (node.depth == kCycleLeast) {
        Problem p{.kind = Kind::kCycle};
        KeyId at = node.id;
        do {
          if (p.ids.size() < kShownIds) p.ids.push_back(at);
          ++p.count;
          at = nodes_[Find(at)].parent;
        } while (at != node.id);
        Add(std::move(p));
      } else if (node.depth > 0 &&
                 CheckKeyDepth(static_cast<std::size_t>(node.depth)) != 0 &&
                 CheckKeyDepth(static_cast<std::size_t>(node.depth) - 1) == 0) {
        Add({.kind = Kind::kTooDeep,
             .key = node.id,
             .count = static_cast<std::uint64_t>(node.depth)});
      }
    }
  }

  // Follows the parents from nodes_[start] up to a key already resolved,
  // the root, a missing parent or a key of this walk (a cycle), and gives
  // every key on the way its depth or class.
  void Resolve(std::size_t start) {
    walk_.clear();
    std::int32_t above;  // the depth (or class) of the walk's top's parent
    for (std::size_t at = start;;) {
      KeyNode& node = nodes_[at];
      if (node.depth == kOnWalk) {
        // The walk from here on is the cycle: its least id marks it.
        auto from = std::find(walk_.begin(), walk_.end(), at);
        std::size_t least = at;
        for (auto it = from; it != walk_.end(); ++it) {
          if (nodes_[*it].id < nodes_[least].id) least = *it;
        }
        for (auto it = from; it != walk_.end(); ++it) {
          nodes_[*it].depth = *it == least ? kCycleLeast : kCycled;
        }
        walk_.erase(from, walk_.end());
        above = kCycled;
        break;
      }
      if (node.depth != kUnresolved) {
        above = node.depth == kCycleLeast ? kCycled : node.depth;
        break;
      }
      node.depth = kOnWalk;
      walk_.push_back(at);
      if (node.parent == kRootKey) {
        above = 0;
        break;
      }
      at = Find(node.parent);
      if (at == kNone) {
        above = kOrphaned;
        break;
      }
    }
    for (auto it = walk_.rbegin(); it != walk_.rend(); ++it) {
      if (above >= 0) ++above;
      nodes_[*it].depth = above;
    }
  }

  // Items come by key and identifier, so those of one key and identifier
  // come together.
  [[nodiscard]] HRESULT ScanItems() {
    struct {
      KeyId key = kNoKey;
      std::uint32_t identifier = 0;
      std::uint64_t count = 0;
    } run;
    auto end_run = [&] {
      if (run.count > 1) {
        Add({.kind = Kind::kSameIdentifier,
             .key = run.key,
             .count = run.count,
             .identifier = run.identifier});
      }
    };
    const HRESULT s =
        session_->ScanItems([&](KeyId key, std::uint32_t identifier) {
          ++report_->items;
          if (run.count > 0 && key == run.key && identifier == run.identifier) {
            ++run.count;
          } else {
            end_run();
            run = {key, identifier, 1};
          }
          if (key != kRootKey && Find(key) == kNone) {
            Add({.kind = Kind::kNoKey, .key = key, .identifier = identifier});
          }
        });
    if (s < 0) return ScanFailed(s, "items");
    end_run();
    return S_OK;
  }

  // The ids whose names key's path shows, from the top down, with kNoKey
  // where "..." stands; false when no path can be built (the key is not
  // there, not resolved, or in or below a cycle). *orphaned is set when
  // the top's parent is missing.
  [[nodiscard]] bool PathIds(KeyId key, std::vector<KeyId>* ids,
                             bool* orphaned) const {
    ids->clear();
    *orphaned = false;
    if (key == kNoKey) return false;
    if (key == kRootKey) return true;
    std::size_t at = Find(key);
    if (at == kNone) return false;
    const std::int32_t depth = nodes_[at].depth;
    if (depth != kOrphaned && depth <= 0) return false;
    *orphaned = depth == kOrphaned;
    std::vector<KeyId> chain;  // from key up
    while (at != kNone) {
      chain.push_back(nodes_[at].id);
      if (nodes_[at].parent == kRootKey) break;
      at = Find(nodes_[at].parent);
    }
    std::reverse(chain.begin(), chain.end());
    if (chain.size() <= kShownSegments) {
      *ids = std::move(chain);
    } else {
      ids->assign(chain.begin(), chain.begin() + kPathEnds);
      ids->push_back(kNoKey);
      ids->insert(ids->end(), chain.end() - kPathEnds, chain.end());
    }
    return true;
  }

  // Reads the names the lines show, in one more scan of the keys.
  [[nodiscard]] HRESULT ReadShownNames() {
    std::unordered_set<KeyId> wanted;
    std::vector<KeyId> ids;
    bool orphaned;
    for (const Problem& p : problems_) {
      if (PathIds(ShownPathOf(p), &ids, &orphaned)) {
        wanted.insert(ids.begin(), ids.end());
      }
    }
    wanted.erase(kNoKey);
    if (wanted.empty()) return S_OK;
    const HRESULT s =
        session_->ScanKeys([&](KeyId id, KeyId, std::u16string_view name) {
          if (wanted.count(id) != 0) {
            names_.emplace(id, name.substr(0, kMaxKeyNameLen + 1));
          }
        });
    if (s < 0) {
      // The lines go without paths; on damaged storage that is no more
      // news than the damage.
      names_.clear();
      if (!storage_damaged_) return s;
      (void)TakeErrorDescription();
    }
    return S_OK;
  }

  // The key whose path p's line shows, or kNoKey.
  [[nodiscard]] static KeyId ShownPathOf(const Problem& p) {
    switch (p.kind) {
      case Kind::kName:
      case Kind::kSameName:
        return p.parent;
      case Kind::kNoParent:
      case Kind::kTooDeep:
      case Kind::kSameIdentifier:
        return p.key;
      default:
        return kNoKey;
    }
  }

  // key's path as a line shows it, when one can be built.
  [[nodiscard]] std::optional<std::string> Path(KeyId key) const {
    if (key == kRootKey) return "/";
    std::vector<KeyId> ids;
    bool orphaned;
    if (!PathIds(key, &ids, &orphaned)) return std::nullopt;
    std::string path = orphaned ? "?" : "";
    for (KeyId id : ids) {
      if (id == kNoKey) {
        path += "/...";
        continue;
      }
      auto it = names_.find(id);
      if (it == names_.end()) return std::nullopt;
      path += "/" + ShownName(it->second);
    }
    return path;
  }

  // "key 12 (/A/B)", or "key 12" without a path.
  [[nodiscard]] std::string Key(KeyId key) const {
    const std::optional<std::string> path = Path(key);
    return "key " + std::to_string(key) + (path ? " (" + *path + ")" : "");
  }

  // "under /A/B", or "under key 12" without a path.
  [[nodiscard]] std::string Under(KeyId parent) const {
    const std::optional<std::string> path = Path(parent);
    return "under " + (path ? *path : "key " + std::to_string(parent));
  }

  [[nodiscard]] std::string Line(const Problem& p) const {
    switch (p.kind) {
      case Kind::kText:
        return p.text;
      case Kind::kRootRow:
        return "key 0: a row for the root key, which has none";
      case Kind::kName:
        return "key " + std::to_string(p.key) + " " + Under(p.parent) + ": " +
               p.text;
      case Kind::kSameName:
        return "keys " + IdList(p.ids, p.count) + " " + Under(p.parent) +
               ": the same name " + ShownName(p.name);
      case Kind::kNoParent:
        return Key(p.key) + ": its parent " + std::to_string(p.parent) +
               " does not exist";
      case Kind::kCycle:
        return p.count == 1
                   ? "key " + std::to_string(p.ids[0]) + " is its own parent"
                   : "keys " + IdList(p.ids, p.count) + " form a cycle";
      case Kind::kTooDeep:
        return Key(p.key) + ": " + std::to_string(p.count) +
               " levels deep, more than " + std::to_string(kMaxKeyDepth);
      case Kind::kNoKey:
        return "item #" + std::to_string(p.identifier) + " of key " +
               std::to_string(p.key) + ": its key does not exist";
      case Kind::kSameIdentifier:
        return Key(p.key) + ": " + std::to_string(p.count) +
               " items with the identifier #" + std::to_string(p.identifier);
    }
    return "?";
  }

  StoreSession* session_;
  std::size_t max_;
  StoreCheckReport* report_;
  std::vector<Problem> problems_;  // the first max_ found
  bool storage_damaged_ = false;
  bool unreadable_ = false;     // a scan failed on damaged storage
  std::vector<KeyNode> nodes_;  // every key, by id once all are read
  std::vector<std::size_t> walk_;
  struct {
    KeyId parent = kNoKey;
    std::u16string name;
    std::vector<KeyId> ids;  // the first kShownIds
    std::uint64_t count = 0;
  } run_;
  std::unordered_map<KeyId, std::u16string> names_;  // of the keys shown
};

}  // namespace

HRESULT CheckStoreRows(StoreSession* session, std::size_t max_problems,
                       StoreCheckReport* report) {
  *report = StoreCheckReport{};
  Checker checker(session, max_problems, report);
  return checker.Run();
}

}  // namespace mb
