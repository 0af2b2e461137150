// Replacing the subtree under a key with a port file's contents in one
// step: the plan of a replacing import is checked first, then the subtree
// is deleted and the file imported, with the importer's destination rule,
// all through one write handle.
#ifndef MBPORT_TOOLS_RESTORE_H_
#define MBPORT_TOOLS_RESTORE_H_

#include <string>

#include "metabase/admin_base.h"
#include "tools/plan.h"

namespace mb {

// Makes the changes through write, a write handle on the root, and sets
// *counts to what they are. Returns the empty text, or what failed: then
// the caller must give the handle up without closing it, so that nothing
// of the restore stays. file ("-" for standard input) is read twice, so it
// must be a regular file. progress, when set, is told how far each reading
// has come. hash is the plan's (PlanOptions::hash), for tests.
[[nodiscard]] std::string RestoreSubtree(
    IMSAdminBase* base, METADATA_HANDLE write, const std::u16string& key,
    const std::string& file, PlanCounts* counts, Progress* progress = nullptr,
    std::uint64_t (*hash)(std::string_view) = nullptr);

}  // namespace mb

#endif  // MBPORT_TOOLS_RESTORE_H_
