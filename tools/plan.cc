#include "tools/plan.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <vector>

#include "metabase/status.h"
#include "platform/utf.h"
#include "port/import_step.h"
#include "port/item_reader.h"
#include "port/port_format.h"
#include "store/store_rules.h"
#include "tools/json_form.h"
#include "tools/render.h"
#include "tools/store_view.h"
#include "tools/subtree.h"

namespace mb {
namespace {

// A path as "/A/B" however it was spelt ("A//B/"), "" for the root. False,
// with *code set, when the store would refuse it.
bool NormalPath(std::u16string_view path, std::u16string* out,
                std::uint16_t* code) {
  std::vector<std::u16string_view> names;
  *code = SplitKeyPath(path, &names);
  if (*code == 0) *code = CheckKeyDepth(names.size());
  if (*code != 0) return false;
  out->clear();
  for (std::u16string_view name : names) {
    out->push_back(u'/');
    out->append(name);
  }
  return true;
}

std::string Shown(const std::u16string& normal) {
  return normal.empty() ? "/" : Escaped(normal);
}

// Whether path is key or below it (both normalised).
bool AtOrUnder(const std::u16string& path, const std::u16string& key) {
  return path.size() >= key.size() && path.starts_with(key) &&
         (path.size() == key.size() || path[key.size()] == u'/');
}

// What differs between two items, as "~ item" lines show it: "FIELD OLD ->
// NEW, ...".
std::string Differences(const Item& a, const Item& b, bool show_secure) {
  std::string out;
  auto field = [&](const char* name, const std::string& x,
                   const std::string& y) {
    if (x == y) return;
    if (!out.empty()) out += ", ";
    out += std::string(name) + " " + x + " -> " + y;
  };
  field("attributes", std::to_string(a.attributes),
        std::to_string(b.attributes));
  field("user-type", std::to_string(a.userType), std::to_string(b.userType));
  field("type", TypeName(a.dataType), TypeName(b.dataType));
  field("tag", std::to_string(a.dataTag), std::to_string(b.dataTag));
  if (a.value != b.value || a.dataType != b.dataType) {
    std::string x = RenderValue(a.dataType, a.attributes, a.value, show_secure);
    std::string y = RenderValue(b.dataType, b.attributes, b.value, show_secure);
    if (!out.empty()) out += ", ";
    out += "value " + x + " -> " + y;
  }
  return out;
}

std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

class Planner {
 public:
  Planner(IMSAdminBase* base, METADATA_HANDLE h, const PlanOptions& options,
          const std::function<void(const PlanChange&)>& change)
      : base_(base), h_(h), options_(options), change_(change) {}

  PlanCounts Run(const std::u16string& key, PortFileReader& file) {
    std::uint16_t code = 0;
    if (!NormalPath(key, &key_, &code)) {
      Error("key " + Escaped(key) + ": " + Text(code));
      return counts_;
    }
    if (options_.replace && StoreHas(key_) && !Snapshot(key_)) {
      return counts_;
    }
    ImportDestination destination(key);
    // Before any key path item, and under a key path outside the
    // destination, the import refuses every write.
    std::u16string current;  // normalised; valid when current_ok
    bool current_ok = false;
    current_code_ = ERROR_ACCESS_DENIED;
    outside_ = true;
    std::string damage;
    const PortRead read = ForEachPortItem(
        file,
        [&](const PortItem& item) {
          if (options_.progress != nullptr) {
            options_.progress->Update(item.offset);
          }
          if (item.code == kKeyPathCode) {
            const bool first = !destination.started();
            bool inside = false;
            const std::u16string mapped = destination.Map(item.text, &inside);
            current_raw_ = mapped;
            shown_current_ = Escaped(mapped);
            secure_in_run_.clear();
            outside_ = !inside;
            if (outside_) {
              Error("key " + shown_current_ + ": " + Text(ERROR_ACCESS_DENIED) +
                    " (outside the file's first key path)");
              current_ok = false;
              current_code_ = ERROR_ACCESS_DENIED;
              return true;
            }
            if (first) AddKey(key);
            current_ok = NormalPath(mapped, &current, &code);
            current_code_ = code;
            return true;
          }
          if (item.code == kRecordCode)
            return SetData(current_ok, current, item);
          const std::u16string path = current_raw_ + u"/" + item.text;
          if (outside_) {
            Error("key " + Escaped(path) + ": " + Text(ERROR_ACCESS_DENIED) +
                  " (outside the file's first key path)");
          } else {
            AddKey(path);
          }
          return true;
        },
        &damage);
    if (read == PortRead::kDamaged) Error(damage);
    if (read != PortRead::kEnd) return counts_;
    if (options_.replace) CountDeletions();
    return counts_;
  }

 private:
  static std::string Text(std::uint16_t code) {
    return Utf16ToUtf8(statusText(StatusFromError(code)));
  }
  static std::string Text(HRESULT status) {
    return Utf16ToUtf8(statusText(status));
  }

  void Error(const std::string& what) {
    if (counts_.errors++ == 0) counts_.first_error = what;
    change_({.kind = PlanChange::Kind::kError, .error = what});
  }

  // Whether the key is in the store as it is now.
  bool StoreHas(const std::u16string& path) {
    if (snapshot_taken_ && AtOrUnder(path, key_) && path != key_) {
      return snapshot_keys_.Find(KeyHash(path)) != nullptr;
    }
    if (auto it = store_has_.find(path); it != store_has_.end()) {
      return it->second;
    }
    Item v;
    const HRESULT s = ReadItemAt(base_, h_, path, 0, &v);
    const bool has = s >= 0 || StatusCode(s) == ERROR_NO_MORE_ITEMS;
    // Only the keys on the way are asked again; a bounded memory will do.
    if (store_has_.size() > 4096) store_has_.clear();
    store_has_.emplace(path, has);
    return has;
  }

  // Whether the key exists at this point of the import.
  bool Exists(const std::u16string& path) {
    if (made_.count(KeyHash(path)) != 0) return true;
    if (options_.replace && AtOrUnder(path, key_) && path != key_) {
      return false;  // deleted before the import
    }
    return StoreHas(path);
  }

  // AddKey of a path: every missing key along it is made.
  void AddKey(const std::u16string& path) {
    std::u16string normal;
    std::uint16_t code = 0;
    if (!NormalPath(path, &normal, &code)) {
      Error("key " + Escaped(path) + ": " + Text(code));
      return;
    }
    for (std::size_t end = normal.find(u'/', 1);;
         end = normal.find(u'/', end + 1)) {
      const std::u16string prefix = normal.substr(0, end);
      if (!Exists(prefix)) {
        made_.insert(KeyHash(prefix));
        if (Entry* kept = SnapshotKey(prefix)) {
          kept->Match();
        } else if (!StoreHas(prefix)) {
          ++counts_.keys_created;
          if (!options_.quiet) {
            change_({.kind = PlanChange::Kind::kCreateKey, .key = prefix});
          }
        }
      }
      if (end == std::u16string::npos) break;
    }
  }

  // SetData of a record at the current key. False when the import would
  // stop here.
  bool SetData(bool path_ok, const std::u16string& path, const PortItem& item) {
    const Item& r = item.record;
    const std::string where = "item " +
                              (path_ok ? Shown(path) : shown_current_) + " #" +
                              std::to_string(r.identifier) + ": ";
    if (!path_ok) {
      Error(where + Text(current_code_));
      return false;
    }
    if (!Exists(path)) {
      Error(where + Text(static_cast<std::uint16_t>(ERROR_PATH_NOT_FOUND)));
      return false;
    }
    const METADATA_RECORD stored = StoreRecord(item);
    if (std::uint16_t code = CheckItemValue(stored.dataLen, stored.data)) {
      Error(where + Text(code));
      return false;
    }
    const Item& now = r;
    // The secure rule, against what the item holds before this record: set
    // earlier by the file for this key, or as the store has it (nothing,
    // under a replaced key). Only the file's secure records are kept: one
    // without the attribute that was let through was let through over the
    // store's item too, which then has no attribute to lose either.
    const bool replaced = snapshot_taken_ && AtOrUnder(path, key_);
    std::uint32_t before = 0;
    if (secure_in_run_.count(r.identifier) != 0) {
      before = METADATA_SECURE;
    } else if (!replaced) {
      if (const Item* stored = StoreItem(path, r.identifier)) {
        before = stored->attributes;
      }
    }
    if (SecureRuleRefuses(before, r.attributes)) {
      Error(where + Text(MD_ERROR_CANNOT_REMOVE_SECURE_ATTRIBUTE));
      return false;
    }
    // Counted against the store as it is now, which is what a restore
    // replaces too.
    bool found, same;
    if (replaced) {
      Entry* entry = snapshot_items_.Find(ItemHash(path, r.identifier));
      found = entry != nullptr;
      same = found && entry->Holds(ValueHash(now));
      if (found) entry->Match();
    } else {
      const Item* stored = StoreItem(path, r.identifier);
      found = stored != nullptr;
      same = found && *stored == now;
    }
    if (!found) {
      ++counts_.items_added;
      if (!options_.quiet) {
        change_({.kind = PlanChange::Kind::kAddItem, .key = path, .item = &r});
      }
    } else if (same) {
      ++counts_.items_unchanged;
    } else {
      ++counts_.items_changed;
      if (!options_.quiet) {
        const Item* stored = StoreItem(path, r.identifier);
        change_({.kind = PlanChange::Kind::kChangeItem,
                 .key = path,
                 .item = &now,
                 .before = stored});
      }
    }
    if ((r.attributes & METADATA_SECURE) != 0) {
      secure_in_run_.insert(r.identifier);
    } else {
      secure_in_run_.erase(r.identifier);
    }
    return true;
  }

  // The store's item id of the key at path as it is now, or nullptr; valid
  // until the next call. A file an export wrote names a key's items in the
  // store's order, so the reads follow the file: the item after the last
  // one found is tried first, then the one after that (the file lacks an
  // item). At the first item of a key out of that order, the key's
  // identifiers are indexed, 8 bytes an item, and each item is read by its
  // index from then on. Either way one value is held, however many the key
  // has.
  const Item* StoreItem(const std::u16string& path, std::uint32_t id) {
    if (path != items_of_) {
      items_of_ = path;
      next_store_item_ = 0;
      looked_up_ = false;
      indexed_ = false;
      store_index_.clear();
    }
    if (looked_up_ && store_item_.identifier == id) {
      return store_item_found_ ? &store_item_ : nullptr;
    }
    looked_up_ = true;
    store_item_found_ = indexed_ ? ReadIndexed(path, id) : ReadNext(path, id);
    store_item_.identifier = id;
    return store_item_found_ ? &store_item_ : nullptr;
  }

  // StoreItem's reads in the store's order; the index when they miss.
  bool ReadNext(const std::u16string& path, std::uint32_t id) {
    for (std::uint32_t ahead = 0; ahead < 2; ++ahead) {
      if (ReadItemAt(base_, h_, path, next_store_item_ + ahead, &store_item_) !=
          S_OK) {
        break;
      }
      if (store_item_.identifier == id) {
        next_store_item_ += ahead + 1;
        return true;
      }
    }
    // Whatever stops the enumeration (its end, a failure), the items after
    // it are taken for absent, as they were when a key was read whole.
    for (std::uint32_t i = 0;; ++i) {
      if (ReadItemAt(base_, h_, path, i, &store_item_) != S_OK) break;
      store_index_.emplace_back(store_item_.identifier, i);
    }
    std::sort(store_index_.begin(), store_index_.end());
    indexed_ = true;
    return ReadIndexed(path, id);
  }
  bool ReadIndexed(const std::u16string& path, std::uint32_t id) {
    const auto it =
        std::lower_bound(store_index_.begin(), store_index_.end(),
                         std::pair<std::uint32_t, std::uint32_t>(id, 0));
    return it != store_index_.end() && it->first == id &&
           ReadItemAt(base_, h_, path, it->second, &store_item_) == S_OK &&
           store_item_.identifier == id;
  }

  // What keys and items are matched by (see PlanOptions::hash).
  std::uint64_t Hash(std::string_view bytes) const {
    return Mix(options_.hash != nullptr ? options_.hash(bytes)
                                        : std::hash<std::string_view>()(bytes));
  }
  std::uint64_t KeyHash(const std::u16string& path) const {
    return Hash(std::string_view(reinterpret_cast<const char*>(path.data()),
                                 path.size() * sizeof(char16_t)));
  }
  std::uint64_t ItemHash(const std::u16string& path, std::uint32_t id) const {
    return Mix(KeyHash(path) + id * 0x9E3779B97F4A7C15ull);
  }
  std::uint64_t ValueHash(const Item& v) const {
    std::uint64_t h = Hash(v.value);
    for (std::uint64_t field :
         {v.attributes, v.userType, v.dataType, v.dataTag}) {
      h = Mix(h ^ (field + 0x9E3779B97F4A7C15ull));
    }
    return h;
  }

  // The keys or the items of the snapshot, as hashes, 16 bytes each, in
  // the order of the store's walk. A file exported from such a tree names
  // them in that same order, so a lookup first tries the entry after the
  // last one found; any other order falls back to a binary search.
  class HashSet {
   public:
    struct Entry {
      std::uint64_t hash;
      std::uint64_t value;  // of an item: its ValueHash; bit 0: matched
      bool matched() const { return value & 1; }
      void Match() { value |= 1; }
      bool Holds(std::uint64_t v) const { return (value | 1) == (v | 1); }
    };

    void Add(std::uint64_t hash, std::uint64_t value = 0) {
      entries_.push_back({hash, value & ~std::uint64_t{1}});
    }
    void Index() {
      order_.resize(entries_.size());
      for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
      std::sort(order_.begin(), order_.end(),
                [&](std::uint32_t a, std::uint32_t b) {
                  return entries_[a].hash < entries_[b].hash;
                });
    }
    Entry* Find(std::uint64_t hash) {
      if (next_ < entries_.size() && entries_[next_].hash == hash) {
        return &entries_[next_++];
      }
      auto it = std::lower_bound(order_.begin(), order_.end(), hash,
                                 [&](std::uint32_t i, std::uint64_t h) {
                                   return entries_[i].hash < h;
                                 });
      if (it == order_.end() || entries_[*it].hash != hash) return nullptr;
      next_ = *it + 1;
      return &entries_[*it];
    }
    std::uint64_t Unmatched() const {
      std::uint64_t n = 0;
      for (const Entry& e : entries_) n += !e.matched();
      return n;
    }

   private:
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> order_;  // positions, by hash
    std::size_t next_ = 0;
  };
  using Entry = HashSet::Entry;

  Entry* SnapshotKey(const std::u16string& path) {
    if (!snapshot_taken_ || !AtOrUnder(path, key_) || path == key_) {
      return nullptr;
    }
    return snapshot_keys_.Find(KeyHash(path));
  }

  // Reads the store's keys and items at and under path once, as hashes, so
  // that a replace compares with them without a query per key; 16 bytes an
  // item, whatever the values hold. False, with the error counted, when
  // the store cannot be read.
  bool Snapshot(const std::u16string& path) {
    if (!Walk(path, [&](const std::u16string& key, const Item* v) {
          if (v == nullptr) {
            snapshot_keys_.Add(KeyHash(key));
          } else {
            snapshot_items_.Add(ItemHash(key, v->identifier), ValueHash(*v));
          }
        })) {
      return false;
    }
    snapshot_keys_.Index();
    snapshot_items_.Index();
    snapshot_taken_ = true;
    return true;
  }

  // Calls visit with (key, item) for every item at and under path and with
  // (key, nullptr) for every key under it, a key's subkeys before their
  // subtrees, as an export names them. False, with the failure counted as
  // an error, when a read fails.
  bool Walk(
      const std::u16string& path,
      const std::function<void(const std::u16string&, const Item*)>& visit) {
    class Visitor : public SubtreeVisitor {
     public:
      explicit Visitor(
          const std::function<void(const std::u16string&, const Item*)>& visit)
          : visit_(visit) {}
      std::string OnKey(const std::u16string&, std::u16string_view,
                        int) override {
        return "";
      }
      std::string OnItem(const std::u16string& key, const Item& v) override {
        visit_(key, &v);
        return "";
      }
      std::string OnSubkeys(const std::u16string& key,
                            const std::vector<std::u16string>& names) override {
        for (const std::u16string& name : names) {
          visit_(key + u"/" + name, nullptr);
        }
        return "";
      }

     private:
      const std::function<void(const std::u16string&, const Item*)>& visit_;
    } visitor(visit);
    const std::string r = VisitSubtree(base_, h_, path, "reading", visitor);
    if (!r.empty()) Error(r);
    return r.empty();
  }

  // What a replace deletes: what the snapshot holds and the file does not.
  // The lines need the paths and values, so the store is read again for
  // them, and only then.
  void CountDeletions() {
    counts_.keys_deleted = snapshot_keys_.Unmatched();
    counts_.items_deleted = snapshot_items_.Unmatched();
    if (options_.quiet || counts_.keys_deleted + counts_.items_deleted == 0) {
      return;
    }
    (void)Walk(key_, [&](const std::u16string& key, const Item* v) {
      if (v == nullptr) {
        if (!snapshot_keys_.Find(KeyHash(key))->matched()) {
          change_({.kind = PlanChange::Kind::kDeleteKey, .key = key});
        }
        return;
      }
      if (!snapshot_items_.Find(ItemHash(key, v->identifier))->matched()) {
        change_({.kind = PlanChange::Kind::kDeleteItem, .key = key, .item = v});
      }
    });
  }

  IMSAdminBase* base_;
  METADATA_HANDLE h_;
  const PlanOptions& options_;
  const std::function<void(const PlanChange&)>& change_;
  PlanCounts counts_;
  std::u16string key_;  // normalised
  // The current key path as the import has it, and whether it is refused.
  std::u16string current_raw_;
  std::uint16_t current_code_ = 0;
  bool outside_ = true;  // the current key path is outside, or none came yet
  std::string shown_current_ = "/";
  // The identifiers whose last record since the key path item was secure.
  std::unordered_set<std::uint32_t> secure_in_run_;
  // StoreItem's reads: the key they are of, the index of the item after
  // the last one found in order, and the item read last.
  std::u16string items_of_ = u"\uFFFF";
  std::uint32_t next_store_item_ = 0;
  // Once the file left the store's order: (identifier, index), sorted.
  bool indexed_ = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> store_index_;
  bool looked_up_ = false;  // store_item_ answers for its identifier
  bool store_item_found_ = false;
  Item store_item_;
  std::map<std::u16string, bool> store_has_;
  // Hashes of the keys the import makes or keeps.
  std::unordered_set<std::uint64_t> made_;
  bool snapshot_taken_ = false;
  HashSet snapshot_keys_, snapshot_items_;
};

}  // namespace

PlanCounts PlanImportChanges(
    IMSAdminBase* base, METADATA_HANDLE h, const std::u16string& key,
    PortFileReader& file, const PlanOptions& options,
    const std::function<void(const PlanChange&)>& change) {
  return Planner(base, h, options, change).Run(key, file);
}

PlanCounts PlanImport(IMSAdminBase* base, METADATA_HANDLE h,
                      const std::u16string& key, PortFileReader& file,
                      const PlanOptions& options,
                      const std::function<void(const std::string&)>& line) {
  return PlanImportChanges(base, h, key, file, options,
                           [&](const PlanChange& change) {
                             line(PlanLine(change, options.show_secure));
                           });
}

std::string PlanLine(const PlanChange& change, bool show_secure) {
  const std::string key = change.key.empty() ? "/" : Escaped(change.key);
  switch (change.kind) {
    case PlanChange::Kind::kCreateKey:
      return "+ key " + key;
    case PlanChange::Kind::kAddItem:
      return "+ item " + key + " " + RenderItem(*change.item, show_secure);
    case PlanChange::Kind::kChangeItem:
      return "~ item " + key + " #" + std::to_string(change.item->identifier) +
             ": " + Differences(*change.before, *change.item, show_secure);
    case PlanChange::Kind::kDeleteKey:
      return "- key " + key;
    case PlanChange::Kind::kDeleteItem:
      return "- item " + key + " " + RenderItem(*change.item, show_secure);
    case PlanChange::Kind::kError:
      break;
  }
  return "! " + std::string(change.error);
}

void AppendPlanChangeJson(const PlanChange& change, bool show_secure,
                          std::string* out) {
  static constexpr const char* kOps[] = {"create-key",  "add-item",
                                         "change-item", "delete-key",
                                         "delete-item", "error"};
  out->append("{\"op\":\"");
  out->append(kOps[static_cast<int>(change.kind)]);
  out->append("\",");
  if (change.kind == PlanChange::Kind::kError) {
    out->append("\"message\":");
    AppendJsonUtf8(change.error, out);
    out->push_back('}');
    return;
  }
  AppendNameMember("key", change.key.empty() ? u"/" : change.key, out);
  if (change.kind == PlanChange::Kind::kChangeItem) {
    const Item& a = *change.before;
    const Item& b = *change.item;
    out->append(",\"fields\":[");
    bool first = true;
    auto field = [&](const char* name, bool differs) {
      if (!differs) return;
      if (!first) out->push_back(',');
      first = false;
      out->append("\"").append(name).append("\"");
    };
    field("attributes", a.attributes != b.attributes);
    field("user-type", a.userType != b.userType);
    field("type", a.dataType != b.dataType);
    field("tag", a.dataTag != b.dataTag);
    field("value", a.value != b.value || a.dataType != b.dataType);
    out->append("],\"old\":");
    AppendRecordItem(a, 0, show_secure, out);
    out->append(",\"new\":");
    AppendRecordItem(b, 0, show_secure, out);
  } else if (change.item != nullptr) {
    out->append(",\"item\":");
    AppendRecordItem(*change.item, 0, show_secure, out);
  }
  out->push_back('}');
}

std::string PlanJsonHead() {
  return "{\"format\":\"mbctl-plan\",\"version\":1,\"operations\":[";
}

std::string PlanJsonTail(const PlanCounts& c) {
  std::string out = "],\"summary\":{";
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"keys-created", c.keys_created},
      {"keys-deleted", c.keys_deleted},
      {"items-added", c.items_added},
      {"items-changed", c.items_changed},
      {"items-deleted", c.items_deleted},
      {"items-unchanged", c.items_unchanged},
      {"errors", c.errors}};
  for (const auto& [name, n] : counts) {
    if (out.back() != '{') out.push_back(',');
    out.append("\"").append(name).append("\":").append(std::to_string(n));
  }
  return out + "}}";
}

std::string PlanSummary(const PlanCounts& c) {
  std::string out = Counted(c.keys_created, "key") + " created, " +
                    std::to_string(c.keys_deleted) + " deleted; " +
                    Counted(c.items_added, "item") + " added, " +
                    std::to_string(c.items_changed) + " changed, " +
                    std::to_string(c.items_deleted) + " deleted, " +
                    std::to_string(c.items_unchanged) + " unchanged";
  if (c.errors > 0) out += "; " + Counted(c.errors, "error");
  return out;
}

}  // namespace mb
