// mbctl diff: the differences between two subtrees, each a key in the
// store or a port file, as the changes that would turn the first into the
// second, in the lines and counts of a plan (tools/plan.h).
#ifndef MBPORT_TOOLS_DIFF_H_
#define MBPORT_TOOLS_DIFF_H_

#include <functional>
#include <string>

#include "metabase/admin_base.h"
#include "port/file_reader.h"
#include "tools/plan.h"

namespace mb {

// One side of a diff: a key's subtree read through handle 0 of base, or a
// port file (the subtree under its first key path).
struct DiffSide {
  IMSAdminBase* base = nullptr;  // a key, when set; else file
  std::u16string key;
  PortFileReader* file = nullptr;
};

// Calls change with each difference: keys and items that b has and a has
// not ("+"), items that differ ("~"), in b's order, then what a has and b
// has not ("-"), in a's order. Paths are a's (its key, or its file's first
// key path) with the part below it. Both subtrees are held in memory for
// the comparison. Returns the counts, or sets *failure to what could not
// be read ("OP PATH failed (...)", a file's damage or a path outside its
// first key path) and returns what was counted before it.
[[nodiscard]] PlanCounts DiffSubtrees(
    const DiffSide& a, const DiffSide& b,
    const std::function<void(const PlanChange&)>& change, std::string* failure);

}  // namespace mb

#endif  // MBPORT_TOOLS_DIFF_H_
