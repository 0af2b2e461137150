// The in-memory engine of the metabase store, for tests: the rows a
// database engine keeps (row_engine.h), in one process, under the same
// packed-row core, so that a test on it sees what the database engines do.
// A snapshot shares the committed tables; a write transaction works on its
// own copy of them, which its commit makes the committed one.
#ifndef MBPORT_STORE_MEMORY_MEMORY_STORE_H_
#define MBPORT_STORE_MEMORY_MEMORY_STORE_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/row_engine.h"
#include "store/store_session.h"

namespace mb {

// The rows of a store, of this build's layout: a row a key (the root's
// too), with its first chunk of packed items and its counts, the chunk and
// index rows of keys that have more (item_chunks.h), large values, and the
// indexes a database keeps on them. A test may edit the rows as damage
// would; a key row it adds without the indexes is seen by the scans alone,
// and so is a chunk row without its place in key_chunks.
struct MemoryTables {
  struct Key {
    KeyId parent = kNoKey;
    std::string name;  // UTF-16LE
    std::int64_t subkeys = 0;
    std::int64_t items = 0;
    std::string data;
  };
  struct LargeValue {
    KeyId key = kNoKey;
    std::string value;
  };
  struct Chunk {
    KeyId key = kNoKey;
    std::int64_t items = 0;
    std::string data;
  };
  std::map<KeyId, Key> keys{{kRootKey, Key{}}};
  std::set<std::pair<KeyId, KeyId>> children;              // (parent, id)
  std::map<std::pair<KeyId, std::string>, KeyId> by_name;  // (parent, name)
  std::map<std::int64_t, LargeValue> large_values;
  std::int64_t next_large = 1;
  std::map<std::int64_t, Chunk> chunks;
  std::set<std::pair<KeyId, std::int64_t>> key_chunks;  // (key, id)
  // (key, bucket) -> the index row's bytes
  std::map<std::pair<KeyId, std::int64_t>, std::string> index;
  // revision -> its record
  std::map<std::uint64_t, RevisionRecord> history;
};

// The committed state that sessions share, and who holds the write lock.
// Lives as long as the sessions on it (they share its ownership).
class MemoryStore {
 public:
  MemoryStore() : committed_(std::make_shared<const MemoryTables>()) {}
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  std::shared_ptr<const MemoryTables> committed() const { return committed_; }
  // Replaces the committed state, as a commit does.
  void Commit(std::shared_ptr<const MemoryTables> tables) {
    committed_ = std::move(tables);
  }

  // The write lock: false when a session holds it already.
  [[nodiscard]] bool Lock(const void* holder);
  void Unlock(const void* holder);

 private:
  std::shared_ptr<const MemoryTables> committed_;
  const void* writer_ = nullptr;
};

// The engine of a session on store. A writer that cannot have the lock
// gets 148 at once, and a wait for a commit returns at once: nothing else
// in the process could give the lock up or commit meanwhile.
std::unique_ptr<RowEngine> OpenMemoryEngine(std::shared_ptr<MemoryStore> store);

// A session on store: the packed-row core over its engine.
std::unique_ptr<StoreSession> OpenMemorySession(
    std::shared_ptr<MemoryStore> store);

}  // namespace mb

#endif  // MBPORT_STORE_MEMORY_MEMORY_STORE_H_
