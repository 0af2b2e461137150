// The packed-row core's check of the rows of the packed layout, which
// every engine keeps alike: each key row's packed bytes and counts against
// what it holds and the children it has, the root's row, and each large
// value against the one item that refers to it.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "platform/utf.h"
#include "store/key_ring.h"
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

// Where an item of a key whose items do not all fit its row is, by its
// chunks or by the index.
struct ItemPlace {
  KeyId key;
  std::uint32_t identifier;
  std::int64_t chunk;
  bool operator<(const ItemPlace& o) const {
    return std::tie(key, identifier, chunk) <
           std::tie(o.key, o.identifier, o.chunk);
  }
};

// A digest of a set of item places: how many, and the sum of a keyed hash
// of each. The places a key's rows hold and those its index names are
// compared by digest, so that a sound key is checked in constant memory
// whatever its size; only a key whose digests differ has its places held
// to say which differ. The hash's key is drawn afresh by each check, so no
// stored rows can be made to collide on purpose.
class PlaceDigest {
 public:
  void Add(const ItemPlace& place,
           const unsigned char (&key)[crypto_shorthash_KEYBYTES]) {
    unsigned char bytes[24];
    const std::int64_t fields[3] = {place.key, place.identifier, place.chunk};
    std::memcpy(bytes, fields, sizeof bytes);
    unsigned char hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, bytes, sizeof bytes, key);
    std::uint64_t value;
    std::memcpy(&value, hash, sizeof value);
    sum_ += value;
    ++count_;
  }
  bool operator==(const PlaceDigest&) const = default;

 private:
  std::uint64_t count_ = 0;
  std::uint64_t sum_ = 0;
};

// Appends the places of the items of keys (sorted) to *placed, by their
// rows, and those their index names to *indexed: a second reading of the
// rows, for the keys whose digests differ.
[[nodiscard]] HRESULT PlacesOf(RowEngine* engine,
                               const std::vector<KeyId>& keys,
                               std::vector<ItemPlace>* placed,
                               std::vector<ItemPlace>* indexed) {
  auto wanted = [&](KeyId key) {
    return std::binary_search(keys.begin(), keys.end(), key);
  };
  PackedEntry entry;
  auto add = [&](KeyId key, std::string_view data, std::int64_t chunk) {
    PackedItemReader reader(data);
    while (reader.Next(&entry, /*copy_value=*/false)) {
      placed->push_back({key, entry.item.identifier, chunk});
    }
  };
  if (HRESULT s = engine->ScanKeyData([&](const KeyRow& row) {
        if (wanted(row.id)) add(row.id, row.data, kKeyRowChunk);
      });
      s < 0) {
    return s;
  }
  if (HRESULT s = engine->ScanChunks([&](const ChunkRow& row) {
        if (row.typed && wanted(row.key)) add(row.key, row.data, row.id);
      });
      s < 0) {
    return s;
  }
  IndexBucket bucket;
  std::string why;
  return engine->ScanIndexRows(
      [&](KeyId key, std::int64_t number, std::string_view data) {
        if (number == kClearMarkBucket || !wanted(key) ||
            !bucket.Assign(number, data, &why)) {
          return;
        }
        for (const IndexBucket::Entry& e : bucket.entries()) {
          indexed->push_back({key, e.identifier, e.chunk});
        }
      });
}

std::string ItemShown(const LargeRef& ref) {
  return "key " + std::to_string(ref.key) + ": the value of item #" +
         std::to_string(ref.identifier);
}

}  // namespace

HRESULT PackedCore::CheckStorage(std::vector<std::string>* problems) {
  if (HRESULT s = Begun(); s < 0) return s;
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
  // Of each key whose items do not all fit its row: its count and the
  // items its row holds; and where each of their items is.
  struct Rest {
    KeyId key;
    std::int64_t items;
    std::int64_t held;       // in its row
    std::int64_t in_chunks;  // in its chunk rows
    PlaceDigest placed;      // of the places its rows hold
    PlaceDigest indexed;     // of those its index names
  };
  std::vector<Rest> rest;
  if (!SodiumReady()) {
    SetErrorDescription(U16("libsodium could not be started"));
    return E_FAIL;
  }
  unsigned char hash_key[crypto_shorthash_KEYBYTES];
  crypto_shorthash_keygen(hash_key);
  // The places held to be compared one by one: those of the keys whose
  // digests differ, and those an index names of a key that keeps all its
  // items in its row.
  std::vector<ItemPlace> placed;
  std::vector<ItemPlace> indexed;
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
        const bool chunked =
            version_ >= 5 && !reader.damaged() && held < row.items;
        if (chunked) {
          rest.push_back({row.id, row.items, held, 0, {}, {}});
          PackedItemReader again(row.data);
          while (again.Next(&entry, /*copy_value=*/false)) {
            rest.back().placed.Add(
                {row.id, entry.item.identifier, kKeyRowChunk}, hash_key);
          }
        }
        if (shown < kMostRowProblems && version_ >= 5 &&
            (static_cast<std::size_t>(held) > kChunkItems ||
             row.data.size() > kMaxChunkBytes)) {
          problems->push_back(KeyRowShown(row.id) + ": its row holds " +
                              std::to_string(held) + " items in " +
                              std::to_string(row.data.size()) +
                              " bytes, more than a chunk holds");
          ++shown;
        }
        if (shown < kMostRowProblems && reader.damaged()) {
          problems->push_back(KeyRowShown(row.id) +
                              ": its items' bytes end inside item " +
                              std::to_string(held + 1));
          ++shown;
        } else if (shown < kMostRowProblems && !chunked && held != row.items) {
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
  if (version_ >= 5) {
    // Each chunk row: whole, within a chunk's bounds, of a key whose items
    // do not all fit its row; and with its key's row, as many items as
    // that counts.
    auto note = [&](std::string line) {
      if (shown++ < kMostRowProblems) problems->push_back(std::move(line));
    };
    std::sort(rest.begin(), rest.end(),
              [](const Rest& a, const Rest& b) { return a.key < b.key; });
    // The key's entry in rest; nullptr when its items all fit its row.
    auto rest_of = [&](KeyId key) -> Rest* {
      auto it =
          std::lower_bound(rest.begin(), rest.end(), key,
                           [](const Rest& r, KeyId k) { return r.key < k; });
      return it != rest.end() && it->key == key ? &*it : nullptr;
    };
    if (HRESULT s = engine_->ScanChunks([&](const ChunkRow& row) {
          const std::string chunk = "chunk " + std::to_string(row.id) +
                                    " of key " + std::to_string(row.key);
          Rest* const it = rest_of(row.key);
          if (it == nullptr) {
            note(chunk + ": its key has no row or holds all its items there");
            return;
          }
          if (!row.typed) {
            note(chunk + ": its row holds a value of another type");
            return;
          }
          PackedItemReader reader(row.data);
          std::int64_t held = 0;
          while (reader.Next(&entry, /*copy_value=*/false)) {
            ++held;
            it->placed.Add({row.key, entry.item.identifier, row.id}, hash_key);
            if (entry.large_row != 0) {
              refs.push_back({entry.large_row, row.key, entry.item.identifier,
                              entry.large_size});
            }
          }
          it->in_chunks += held;
          if (reader.damaged()) {
            note(chunk + ": its items' bytes end inside item " +
                 std::to_string(held + 1));
          } else if (held != row.items) {
            note(chunk + ": it counts " + std::to_string(row.items) +
                 " items and holds " + std::to_string(held));
          } else if (held == 0 ||
                     static_cast<std::size_t>(held) > kChunkItems ||
                     row.data.size() > kMaxChunkBytes) {
            note(chunk + ": it holds " + std::to_string(held) + " items in " +
                 std::to_string(row.data.size()) +
                 " bytes, not what a chunk holds");
          }
        });
        s < 0) {
      return stopped(s, "chunk rows");
    }
    // A key whose items are not all there, or whose index cannot be read,
    // has that said of it, not each index entry that misses them.
    std::vector<KeyId> miscounted;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const std::int64_t holds = rest[i].held + rest[i].in_chunks;
      if (holds != rest[i].items) {
        miscounted.push_back(rest[i].key);
        note(KeyRowShown(rest[i].key) + ": it counts " +
             std::to_string(rest[i].items) + " items and holds " +
             std::to_string(holds));
      }
    }
    // The index against where the items are: by digest, then, for the
    // keys whose digests differ, place by place.
    IndexBucket bucket;
    std::string why;
    if (HRESULT s = engine_->ScanIndexRows(
            [&](KeyId key, std::int64_t number, std::string_view data) {
              if (number == kClearMarkBucket) {
                // A mark of items kept in the clear, on a key beyond its
                // row; the items themselves are looked at with the secure
                // ones.
                if (rest_of(key) == nullptr) {
                  note(KeyRowShown(key) +
                       ": its index marks items kept in the clear, and it "
                       "holds all its items in its row");
                } else if (data != kClearMark) {
                  note(KeyRowShown(key) +
                       ": its index's mark of items kept in the clear holds "
                       "something else");
                }
                return;
              }
              if (!bucket.Assign(number, data, &why)) {
                note(KeyRowShown(key) + ": " + why);
                miscounted.push_back(key);
                return;
              }
              Rest* const it = rest_of(key);
              for (const IndexBucket::Entry& e : bucket.entries()) {
                if (it != nullptr) {
                  it->indexed.Add({key, e.identifier, e.chunk}, hash_key);
                } else {
                  indexed.push_back({key, e.identifier, e.chunk});
                }
              }
            });
        s < 0) {
      return stopped(s, "index rows");
    }
    std::sort(miscounted.begin(), miscounted.end());
    std::vector<KeyId> differ;
    for (const Rest& r : rest) {
      if (!(r.placed == r.indexed) &&
          !std::binary_search(miscounted.begin(), miscounted.end(), r.key)) {
        differ.push_back(r.key);
      }
    }
    if (!differ.empty()) {
      if (HRESULT s = PlacesOf(engine_.get(), differ, &placed, &indexed);
          s < 0) {
        return stopped(s, "index rows");
      }
    }
    auto unsound = [&](const ItemPlace& place) {
      return std::binary_search(miscounted.begin(), miscounted.end(),
                                place.key);
    };
    std::erase_if(placed, unsound);
    std::erase_if(indexed, unsound);
    std::sort(placed.begin(), placed.end());
    std::sort(indexed.begin(), indexed.end());
    auto p = placed.begin();
    auto x = indexed.begin();
    while (p != placed.end() || x != indexed.end()) {
      const bool both = p != placed.end() && x != indexed.end() &&
                        p->key == x->key && p->identifier == x->identifier;
      if (both) {
        if (p->chunk != x->chunk) {
          note(KeyRowShown(p->key) + ": its index names chunk " +
               std::to_string(x->chunk) + " for item #" +
               std::to_string(p->identifier) + ", which chunk " +
               std::to_string(p->chunk) + " holds");
        }
        ++p;
        ++x;
      } else if (x == indexed.end() ||
                 (p != placed.end() && std::tie(p->key, p->identifier) <
                                           std::tie(x->key, x->identifier))) {
        note(KeyRowShown(p->key) + ": item #" + std::to_string(p->identifier) +
             " has no entry in its index");
        ++p;
      } else {
        note(KeyRowShown(x->key) + ": its index names chunk " +
             std::to_string(x->chunk) + " for item #" +
             std::to_string(x->identifier) + ", which does not hold it");
        ++x;
      }
    }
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
