#include "store/memory/memory_store.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/packed_core.h"

namespace mb {
namespace {

class MemoryEngine final : public RowEngine {
 public:
  explicit MemoryEngine(std::shared_ptr<MemoryStore> store)
      : store_(std::move(store)) {}
  ~MemoryEngine() override { Rollback(); }

  const std::string& shown() const override { return shown_; }

  HRESULT BeginSnapshot(int* version) override {
    Rollback();
    view_ = store_->committed();
    *version = kSchemaVersion;
    return S_OK;
  }

  HRESULT BeginWrite(std::uint32_t, int* version) override {
    Rollback();
    if (!store_->Lock(this)) return StatusFromError(ERROR_PATH_BUSY);
    working_ = std::make_shared<MemoryTables>(*store_->committed());
    view_ = working_;
    *version = kSchemaVersion;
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

  // The tables are made whole: there are no layouts before this one.
  HRESULT CreateSchema() override { return S_OK; }
  HRESULT AddPackedLayout(int) override { return E_FAIL; }
  HRESULT AddRevisionIdentities() override { return E_FAIL; }
  HRESULT FinishPackedLayout() override { return E_FAIL; }
  HRESULT AddItemChunks() override { return E_FAIL; }
  HRESULT CountItemRowsWithoutKey(std::int64_t* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT ListOversizedKeys(KeyId, std::size_t, std::int64_t, std::int64_t,
                            std::vector<KeyId>* out) override {
    out->clear();
    return S_OK;
  }
  HRESULT CheckStorage(std::vector<std::string>*) override { return S_OK; }

  HRESULT NextKeyId(KeyId* next) override {
    *next = view_->keys.rbegin()->first + 1;
    return S_OK;
  }

  HRESULT FindChild(KeyId parent, std::string_view name,
                    KeyId* child) override {
    auto it = view_->by_name.find({parent, std::string(name)});
    *child = it == view_->by_name.end() ? kNoKey : it->second;
    return S_OK;
  }

  HRESULT ReadKeyRow(KeyId id, bool with_data, KeyRow* row,
                     bool* found) override {
    auto it = view_->keys.find(id);
    *found = it != view_->keys.end();
    if (*found) Fill(it->first, it->second, with_data, row);
    return S_OK;
  }

  // Every row listed has its children counted: the tables can tell.
  HRESULT ListChildren(KeyId parent, KeyId after, std::size_t limit,
                       bool with_data, std::vector<KeyRow>* out) override {
    out->clear();
    for (auto it = view_->children.upper_bound({parent, after});
         it != view_->children.end() && it->first == parent &&
         out->size() < limit;
         ++it) {
      auto row = view_->keys.find(it->second);
      if (row == view_->keys.end()) continue;
      Fill(row->first, row->second, with_data, &out->emplace_back());
      auto first = view_->children.lower_bound({row->first, kNoKey});
      auto last = view_->children.lower_bound({row->first + 1, kNoKey});
      out->back().children_seen = std::distance(first, last);
    }
    return S_OK;
  }

  HRESULT InsertKeyRow(const NewKeyRow& row) override {
    if (!working_) return E_FAIL;
    working_->keys[row.id] = {row.parent, std::string(row.name), row.subkeys,
                              row.items, std::string(row.data)};
    working_->children.insert({row.parent, row.id});
    working_->by_name[{row.parent, std::string(row.name)}] = row.id;
    return S_OK;
  }

  HRESULT UpdateKeyRow(const KeyRowChange& change) override {
    if (!working_) return E_FAIL;
    auto it = working_->keys.find(change.id);
    if (it == working_->keys.end()) return S_OK;  // as an UPDATE of nothing
    it->second.subkeys += change.more_subkeys;
    if (change.sets_items) it->second.items = change.items;
    if (change.sets_data) it->second.data.assign(change.data);
    return S_OK;
  }

  HRESULT DeleteSubtreeRows(KeyId key, bool keep_key,
                            std::size_t max_levels) override {
    if (!working_) return E_FAIL;
    std::vector<KeyId> level;
    std::vector<KeyId> doomed;
    if (keep_key) {
      level.push_back(key);
    } else {
      doomed.push_back(key);
      level.push_back(key);
    }
    for (std::size_t depth = 0; depth < max_levels && !level.empty(); ++depth) {
      std::vector<KeyId> next;
      for (KeyId parent : level) {
        for (auto it = working_->children.lower_bound({parent, kNoKey});
             it != working_->children.end() && it->first == parent; ++it) {
          if (it->second == kRootKey) continue;
          next.push_back(it->second);
        }
      }
      doomed.insert(doomed.end(), next.begin(), next.end());
      level = std::move(next);
    }
    std::sort(doomed.begin(), doomed.end());
    for (KeyId id : doomed) {
      auto it = working_->keys.find(id);
      if (it == working_->keys.end()) continue;
      working_->children.erase({it->second.parent, id});
      working_->by_name.erase({it->second.parent, it->second.name});
      working_->keys.erase(it);
    }
    std::erase_if(working_->large_values, [&](const auto& row) {
      return std::binary_search(doomed.begin(), doomed.end(), row.second.key);
    });
    for (KeyId id : doomed) EraseChunkRows(id);
    return S_OK;
  }

  HRESULT DeleteItemRows(KeyId key) override {
    if (!working_) return E_FAIL;
    EraseItemRows(key);
    return S_OK;
  }

  HRESULT NextChunkId(std::int64_t* next) override {
    *next = view_->chunks.empty() ? 1 : view_->chunks.rbegin()->first + 1;
    return S_OK;
  }

  HRESULT ListChunks(KeyId key, std::int64_t after, std::size_t limit,
                     std::size_t byte_budget,
                     std::vector<ChunkRow>* out) override {
    out->clear();
    std::size_t bytes = 0;
    for (auto it = view_->key_chunks.upper_bound({key, after});
         it != view_->key_chunks.end() && it->first == key &&
         out->size() < limit && bytes < byte_budget;
         ++it) {
      auto row = view_->chunks.find(it->second);
      if (row == view_->chunks.end()) continue;
      FillChunk(row->first, row->second, &out->emplace_back());
      bytes += row->second.data.size();
    }
    return S_OK;
  }

  HRESULT ReadChunk(std::int64_t id, ChunkRow* row, bool* found) override {
    auto it = view_->chunks.find(id);
    *found = it != view_->chunks.end();
    if (*found) FillChunk(id, it->second, row);
    return S_OK;
  }

  HRESULT ReadLastChunk(KeyId key, ChunkRow* row, bool* found) override {
    *found = false;
    auto it = view_->key_chunks.lower_bound({key + 1, 0});
    if (it == view_->key_chunks.begin()) return S_OK;
    --it;
    if (it->first != key) return S_OK;
    return ReadChunk(it->second, row, found);
  }

  HRESULT InsertChunk(const ChunkWrite& chunk) override {
    if (!working_) return E_FAIL;
    working_->chunks[chunk.id] = {chunk.key, chunk.items,
                                  std::string(chunk.data)};
    working_->key_chunks.insert({chunk.key, chunk.id});
    return S_OK;
  }

  HRESULT UpdateChunk(const ChunkWrite& chunk) override {
    if (!working_) return E_FAIL;
    auto it = working_->chunks.find(chunk.id);
    if (it == working_->chunks.end() || it->second.key != chunk.key) {
      return NotKeys(chunk.key, chunk.id);
    }
    it->second.items = chunk.items;
    it->second.data.assign(chunk.data);
    return S_OK;
  }

  HRESULT DeleteChunk(std::int64_t id, KeyId key) override {
    if (!working_) return E_FAIL;
    auto it = working_->chunks.find(id);
    if (it == working_->chunks.end() || it->second.key != key) {
      return NotKeys(key, id);
    }
    working_->key_chunks.erase({key, id});
    working_->chunks.erase(it);
    return S_OK;
  }

  HRESULT ReadIndexRow(KeyId key, std::int64_t bucket, std::string* data,
                       bool* found) override {
    auto it = view_->index.find({key, bucket});
    *found = it != view_->index.end();
    if (*found) *data = it->second;
    return S_OK;
  }

  HRESULT WriteIndexRow(KeyId key, std::int64_t bucket,
                        std::string_view data) override {
    if (!working_) return E_FAIL;
    working_->index[{key, bucket}] = std::string(data);
    return S_OK;
  }

  HRESULT DeleteIndexRow(KeyId key, std::int64_t bucket) override {
    if (!working_) return E_FAIL;
    working_->index.erase({key, bucket});
    return S_OK;
  }

  HRESULT DeleteIndexRows(KeyId key) override {
    if (!working_) return E_FAIL;
    auto& index = working_->index;
    index.erase(index.lower_bound({key, std::int64_t{-1} << 62}),
                index.lower_bound({key + 1, std::int64_t{-1} << 62}));
    return S_OK;
  }

  HRESULT ReadLargeValues(std::span<const std::int64_t> ids,
                          std::vector<LargeValueRow>* out) override {
    out->clear();
    for (std::int64_t id : ids) {
      auto it = view_->large_values.find(id);
      if (it == view_->large_values.end()) continue;
      out->push_back({id, it->second.key, it->second.value});
    }
    return S_OK;
  }

  HRESULT InsertLargeValue(KeyId key, std::string_view value,
                           std::int64_t* id) override {
    if (!working_) return E_FAIL;
    *id = working_->next_large++;
    working_->large_values[*id] = {key, std::string(value)};
    return S_OK;
  }

  HRESULT DeleteLargeValue(std::int64_t id, KeyId key) override {
    if (!working_) return E_FAIL;
    auto it = working_->large_values.find(id);
    if (it == working_->large_values.end() || it->second.key != key) {
      SetErrorDescription(
          U16("store " + shown_ + ": " + NotKeysLargeValue(key, id)));
      return StatusFromError(ERROR_FILE_CORRUPT);
    }
    working_->large_values.erase(it);
    return S_OK;
  }

  // There are no item rows: the tables are of layout 3.
  HRESULT ListItemRows(KeyId, std::int64_t, std::size_t, std::size_t,
                       std::vector<ItemRow>* out) override {
    out->clear();
    return S_OK;
  }
  HRESULT FindItemRow(KeyId, std::int64_t, ItemRow*, bool* found) override {
    *found = false;
    return S_OK;
  }
  HRESULT ListAllItemRows(KeyId, std::int64_t, std::size_t, std::size_t,
                          std::vector<ItemRow>* out) override {
    out->clear();
    return S_OK;
  }
  HRESULT ScanItemRows(const ItemIdentifierVisitor&) override { return S_OK; }

  // In the database engines' order: by key, then id; by key, then bucket.
  HRESULT ScanChunks(const ChunkVisitor& visit) override {
    std::vector<const std::pair<const std::int64_t, MemoryTables::Chunk>*> rows;
    for (const auto& row : view_->chunks) rows.push_back(&row);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto* a, const auto* b) {
                       return a->second.key < b->second.key;
                     });
    ChunkRow row;
    for (const auto* chunk : rows) {
      FillChunk(chunk->first, chunk->second, &row);
      visit(row);
    }
    return S_OK;
  }

  HRESULT ScanIndexRows(const IndexRowVisitor& visit) override {
    for (const auto& [at, data] : view_->index)
      visit(at.first, at.second, data);
    return S_OK;
  }

  // In the database engines' order: by parent, the name's bytes, id.
  HRESULT ScanKeyNames(const KeyNameVisitor& visit) override {
    std::vector<const std::pair<const KeyId, MemoryTables::Key>*> rows;
    for (const auto& row : view_->keys) {
      if (row.first != kRootKey) rows.push_back(&row);
    }
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
      return std::tie(a->second.parent, a->second.name, a->first) <
             std::tie(b->second.parent, b->second.name, b->first);
    });
    for (const auto* row : rows) {
      visit(row->first, row->second.parent, row->second.name);
    }
    return S_OK;
  }

  HRESULT ScanKeyData(const KeyDataVisitor& visit) override {
    KeyRow row;
    for (const auto& [id, key] : view_->keys) {
      Fill(id, key, /*with_data=*/true, &row);
      visit(row);
    }
    return S_OK;
  }

  HRESULT ScanLargeValues(const LargeValueVisitor& visit) override {
    for (const auto& [id, row] : view_->large_values) {
      visit(id, row.key, static_cast<std::int64_t>(row.value.size()));
    }
    return S_OK;
  }

  HRESULT ReadRevisionSpan(std::uint64_t* newest,
                           std::uint64_t* oldest) override {
    const auto& history = view_->history;
    *newest = history.empty() ? 0 : history.rbegin()->first;
    *oldest = history.empty() ? *newest + 1 : history.begin()->first;
    return S_OK;
  }

  HRESULT ListRevisions(std::uint64_t after, std::size_t limit,
                        std::vector<RevisionRecord>* out) override {
    out->clear();
    for (auto it = view_->history.upper_bound(after);
         it != view_->history.end() && out->size() < limit; ++it) {
      out->push_back(it->second);
    }
    return S_OK;
  }

  HRESULT AppendRevision(std::uint64_t revision, std::string_view changes,
                         std::uint64_t identity, std::uint64_t keep) override {
    if (!working_) return E_FAIL;
    std::map<std::uint64_t, RevisionRecord>& h = working_->history;
    h[revision] = RevisionRecord{revision, std::string(changes), identity};
    h.erase(h.begin(), h.lower_bound(revision - std::min(revision, keep) + 1));
    return S_OK;
  }

  HRESULT WaitForCommit(std::uint32_t) override { return S_OK; }

 private:
  static void Fill(KeyId id, const MemoryTables::Key& key, bool with_data,
                   KeyRow* row) {
    row->id = id;
    row->parent = key.parent;
    row->name = key.name;
    row->subkeys = key.subkeys;
    row->items = key.items;
    if (with_data) {
      row->data = key.data;
    } else {
      row->data.clear();
    }
    row->typed = true;
    row->children_seen = -1;
  }

  static void FillChunk(std::int64_t id, const MemoryTables::Chunk& chunk,
                        ChunkRow* row) {
    row->id = id;
    row->key = chunk.key;
    row->items = chunk.items;
    row->data = chunk.data;
    row->typed = true;
  }

  HRESULT NotKeys(KeyId key, std::int64_t id) const {
    SetErrorDescription(U16("store " + shown_ + ": " + NotKeysChunk(key, id)));
    return StatusFromError(ERROR_FILE_CORRUPT);
  }

  // Deletes key's large values, chunks and index rows.
  void EraseItemRows(KeyId key) {
    std::erase_if(working_->large_values,
                  [&](const auto& row) { return row.second.key == key; });
    EraseChunkRows(key);
  }
  // Deletes key's chunks and index rows.
  void EraseChunkRows(KeyId key) {
    auto& key_chunks = working_->key_chunks;
    auto first = key_chunks.lower_bound({key, std::int64_t{-1} << 62});
    auto last = key_chunks.lower_bound({key + 1, std::int64_t{-1} << 62});
    for (auto it = first; it != last; ++it) working_->chunks.erase(it->second);
    key_chunks.erase(first, last);
    (void)DeleteIndexRows(key);
  }

  const std::string shown_ = "in memory";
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

std::unique_ptr<RowEngine> OpenMemoryEngine(
    std::shared_ptr<MemoryStore> store) {
  return std::make_unique<MemoryEngine>(std::move(store));
}

std::unique_ptr<StoreSession> OpenMemorySession(
    std::shared_ptr<MemoryStore> store) {
  return std::make_unique<PackedCore>(OpenMemoryEngine(std::move(store)));
}

}  // namespace mb
