// The Admin Base Object against a plain model of its tree: random
// sequences of write handles on random keys, adds, deletes and re-adds
// (whose keys may get the ids of deleted ones), item writes and deletes,
// reads through the write handle and through the master root's snapshot,
// commits and releases. After every call, its status and whatever it read
// must be the model's: a cache of the object's (the resolver's, an
// enumeration's cursor, the last key or child located, the items a writer
// knows) that misses an invalidation answers from a tree that is gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "metabase/admin_base.h"
#include "metabase/item.h"
#include "metabase/status.h"
#include "platform/utf.h"
#include "store/admin_base_object.h"
#include "store/memory/memory_store.h"
#include "store/sqlite/sqlite_session.h"
#include "store/testing/test_keys.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

HRESULT Err(std::uint16_t n) { return StatusFromError(n); }

// The tree as the object should have it: keys by their path from the
// master root ("" the root, "a/b"), each with its children's names and its
// items in creation order.
struct ModelKey {
  std::vector<std::u16string> children;
  std::vector<Item> items;
};
using ModelTree = std::map<std::u16string, ModelKey>;

std::u16string Join(const std::u16string& parent, const std::u16string& name) {
  return parent.empty() ? name : parent + u"/" + name;
}

// What a read answers: its status, and what it listed.
struct Read {
  HRESULT status = S_OK;
  std::vector<std::u16string> names;
  std::vector<Item> items;
  friend bool operator==(const Read&, const Read&) = default;
};

std::string Shown(const Read& r) {
  std::string out = "status " + std::to_string(r.status) + ":";
  for (const std::u16string& name : r.names) out += " " + Utf16ToUtf8(name);
  for (const Item& item : r.items) {
    out += " #" + std::to_string(item.identifier) + "/" +
           std::to_string(item.attributes) + "=" +
           std::to_string(item.value.size()) + "b";
  }
  return out;
}

class Model {
 public:
  static Read KeysOf(const ModelTree& tree, const std::u16string& path) {
    auto it = tree.find(path);
    if (it == tree.end()) return {Err(ERROR_PATH_NOT_FOUND), {}, {}};
    return {S_OK, it->second.children, {}};
  }
  static Read ItemsOf(const ModelTree& tree, const std::u16string& path) {
    auto it = tree.find(path);
    if (it == tree.end()) return {Err(ERROR_PATH_NOT_FOUND), {}, {}};
    return {S_OK, {}, it->second.items};
  }

  HRESULT AddKey(ModelTree& tree, const std::u16string& path) {
    if (tree.count(path) != 0) return Err(ERROR_ALREADY_EXISTS);
    std::u16string at;
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find(u'/', start);
      if (end == std::u16string::npos) end = path.size();
      const std::u16string child = Join(at, path.substr(start, end - start));
      if (tree.count(child) == 0) {
        tree[at].children.push_back(path.substr(start, end - start));
        tree[child];
      }
      at = child;
      start = end + 1;
    }
    return S_OK;
  }

  HRESULT DeleteKey(ModelTree& tree, const std::u16string& path,
                    bool keep_key) {
    if (!keep_key && path.empty()) return Err(ERROR_INVALID_PARAMETER);
    auto it = tree.find(path);
    if (it == tree.end()) return Err(ERROR_PATH_NOT_FOUND);
    for (const std::u16string& child : it->second.children) {
      Erase(tree, Join(path, child));
    }
    it->second.children.clear();
    if (!keep_key) {
      const std::size_t slash = path.rfind(u'/');
      const std::u16string parent =
          slash == std::u16string::npos ? u"" : path.substr(0, slash);
      std::erase(tree[parent].children,
                 slash == std::u16string::npos ? path : path.substr(slash + 1));
      tree.erase(path);
    }
    return S_OK;
  }

  HRESULT SetData(ModelTree& tree, const std::u16string& path,
                  const Item& item) {
    auto it = tree.find(path);
    if (it == tree.end()) return Err(ERROR_PATH_NOT_FOUND);
    for (Item& there : it->second.items) {
      if (there.identifier != item.identifier) continue;
      if ((there.attributes & METADATA_SECURE) != 0 &&
          (item.attributes & METADATA_SECURE) == 0) {
        return MD_ERROR_CANNOT_REMOVE_SECURE_ATTRIBUTE;
      }
      there = item;
      return S_OK;
    }
    it->second.items.push_back(item);
    return S_OK;
  }

  HRESULT DeleteData(ModelTree& tree, const std::u16string& path,
                     std::uint32_t identifier) {
    auto it = tree.find(path);
    if (it == tree.end()) return Err(ERROR_PATH_NOT_FOUND);
    const auto erased = std::erase_if(it->second.items, [&](const Item& i) {
      return i.identifier == identifier;
    });
    return erased > 0 ? S_OK : Err(ERROR_PATH_NOT_FOUND);
  }

 private:
  static void Erase(ModelTree& tree, const std::u16string& path) {
    for (const std::u16string& child : tree[path].children) {
      Erase(tree, Join(path, child));
    }
    tree.erase(path);
  }
};

// The object, over the engine the test runs on, and the calls the test
// makes of it, each of which returns what it read.
class ObjectModelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { MakeObject(); }
  void TearDown() override { base_->Release(); }

  void MakeObject() { base_ = NewObject(); }

  // Another connection to the same store.
  IMSAdminBase* NewObject() {
    const bool sqlite = GetParam();
    return new AdminBaseObject(
        [this, sqlite](bool for_write, std::unique_ptr<StoreSession>* out) {
          if (sqlite) return OpenSqliteSession(path_, for_write, out);
          *out = OpenMemorySession(store_);
          return S_OK;
        },
        StoreSettings{}, keys_);
  }

  Read Keys(METADATA_HANDLE h, const std::u16string& path) {
    Read r;
    char16_t name[METADATA_MAX_NAME_LEN];
    for (std::uint32_t i = 0;; ++i) {
      const HRESULT s = base_->EnumKeys(h, path, name, i);
      if (StatusCode(s) == ERROR_NO_MORE_ITEMS) return r;
      if (s < 0) return {s, {}, {}};
      r.names.emplace_back(name);
    }
  }

  Read Items(METADATA_HANDLE h, const std::u16string& path) {
    Read r;
    std::string buffer(4096, '\0');
    for (std::uint32_t i = 0;; ++i) {
      METADATA_RECORD record{0,
                             0,
                             0,
                             0,
                             static_cast<std::uint32_t>(buffer.size()),
                             reinterpret_cast<unsigned char*>(buffer.data()),
                             0};
      std::uint32_t required = 0;
      const HRESULT s = base_->EnumData(h, path, &record, i, &required);
      if (StatusCode(s) == ERROR_NO_MORE_ITEMS) return r;
      if (s < 0) return {s, {}, {}};
      Item item;
      item.Assign(record);
      r.items.push_back(std::move(item));
    }
  }

  IMSAdminBase* base_ = nullptr;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<TestKeys> keys_ = std::make_shared<TestKeys>();
  TempDir dir_;
  std::string path_ = dir_.File("model.db");
};

TEST_P(ObjectModelTest, EveryCallAnswersAsThePlainModelDoes) {
  constexpr int kSeeds = 8;
  constexpr int kSteps = 800;
  const std::u16string kNames[] = {u"a", u"b"};
  // What the store holds, committed; each seed goes on from the tree the
  // last one left.
  ModelTree committed = {{u"", {}}};
  for (int seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    auto pick = [&](std::size_t n) { return static_cast<int>(rng() % n); };
    auto random_path = [&](int most) {
      // Two names, two levels: a small tree, every key met again and again.
      std::u16string path;
      for (int n = pick(most + 1); n > 0; --n) {
        path = Join(path, kNames[pick(2)]);
      }
      return path;
    };
    Model model;
    ModelTree working;
    ModelTree snapshot;
    bool have_snapshot = false;
    METADATA_HANDLE write = 0;
    std::u16string base;  // the write handle's key
    std::u16string last_rel;
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " +
                   std::to_string(step));
      // Calls, weighted so that the tree grows between its deletes.
      enum Op {
        kAdd,
        kDelete,
        kDeleteChildren,
        kSet,
        kUnset,
        kReadWritten,
        kReadSnapshot,
        kCommit,
        kRelease,
        kOtherWriter
      };
      static constexpr Op kOps[] = {
          kAdd,    kAdd,         kAdd,         kDelete,       kDeleteChildren,
          kSet,    kSet,         kSet,         kSet,          kUnset,
          kUnset,  kReadWritten, kReadWritten, kReadSnapshot, kReadSnapshot,
          kCommit, kCommit,      kRelease,     kOtherWriter,  kOtherWriter};
      const Op op = kOps[pick(std::size(kOps))];
      // Most calls name the key the last one did: a cache goes stale
      // when its key is met again.
      if (pick(4) == 0) last_rel = random_path(2);
      const std::u16string rel = last_rel;
      const std::u16string full = rel.empty() ? base : Join(base, rel);
      if (write == 0 && op <= kReadWritten) {
        // A write handle on a key the writer's new transaction sees.
        base = random_path(1);
        working = committed;
        const HRESULT s =
            base_->OpenKey(0, base, METADATA_PERMISSION_WRITE, 100, &write);
        ASSERT_EQ(s, working.count(base) ? S_OK : Err(ERROR_PATH_NOT_FOUND));
        if (s < 0) {
          write = 0;
          base.clear();
        }
        continue;
      }
      const std::uint32_t identifier = 1 + static_cast<std::uint32_t>(pick(3));
      switch (op) {
        case kAdd:
          ASSERT_EQ(base_->AddKey(write, rel), model.AddKey(working, full));
          break;
        case kDelete:
          ASSERT_EQ(base_->DeleteKey(write, rel),
                    rel.empty() ? Err(ERROR_INVALID_PARAMETER)
                                : model.DeleteKey(working, full, false));
          break;
        case kDeleteChildren:
          ASSERT_EQ(base_->DeleteChildKeys(write, rel),
                    model.DeleteKey(working, full, true));
          break;
        case kSet: {
          Item item;
          item.identifier = identifier;
          item.attributes = pick(4) == 0 ? METADATA_SECURE : 0;
          item.dataType = BINARY_METADATA;
          item.value.assign(pick(6) == 0 ? 2000 : pick(20),
                            static_cast<char>('a' + pick(26)));
          const METADATA_RECORD record = item.Record();
          ASSERT_EQ(base_->SetData(write, rel, &record),
                    model.SetData(working, full, item));
          break;
        }
        case kUnset:
          ASSERT_EQ(base_->DeleteData(write, rel, identifier),
                    model.DeleteData(working, full, identifier));
          break;
        case kReadWritten:
          ASSERT_EQ(Shown(Keys(write, rel)),
                    Shown(Model::KeysOf(working, full)));
          ASSERT_EQ(Shown(Items(write, rel)),
                    Shown(Model::ItemsOf(working, full)));
          break;
        case kReadSnapshot: {
          // The master root's snapshot, from the first such read until
          // the object is released.
          if (!have_snapshot) {
            snapshot = committed;
            have_snapshot = true;
          }
          const std::u16string path = random_path(2);
          ASSERT_EQ(Shown(Keys(0, path)), Shown(Model::KeysOf(snapshot, path)));
          ASSERT_EQ(Shown(Items(0, path)),
                    Shown(Model::ItemsOf(snapshot, path)));
          break;
        }
        case kCommit:
          if (write == 0) break;
          ASSERT_EQ(base_->CloseKey(write), S_OK);
          committed = working;
          write = 0;
          base.clear();
          break;
        case kOtherWriter: {
          // Another connection adds or deletes a key and commits, between
          // two write transactions of this one: what this one's writer
          // learnt before may be stale now.
          if (write != 0) break;
          IMSAdminBase* other = NewObject();
          METADATA_HANDLE h = 0;
          ASSERT_EQ(other->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 100, &h),
                    S_OK);
          // Mostly a key this connection has just named.
          const std::u16string path = pick(4) == 0 ? random_path(2) : full;
          if (pick(2) == 0) {
            ASSERT_EQ(other->AddKey(h, path), model.AddKey(committed, path));
          } else {
            ASSERT_EQ(other->DeleteKey(h, path),
                      model.DeleteKey(committed, path, false));
          }
          ASSERT_EQ(other->CloseKey(h), S_OK);
          other->Release();
          break;
        }
        case kRelease:
          // Gone without a commit: what the write handle did is undone.
          base_->Release();
          MakeObject();
          write = 0;
          base.clear();
          have_snapshot = false;
          break;
      }
    }
    base_->Release();
    MakeObject();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ObjectModelTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sqlite" : "Memory";
                         });

}  // namespace
}  // namespace mb
