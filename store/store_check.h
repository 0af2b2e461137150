// Checking a whole metabase store: the engine's own check of its storage,
// then the store's invariants over every row. The store's rules
// (store_rules.h) and its engines keep them; a crash of the machine, a full
// disk or a copy made by other means can break them:
//
//   every item's key exists; every key's parent exists (the root is
//   kRootKey and has no row); every parent chain reaches the root (no
//   cycle); a name is 1 to kMaxKeyNameLen code units, without a 0 unit or
//   a '/'; no two children of one parent have the same name; no key lies
//   deeper than kMaxKeyDepth; no two items of one key have the same
//   identifier.
//
// The check holds an id -> (parent, depth) table of every key, 24 bytes a
// key, and no name but the few its report shows.
#ifndef MBPORT_STORE_STORE_CHECK_H_
#define MBPORT_STORE_STORE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"
#include "store/store_session.h"

namespace mb {

struct StoreCheckReport {
  // The first problems found, one UTF-8 line each, in the order found: the
  // engine's own, then the keys', then the items'. A key is shown by its id
  // and, where one can be built, its path; "?/a/b" is a path whose top key
  // has a parent that does not exist.
  std::vector<std::string> problems;
  // Every problem found, shown or not.
  std::uint64_t found = 0;
  // The first warnings, one line each: what is sound but calls for a look
  // (a secure item that no key of the key file opens, one kept in the
  // clear by an earlier build); and every one found.
  std::vector<std::string> warnings;
  std::uint64_t warned = 0;
  // The key rows (the root has none) and the item rows read.
  std::uint64_t keys = 0;
  std::uint64_t items = 0;
};

// {3C1D5E27-8A4B-4F0E-9D61-7B2C58A09E43}
inline constexpr IID IID_IMetabaseStoreCheck = {
    0x3C1D5E27,
    0x8A4B,
    0x4F0E,
    {0x9D, 0x61, 0x7B, 0x2C, 0x58, 0xA0, 0x9E, 0x43}};

// The Admin Base Object's second interface, had from its IMSAdminBase with
// QueryInterface. Slots 0 to 2 are IUnknown's.
class IMetabaseStoreCheck : public IUnknown {
 public:
  // Slot 3. Checks the whole store in a snapshot of its own, taken now
  // (not the one the object's reads see), and replaces *report with what
  // it found, at most max_problems lines of it. Returns S_OK when the check
  // ran to its end, problems or none; otherwise the failure, with the
  // store's reason as the thread's error description and *report holding
  // what was found until then.
  [[nodiscard]] virtual HRESULT CheckStore(std::size_t max_problems,
                                           StoreCheckReport* report) = 0;
};

// The check itself, on the rows session sees in the snapshot its caller
// has begun (and ends). Returns as CheckStore does. Rows that cannot be
// read after the engine has found damage in its storage are one more
// problem, not a failure: the damage is the likely cause.
[[nodiscard]] HRESULT CheckStoreRows(StoreSession* session,
                                     std::size_t max_problems,
                                     StoreCheckReport* report);

}  // namespace mb

#endif  // MBPORT_STORE_STORE_CHECK_H_
