// The in-memory engine of the metabase store, for tests: the same rows as
// a database engine keeps, in one process. A snapshot shares the committed
// tables; a write transaction works on its own copy of them, which its
// commit makes the committed one.
#ifndef MBPORT_STORE_MEMORY_MEMORY_STORE_H_
#define MBPORT_STORE_MEMORY_MEMORY_STORE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/store_session.h"

namespace mb {

// The rows of a store.
struct MemoryTables {
  struct Key {
    KeyId parent = kNoKey;
    std::u16string name;
    std::map<std::u16string, KeyId> by_name;
    std::vector<KeyId> children;    // ascending ids: creation order
    std::vector<StoredItem> items;  // ascending rows: creation order
  };
  std::map<KeyId, Key> keys{{kRootKey, Key{}}};
  KeyId next_key = 1;
  std::int64_t next_row = 1;
  std::map<std::uint64_t, std::string> history;  // revision -> changes
  std::uint64_t newest_revision = 0;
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

// A session on store. A writer that cannot have the lock gets 148 at once,
// and a wait for a commit returns at once: nothing else in the process
// could give the lock up or commit meanwhile.
std::unique_ptr<StoreSession> OpenMemorySession(
    std::shared_ptr<MemoryStore> store);

}  // namespace mb

#endif  // MBPORT_STORE_MEMORY_MEMORY_STORE_H_
