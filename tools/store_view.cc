#include "tools/store_view.h"

#include "metabase/status.h"

namespace mb {

HRESULT ReadItemAt(IMSAdminBase* base, METADATA_HANDLE h,
                   std::u16string_view path, std::uint32_t index, Item* out) {
  std::string& buffer = out->value;
  if (buffer.size() < 256) buffer.resize(256);
  for (;;) {
    METADATA_RECORD r;
    r.dataLen = static_cast<std::uint32_t>(buffer.size());
    r.data = reinterpret_cast<unsigned char*>(buffer.data());
    std::uint32_t required = 0;
    const HRESULT s = base->EnumData(h, path, &r, index, &required);
    if (StatusCode(s) == ERROR_INSUFFICIENT_BUFFER && required > r.dataLen) {
      buffer.resize(required);
      continue;
    }
    if (s < 0 || StatusCode(s) == ERROR_NO_MORE_ITEMS) return s;
    buffer.resize(r.dataLen);
    out->identifier = r.identifier;
    out->attributes = r.attributes;
    out->userType = r.userType;
    out->dataType = r.dataType;
    out->dataTag = r.dataTag;
    return S_OK;
  }
}

HRESULT ReadSubkeys(IMSAdminBase* base, METADATA_HANDLE h,
                    std::u16string_view path,
                    std::vector<std::u16string>* names) {
  names->clear();
  char16_t name[METADATA_MAX_NAME_LEN];
  for (std::uint32_t i = 0;; ++i) {
    const HRESULT s = base->EnumKeys(h, path, name, i);
    if (StatusCode(s) == ERROR_NO_MORE_ITEMS) return S_OK;
    if (s < 0) return s;
    names->emplace_back(name);
  }
}

}  // namespace mb
