#include "tools/store_view.h"

#include "metabase/status.h"

namespace mb {

namespace {

// Reads an item through read (EnumData's or GetData's call on a record),
// growing out's storage until the value fits.
template <typename Read>
HRESULT ReadItem(Item* out, std::uint32_t id, const Read& read) {
  std::string& buffer = out->value;
  if (buffer.size() < 256) buffer.resize(256);
  for (;;) {
    METADATA_RECORD r;
    r.identifier = id;
    r.dataLen = static_cast<std::uint32_t>(buffer.size());
    r.data = reinterpret_cast<unsigned char*>(buffer.data());
    std::uint32_t required = 0;
    const HRESULT s = read(&r, &required);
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

}  // namespace

HRESULT ReadItemAt(IMSAdminBase* base, METADATA_HANDLE h,
                   std::u16string_view path, std::uint32_t index, Item* out) {
  return ReadItem(out, 0, [&](METADATA_RECORD* r, std::uint32_t* required) {
    return base->EnumData(h, path, r, index, required);
  });
}

HRESULT ReadItemWithId(IMSAdminBase* base, METADATA_HANDLE h,
                       std::u16string_view path, std::uint32_t id, Item* out) {
  return ReadItem(out, id, [&](METADATA_RECORD* r, std::uint32_t* required) {
    return base->GetData(h, path, r, required);
  });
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
