/*
 * Turns each item of a port file into at most one Admin Base call, after moving its path from the
 * file's root to the import's key. KeyPath sets the current key and whether it is outside; Record
 * and Subkey act on that state, so items must be applied in file order.
 */
#include "port/import_step.h"

#include <utility>

#include "metabase/status.h"
#include "platform/com.h"

namespace mb {

void ImportDestination::Map(const std::u16string& path, bool* inside,
                            std::u16string* mapped) {
  if (!started_) {
    started_ = true;
    root_ = path;
  }
  *inside = true;
  if (path == root_) {
    mapped->assign(key_);
    return;
  }
  // The slash test keeps siblings out: with root /src, /src/a becomes key_ plus "/a", while /srcx
  // shares the prefix but stays outside.
  if (path.size() > root_.size() && path.starts_with(root_) &&
      path[root_.size()] == u'/') {
    mapped->assign(key_);
    mapped->append(path, root_.size());
    return;
  }
  *inside = false;
  mapped->assign(path);
}

HRESULT ImportStep::Outside(const std::u16string& path) const {
  SetErrorDescription(u"the import writes only under " + destination_.key() +
                      u": " + (path.empty() ? u"(no key path yet)" : path) +
                      u" is outside the file's first key path");
  return StatusFromError(ERROR_ACCESS_DENIED);
}

HRESULT ImportStep::KeyPath(const std::u16string& path) {
  // Read before Map, which sets started_; afterwards the first path would look like a later one.
  const bool first = !destination_.started();
  bool inside = false;
  destination_.Map(path, &inside, &current_);
  outside_ = !inside;
  if (outside_) {
    added_ = current_;
    return Outside(current_);
  }
  return first ? Add(destination_.key()) : S_OK;
}

HRESULT ImportStep::Record(const METADATA_RECORD& record) {
  if (outside_) return Outside(current_);
  return base_->SetData(write_, current_, &record);
}

HRESULT ImportStep::Subkey(std::u16string_view name) {
  // Built where the last one was, in storage that serves them all.
  added_.assign(current_);
  added_ += u'/';
  added_ += name;
  if (outside_) return Outside(added_);
  return AddAdded();
}

HRESULT ImportStep::Add(std::u16string path) {
  added_ = std::move(path);
  return AddAdded();
}

HRESULT ImportStep::AddAdded() {
  const HRESULT s = base_->AddKey(write_, added_);
  return KeyIsThere(s) ? S_OK : s;
}

}  // namespace mb
