// What importing a port file would change in the metabase, worked out
// through the Admin Base interface without changing anything, with the
// importer's destination rule and the store's rules for names, depth,
// sizes and secure items.
#ifndef MBPORT_TOOLS_PLAN_H_
#define MBPORT_TOOLS_PLAN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "metabase/admin_base.h"
#include "metabase/item.h"
#include "port/file_reader.h"
#include "tools/progress.h"

namespace mb {

struct PlanCounts {
  std::uint64_t keys_created = 0;
  std::uint64_t keys_deleted = 0;
  std::uint64_t items_added = 0;
  std::uint64_t items_changed = 0;
  std::uint64_t items_deleted = 0;
  std::uint64_t items_unchanged = 0;
  std::uint64_t errors = 0;
  std::string first_error;  // the text of the first error line

  bool changes() const {
    return keys_created + keys_deleted + items_added + items_changed +
               items_deleted >
           0;
  }
};

struct PlanOptions {
  // The subtree under the key is deleted before the import, as a restore
  // does: what the file does not hold there is listed as deleted.
  bool replace = false;
  bool show_secure = false;
  // Only the counts and errors are wanted: no change lines are made, and
  // the store is not read again for what they would show.
  bool quiet = false;
  // Told the offset of each item read, when set; not owned.
  Progress* progress = nullptr;
  // How bytes are hashed; nullptr is std::hash. For tests that make every
  // hash collide.
  std::uint64_t (*hash)(std::string_view bytes) = nullptr;
};

// The plan matches the keys the import makes, and with replace the keys
// and items the store holds under the key, by 64-bit hashes of their paths
// and values, 16 bytes each however large they are. Two different ones are
// taken for one only when their hashes collide: about one chance in 2^64
// for a pair, in 10^8 for a tree of a million keys. A collision can make a
// line or a count of the plan wrong; it never changes what an import or a
// restore writes, which read the store itself.
//
// Reads file to its end and calls line (UTF-8, no newline) with each change
// the import of file under key would make, in the import's order:
//   "+ key PATH", "+ item PATH #ID ...", "~ item PATH #ID: FIELD OLD -> NEW,
//   ..."
// then, with replace, "- key PATH" and "- item PATH #ID ..." for what would
// go. Items the store would refuse, and damage in the file, are error lines
// "! ..."; like the import, a refused item or damage ends the plan.
// Everything is read through handle h of base: handle 0 for one snapshot,
// or a write handle, whose own changes it sees.
[[nodiscard]] PlanCounts PlanImport(
    IMSAdminBase* base, METADATA_HANDLE h, const std::u16string& key,
    PortFileReader& file, const PlanOptions& options,
    const std::function<void(const std::string&)>& line);

// One change of a plan, for a caller that shows it in its own way; what it
// points to is valid during the call that is given it.
struct PlanChange {
  enum class Kind {
    kCreateKey,   // "+ key"
    kAddItem,     // "+ item"
    kChangeItem,  // "~ item"
    kDeleteKey,   // "- key"
    kDeleteItem,  // "- item"
    kError,       // "!"
  };
  Kind kind = Kind::kError;
  std::u16string_view key = {};  // normalised ("" the root); not for errors
  const Item* item = nullptr;    // added or deleted; when changed, the new
  const Item* before = nullptr;  // when changed, the store's
  std::string_view error = {};   // the text after "! "
};

// PlanImport, with each change given to change instead of as a line.
[[nodiscard]] PlanCounts PlanImportChanges(
    IMSAdminBase* base, METADATA_HANDLE h, const std::u16string& key,
    PortFileReader& file, const PlanOptions& options,
    const std::function<void(const PlanChange&)>& change);

// The line PlanImport shows for a change.
std::string PlanLine(const PlanChange& change, bool show_secure);

// A change as JSON, items in the form of tools/json_form.h:
//   {"op":"create-key","key":PATH}, {"op":"add-item","key":PATH,"item":ITEM},
//   {"op":"change-item","key":PATH,"fields":[NAME...],"old":ITEM,"new":ITEM},
//   {"op":"delete-key","key":PATH}, {"op":"delete-item","key":PATH,
//   "item":ITEM}, {"op":"error","message":TEXT}
// where the root is "/", as in the lines.
void AppendPlanChangeJson(const PlanChange& change, bool show_secure,
                          std::string* out);

// The JSON document of a plan: its head, up to its "operations" array's
// "[", and what closes it after the last operation, with the counts:
//   ],"summary":{"keys-created":K,"keys-deleted":D,"items-added":A,
//   "items-changed":C,"items-deleted":D,"items-unchanged":U,"errors":E}}
std::string PlanJsonHead();
std::string PlanJsonTail(const PlanCounts& counts);

// "K keys created, D deleted; A items added, C changed, D deleted, U
// unchanged", and "; N errors" when there are any ("1 key", "1 item",
// "1 error" in the singular).
std::string PlanSummary(const PlanCounts& counts);

}  // namespace mb

#endif  // MBPORT_TOOLS_PLAN_H_
