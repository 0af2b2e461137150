/*
 * Compares two subtrees by reading each whole into a Tree and walking the two in turn. Keys are
 * matched by their path below the top, so subtrees with different tops can be compared. The walk
 * over the second tree reports what is new or changed and marks the keys it meets in the first;
 * the walk over the first then reports what is gone. No change is reported until both sides have
 * been read without failure.
 */
#include "tools/diff.h"

#include <unordered_map>
#include <vector>

#include "platform/utf.h"
#include "port/import_step.h"
#include "port/item_reader.h"
#include "port/port_format.h"
#include "tools/subtree.h"

namespace mb {
namespace {

// A subtree as the comparison holds it: its keys by the part of their path
// below its top ("" for the top), in the order they came, each with its
// items in theirs (an item given again replaces the first in its place).
class Tree {
 public:
  struct Key {
    std::vector<Item> items;
    std::unordered_map<std::uint32_t, std::size_t> index;  // id -> position
    bool matched = false;

    const Item* Find(std::uint32_t id) const {
      auto it = index.find(id);
      return it == index.end() ? nullptr : &items[it->second];
    }
  };

  Key& Add(const std::u16string& below) {
    auto [it, added] = keys_.try_emplace(below);
    // The address of a map entry stays the same when the map grows, so order_ can point at entries
    // and callers can keep the Key they were given while more keys are added. A copied Tree would
    // still point into the entries of the one it was copied from.
    if (added) order_.push_back(&*it);
    return it->second;
  }
  void Set(Key& key, const Item& item) {
    // The position offered is the one a new item would take. Identifiers 5, 7, 5 leave two items,
    // with the second 5 at position 0 and 7 still at position 1.
    auto [it, added] = key.index.try_emplace(item.identifier, key.items.size());
    if (added) {
      key.items.push_back(item);
    } else {
      key.items[it->second] = item;
    }
  }
  Key* Find(const std::u16string& below) {
    auto it = keys_.find(below);
    return it == keys_.end() ? nullptr : &it->second;
  }
  // The keys, in the order they came.
  const std::vector<std::pair<const std::u16string, Key>*>& order() const {
    return order_;
  }
  std::u16string top;  // normalised: "" the root, else "/A/B"

 private:
  std::unordered_map<std::u16string, Key> keys_;
  std::vector<std::pair<const std::u16string, Key>*> order_;
};

class StoreSide : public SubtreeVisitor {
 public:
  StoreSide(Tree& tree, std::size_t top_length)
      : tree_(tree), top_length_(top_length) {}

  std::string OnKey(const std::u16string& path, std::u16string_view,
                    int) override {
    // OnItem puts its items under the key set here, so a key has to be visited before its items.
    // The length cut off is that of the key as it was asked for, not of the normalised top.
    key_ =
        &tree_.Add(NormalPath(std::u16string_view(path).substr(top_length_)));
    return "";
  }
  std::string OnItem(const std::u16string&, const Item& item) override {
    tree_.Set(*key_, item);
    return "";
  }

 private:
  Tree& tree_;
  std::size_t top_length_;
  Tree::Key* key_ = nullptr;
};

std::string ReadStore(IMSAdminBase* base, const std::u16string& key,
                      Tree* tree) {
  tree->top = NormalPath(key);
  StoreSide side(*tree, key.size());
  return VisitSubtree(base, METADATA_MASTER_ROOT_HANDLE, key, "diff", side);
}

// The keys a port file makes (its first key path, and each named subkey)
// and its records, under its first key path.
std::string ReadFile(PortFileReader& file, Tree* tree) {
  ImportDestination destination(u"");
  Tree::Key* current = nullptr;
  std::u16string below;
  std::string failure, damage;
  const PortRead read = ForEachPortItem(
      file,
      [&](const PortItem& item) {
        if (item.code == kKeyPathCode) {
          // The top is taken from the first key path alone, so it is set before Map is given that
          // path. Later key paths are placed relative to it.
          if (!destination.started()) tree->top = NormalPath(item.text);
          bool inside = false;
          destination.Map(item.text, &inside, &below);
          if (!inside) {
            failure = "key path " + Utf16ToUtf8(item.text) +
                      " is outside the file's first key path";
            return false;
          }
          below = NormalPath(below);
          current = &tree->Add(below);
        } else if (current == nullptr) {
          failure = "an item at byte " + std::to_string(item.offset) +
                    " comes before the first key path";
          return false;
        } else if (item.code == kSubkeyNameCode) {
          // A named subkey counts as a key even if no key path follows for it. It does not become
          // the current key: records after it still go to the last key path. With below "/1" and
          // the name "x", the key added is "/1/x".
          tree->Add(NormalPath(below + u"/" + item.text));
        } else if (!item.value_held) {
          failure = "item #" + std::to_string(item.record.identifier) +
                    " at byte " + std::to_string(item.offset) + " holds " +
                    std::to_string(item.data_length) +
                    " bytes, more than a store keeps";
          return false;
        } else {
          tree->Set(*current, item.record);
        }
        return true;
      },
      &damage);
  // When the callback stops the reading by returning false, its reason is in failure; when the
  // file itself is malformed, the reason is in damage. After a whole read failure is still empty,
  // which is success.
  if (read == PortRead::kDamaged) return damage;
  return failure;
}

std::string Read(const DiffSide& side, Tree* tree) {
  if (side.base != nullptr) return ReadStore(side.base, side.key, tree);
  return ReadFile(*side.file, tree);
}

}  // namespace

PlanCounts DiffSubtrees(const DiffSide& a, const DiffSide& b,
                        const std::function<void(const PlanChange&)>& change,
                        std::string* failure) {
  PlanCounts counts;
  Tree from, to;
  if ((*failure = Read(a, &from)).empty()) *failure = Read(b, &to);
  if (!failure->empty()) return counts;
  std::u16string path;
  auto at = [&](const std::u16string& below) -> std::u16string_view {
    // The view handed out points into path, which the next call overwrites, so change must use the
    // key before it returns. The item pointers lead into the two trees and last no longer than
    // this function.
    path = from.top + below;
    return path;
  };
  for (const auto* entry : to.order()) {
    const std::u16string& below = entry->first;
    Tree::Key* had = from.Find(below);
    if (had == nullptr) {
      ++counts.keys_created;
      change({.kind = PlanChange::Kind::kCreateKey, .key = at(below)});
    } else {
      had->matched = true;
    }
    for (const Item& item : entry->second.items) {
      // Under a key that the first subtree lacks, there is nothing to look up, so its items are
      // all counted as added besides the key itself.
      const Item* before =
          had != nullptr ? had->Find(item.identifier) : nullptr;
      if (before == nullptr) {
        ++counts.items_added;
        change({.kind = PlanChange::Kind::kAddItem,
                .key = at(below),
                .item = &item});
      } else if (*before == item) {
        ++counts.items_unchanged;
      } else {
        ++counts.items_changed;
        change({.kind = PlanChange::Kind::kChangeItem,
                .key = at(below),
                .item = &item,
                .before = before});
      }
    }
  }
  for (const auto* entry : from.order()) {
    const std::u16string& below = entry->first;
    // The mark saves a lookup for keys the first walk did not meet. With no kept key, the key is
    // reported and then each of its items too. If a key holds items 1 and 2 in the first subtree
    // and a different 2 and a 3 in the second, the counts are one changed, one added and one
    // deleted.
    const Tree::Key* kept = entry->second.matched ? to.Find(below) : nullptr;
    if (kept == nullptr) {
      ++counts.keys_deleted;
      change({.kind = PlanChange::Kind::kDeleteKey, .key = at(below)});
    }
    for (const Item& item : entry->second.items) {
      if (kept != nullptr && kept->Find(item.identifier) != nullptr) {
        continue;
      }
      ++counts.items_deleted;
      change({.kind = PlanChange::Kind::kDeleteItem,
              .key = at(below),
              .item = &item});
    }
  }
  return counts;
}

}  // namespace mb
