#include "port/import_step.h"

#include <utility>

#include "metabase/status.h"

namespace mb {

std::u16string ImportDestination::Map(const std::u16string& path) {
  if (!started_) {
    started_ = true;
    root_ = path;
  }
  if (path == root_) return key_;
  if (path.size() > root_.size() && path.starts_with(root_) &&
      path[root_.size()] == u'/') {
    return key_ + path.substr(root_.size());
  }
  return path;
}

HRESULT ImportStep::KeyPath(const std::u16string& path) {
  const bool first = !destination_.started();
  current_ = destination_.Map(path);
  return first ? Add(destination_.key()) : S_OK;
}

HRESULT ImportStep::Record(const METADATA_RECORD& record) {
  return base_->SetData(write_, current_, &record);
}

HRESULT ImportStep::Subkey(std::u16string_view name) {
  std::u16string path = current_;
  path += u'/';
  path += name;
  return Add(std::move(path));
}

HRESULT ImportStep::Add(std::u16string path) {
  added_ = std::move(path);
  const HRESULT s = base_->AddKey(write_, added_);
  return KeyIsThere(s) ? S_OK : s;
}

}  // namespace mb
