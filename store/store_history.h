// The store's history of changes: every committed write transaction that
// changed something has the store's next revision (1, 2, ...; never given
// twice by one history, kept across restarts) with a random identity, and
// the store keeps what the newest revisions changed, as many as its
// METABASE_HISTORY setting says.
#ifndef MBPORT_STORE_STORE_HISTORY_H_
#define MBPORT_STORE_STORE_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "store/revision_position.h"

namespace mb {

// What one revision changed at a watched key or below.
struct StoreRevision {
  std::uint64_t revision = 0;
  std::uint64_t identity = 0;
  // The top-most changed key paths, from the master root ("/A/B"; "/" for
  // the root), in the order of their code units; at most the number asked.
  std::vector<std::u16string> paths;
  // The changed paths left out of paths.
  std::uint64_t more = 0;
};

// The span of revisions a store knows.
struct RevisionSpan {
  std::uint64_t newest = 0;  // 0: no write has changed anything yet
  // The oldest revision whose changes the store still holds; newest + 1
  // when it holds none.
  std::uint64_t oldest = 1;
  std::uint64_t identity = 0;  // the newest revision's
};

// {5B8E0F43-21C7-4D9A-A3E6-0D4C7B19F285}
inline constexpr IID IID_IMetabaseStoreHistory = {
    0x5B8E0F43,
    0x21C7,
    0x4D9A,
    {0xA3, 0xE6, 0x0D, 0x4C, 0x7B, 0x19, 0xF2, 0x85}};

// The Admin Base Object's third interface, had from its IMSAdminBase with
// QueryInterface. Each call reads a snapshot of its own, taken then. Slots
// 0 to 2 are IUnknown's.
class IMetabaseStoreHistory : public IUnknown {
 public:
  // Slot 3.
  [[nodiscard]] virtual HRESULT GetRevisions(RevisionSpan* span) = 0;
  // Slot 4. Reads the revisions above after, up to a batch of them, and
  // replaces *out with those that changed something at key or below, each
  // with at most max_paths paths; *reached is the newest revision read,
  // with its identity, so the next call asks for what is above it, and is
  // after when there is nothing newer. Fails with 1168 (ERROR_NOT_FOUND)
  // when the store no longer holds the changes of revision after + 1, or
  // when after is above its newest revision; the reason says which. When
  // after's identity is known, the store's revision of that number must
  // have it: one that has another, or none where the store holds every
  // revision from there on, fails with 1306 (ERROR_REVISION_MISMATCH), and
  // one whose record the store no longer holds with 1168.
  [[nodiscard]] virtual HRESULT ReadChanges(std::u16string_view key,
                                            const RevisionPosition& after,
                                            std::size_t max_paths,
                                            std::vector<StoreRevision>* out,
                                            RevisionPosition* reached) = 0;
  // Slot 5. Returns at once when another connection has committed a write
  // since the snapshot of this interface's last read began, else once one
  // does or timeout_ms have passed. It may also return when nothing was
  // committed (the caller reads, and finds nothing new); it never makes
  // the caller miss a commit.
  [[nodiscard]] virtual HRESULT WaitForCommit(std::uint32_t timeout_ms) = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_STORE_HISTORY_H_
