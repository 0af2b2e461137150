// What an import does with each item of a port file, through the Admin
// Base interface: where key paths go, which key records are stored in, and
// the one call each item makes. The importer and mbctl's restore read the
// items themselves and decide, each by its own rule, what a failure means.
#ifndef MBPORT_PORT_IMPORT_STEP_H_
#define MBPORT_PORT_IMPORT_STEP_H_

#include <string>
#include <string_view>

#include "metabase/admin_base.h"

namespace mb {

// Where an import puts a key path of the file: paths equal to the file's
// first key path, or below it, move under the import's key. Any other path
// is outside: an import never writes there (a file an export wrote never
// names one; a crafted one could, to reach keys anywhere).
class ImportDestination {
 public:
  explicit ImportDestination(std::u16string key) : key_(std::move(key)) {}
  // Maps a key path item's path; the first call fixes the file's root.
  // *inside tells whether the path is that root or below it; an outside
  // path comes back as it is.
  std::u16string Map(const std::u16string& path, bool* inside) {
    std::u16string mapped;
    Map(path, inside, &mapped);
    return mapped;
  }
  // The same into *mapped (not path itself), whose storage serves again.
  void Map(const std::u16string& path, bool* inside, std::u16string* mapped);
  bool started() const { return started_; }
  const std::u16string& key() const { return key_; }

 private:
  std::u16string key_;
  std::u16string root_;
  bool started_ = false;
};

class ImportStep {
 public:
  // Items are applied through write, a write handle of base, under key.
  // base must outlive the step.
  ImportStep(IMSAdminBase* base, METADATA_HANDLE write, std::u16string key)
      : base_(base), write_(write), destination_(std::move(key)) {}

  // A key path item: its mapped path becomes the current key. The first
  // one also creates the import's key; the status is that AddKey's, S_OK
  // when the key is there, made or found. A path outside the destination is
  // refused with 5 (access denied), as a key that cannot be made.
  [[nodiscard]] HRESULT KeyPath(const std::u16string& path);
  // A record item: stored into the current key; refused with 5 while the
  // current key is outside the destination, or before any key path.
  [[nodiscard]] HRESULT Record(const METADATA_RECORD& record);
  // A subkey name item: the current key + "/" + name is made; S_OK when it
  // is there, made or found. Refused with 5 under an outside key.
  [[nodiscard]] HRESULT Subkey(std::u16string_view name);

  // The key records go to; empty before the first key path item.
  const std::u16string& current() const { return current_; }
  // The key the last KeyPath or Subkey call asked to exist.
  const std::u16string& added() const { return added_; }

 private:
  [[nodiscard]] HRESULT Add(std::u16string path);
  // Adds the key added_ names; a key already there is no failure.
  [[nodiscard]] HRESULT AddAdded();
  // The refusal of a write outside the destination, saying why.
  [[nodiscard]] HRESULT Outside(const std::u16string& path) const;

  IMSAdminBase* base_;
  METADATA_HANDLE write_;
  ImportDestination destination_;
  std::u16string current_;
  bool outside_ = true;  // current_ is outside (or no key path came yet)
  std::u16string added_;
};

}  // namespace mb

#endif  // MBPORT_PORT_IMPORT_STEP_H_
