#include "store/memory/memory_store.h"

#include <algorithm>
#include <functional>

#include "metabase/status.h"

namespace mb {
namespace {

class MemorySession : public StoreSession {
 public:
  explicit MemorySession(std::shared_ptr<MemoryStore> store)
      : store_(std::move(store)) {}
  ~MemorySession() override { Rollback(); }

  HRESULT BeginSnapshot() override {
    Rollback();
    view_ = store_->committed();
    return S_OK;
  }

  HRESULT BeginWrite(std::uint32_t, KeyId* first_new_key) override {
    Rollback();
    if (!store_->Lock(this)) return StatusFromError(ERROR_PATH_BUSY);
    working_ = std::make_shared<MemoryTables>(*store_->committed());
    view_ = working_;
    *first_new_key = working_->next_key;
    return S_OK;
  }

  HRESULT Commit() override {
    if (!working_) return E_FAIL;
    store_->Commit(std::move(working_));
    Rollback();
    return S_OK;
  }

  void Rollback() override {
    working_.reset();
    view_.reset();
    store_->Unlock(this);
  }

  HRESULT FindChild(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    *child = kNoKey;
    const MemoryTables::Key* key = Find(parent);
    if (key == nullptr) return S_OK;
    auto it = key->by_name.find(std::u16string(name));
    if (it != key->by_name.end()) *child = it->second;
    return S_OK;
  }

  HRESULT InsertKey(KeyId parent, std::u16string_view name,
                    KeyId* child) override {
    *child = kNoKey;
    MemoryTables::Key* key = Writable(parent);
    if (key == nullptr) return E_FAIL;
    const std::u16string owned(name);
    if (key->by_name.count(owned) != 0) return S_OK;
    const KeyId id = working_->next_key++;
    key->by_name.emplace(owned, id);
    key->children.push_back(id);
    MemoryTables::Key& made = working_->keys[id];
    made.parent = parent;
    made.name = owned;
    *child = id;
    return S_OK;
  }

  HRESULT DeleteSubtree(KeyId key, bool keep_key) override {
    MemoryTables::Key* at = Writable(key);
    if (at == nullptr) return E_FAIL;
    const std::function<void(KeyId)> erase = [&](KeyId id) {
      auto it = working_->keys.find(id);
      for (KeyId child : it->second.children) erase(child);
      working_->keys.erase(it);
    };
    const std::vector<KeyId> children = std::move(at->children);
    at->children.clear();
    at->by_name.clear();
    for (KeyId child : children) erase(child);
    if (!keep_key) {
      MemoryTables::Key& parent = working_->keys.at(at->parent);
      parent.by_name.erase(at->name);
      std::erase(parent.children, key);
      erase(key);
    }
    return S_OK;
  }

  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       std::vector<ChildKey>* out) override {
    out->clear();
    const MemoryTables::Key* key = Find(parent);
    if (key == nullptr) return S_OK;
    auto it =
        std::upper_bound(key->children.begin(), key->children.end(), after);
    for (; it != key->children.end() && out->size() < limit; ++it) {
      out->push_back({*it, view_->keys.at(*it).name});
    }
    return S_OK;
  }

  HRESULT ListItems(KeyId key, std::int64_t after_row, std::size_t limit,
                    std::size_t byte_budget,
                    std::vector<StoredItem>* out) override {
    out->clear();
    const MemoryTables::Key* at = Find(key);
    if (at == nullptr) return S_OK;
    std::size_t bytes = 0;
    for (const StoredItem& row : at->items) {
      if (row.row <= after_row) continue;
      if (out->size() >= limit || bytes >= byte_budget) break;
      out->push_back(row);
      bytes += row.item.value.size();
    }
    return S_OK;
  }

  HRESULT FindItem(KeyId key, std::uint32_t identifier, StoredItem* item,
                   bool* found) override {
    *found = false;
    const MemoryTables::Key* at = Find(key);
    if (at == nullptr) return S_OK;
    for (const StoredItem& row : at->items) {
      if (row.item.identifier == identifier) {
        *item = row;
        *found = true;
        break;
      }
    }
    return S_OK;
  }

  HRESULT ListItemAttributes(KeyId key,
                             std::vector<ItemAttributes>* out) override {
    out->clear();
    const MemoryTables::Key* at = Find(key);
    if (at == nullptr) return S_OK;
    for (const StoredItem& row : at->items) {
      out->push_back({row.item.identifier, row.item.attributes});
    }
    return S_OK;
  }

  HRESULT InsertItem(KeyId key, const Item& item) override {
    MemoryTables::Key* at = Writable(key);
    if (at == nullptr) return E_FAIL;
    at->items.push_back({working_->next_row++, item});
    return S_OK;
  }

  HRESULT ReplaceItem(KeyId key, const Item& item) override {
    MemoryTables::Key* at = Writable(key);
    if (at == nullptr) return E_FAIL;
    for (StoredItem& row : at->items) {
      if (row.item.identifier == item.identifier) {
        row.item = item;
        return S_OK;
      }
    }
    return E_FAIL;
  }

  HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                     bool* found) override {
    *found = false;
    MemoryTables::Key* at = Writable(key);
    if (at == nullptr) return E_FAIL;
    *found = std::erase_if(at->items, [&](const StoredItem& row) {
               return row.item.identifier == identifier;
             }) > 0;
    return S_OK;
  }

  HRESULT ReadKeyCounts(KeyId key, KeyCounts* counts, bool* kept) override {
    *kept = false;
    const MemoryTables::Key* at = Find(key);
    if (at == nullptr) return S_OK;
    counts->subkeys = at->children.size();
    counts->items = at->items.size();
    *kept = true;
    return S_OK;
  }

  HRESULT ScanKeys(const KeyRowVisitor& visit) override {
    if (!view_) return S_OK;
    std::vector<const std::pair<const KeyId, MemoryTables::Key>*> rows;
    for (const auto& row : view_->keys) {
      if (row.first != kRootKey) rows.push_back(&row);
    }
    // The order the database engines give: by parent, the name's UTF-16LE
    // bytes (low byte of each unit first), id.
    auto le_less = [](char16_t a, char16_t b) {
      return (a & 0xFF) != (b & 0xFF) ? (a & 0xFF) < (b & 0xFF) : a < b;
    };
    std::sort(rows.begin(), rows.end(), [&](const auto* a, const auto* b) {
      if (a->second.parent != b->second.parent) {
        return a->second.parent < b->second.parent;
      }
      const std::u16string& x = a->second.name;
      const std::u16string& y = b->second.name;
      if (x != y) {
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(),
                                            y.end(), le_less);
      }
      return a->first < b->first;
    });
    for (const auto* row : rows) {
      visit(row->first, row->second.parent, row->second.name);
    }
    return S_OK;
  }

  HRESULT ScanItems(const ItemRowVisitor& visit) override {
    if (!view_) return S_OK;
    std::vector<const StoredItem*> rows;
    for (const auto& [id, key] : view_->keys) {
      rows.clear();
      for (const StoredItem& row : key.items) rows.push_back(&row);
      std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
        return a->item.identifier != b->item.identifier
                   ? a->item.identifier < b->item.identifier
                   : a->row < b->row;
      });
      for (const StoredItem* row : rows) visit(id, row->item.identifier);
    }
    return S_OK;
  }

  HRESULT RecordRevision(std::string_view changes, std::uint64_t keep,
                         std::uint64_t* revision) override {
    if (!working_) return E_FAIL;
    *revision = ++working_->newest_revision;
    working_->history.emplace(*revision, std::string(changes));
    std::map<std::uint64_t, std::string>& h = working_->history;
    h.erase(h.begin(),
            h.lower_bound(*revision - std::min(*revision, keep) + 1));
    return S_OK;
  }

  HRESULT ReadRevisionSpan(std::uint64_t* newest,
                           std::uint64_t* oldest) override {
    *newest = view_ ? view_->newest_revision : 0;
    *oldest = view_ && !view_->history.empty() ? view_->history.begin()->first
                                               : *newest + 1;
    return S_OK;
  }

  HRESULT ListRevisions(std::uint64_t after, std::size_t limit,
                        std::vector<RevisionRecord>* out) override {
    out->clear();
    if (!view_) return S_OK;
    for (auto it = view_->history.upper_bound(after);
         it != view_->history.end() && out->size() < limit; ++it) {
      out->push_back({it->first, it->second});
    }
    return S_OK;
  }

  HRESULT WaitForCommit(std::uint32_t) override { return S_OK; }

  HRESULT CheckStorage(std::vector<std::string>*) override { return S_OK; }

 private:
  const MemoryTables::Key* Find(KeyId id) const {
    if (!view_) return nullptr;
    auto it = view_->keys.find(id);
    return it == view_->keys.end() ? nullptr : &it->second;
  }
  // Null outside a write transaction (a snapshot cannot change rows) or for
  // a key that is not there.
  MemoryTables::Key* Writable(KeyId id) {
    if (!working_) return nullptr;
    auto it = working_->keys.find(id);
    return it == working_->keys.end() ? nullptr : &it->second;
  }

  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<const MemoryTables> view_;  // what this transaction reads
  std::shared_ptr<MemoryTables> working_;     // a writer's own copy
};

}  // namespace

bool MemoryStore::Lock(const void* holder) {
  if (writer_ != nullptr && writer_ != holder) return false;
  writer_ = holder;
  return true;
}

void MemoryStore::Unlock(const void* holder) {
  if (writer_ == holder) writer_ = nullptr;
}

std::unique_ptr<StoreSession> OpenMemorySession(
    std::shared_ptr<MemoryStore> store) {
  return std::make_unique<MemorySession>(std::move(store));
}

}  // namespace mb
