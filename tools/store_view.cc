/*
 * Reads items and subkey names through the Admin Base interface into storage the caller owns. Both
 * item readers pass ReadInto a small callback, by index or by identifier, and it handles the
 * buffer size for them. Subkeys are listed by counting an index up until the store reports the
 * end.
 */
#include "tools/store_view.h"

#include "metabase/status.h"

namespace mb {

namespace {

// Runs read (EnumData or GetData into a record over *out's value) until the
// value fits, then copies the record's fields into *out.
template <typename Read>
HRESULT ReadInto(Item* out, const Read& read) {
  std::string& buffer = out->value;
  if (buffer.size() < 256) buffer.resize(256);
  // The record is rebuilt each round because resize may move the buffer. A value of 1000 bytes
  // fails at 256, sets required to 1000 and is read on the second round.
  for (;;) {
    METADATA_RECORD r;
    r.identifier = out->identifier;
    r.dataLen = static_cast<std::uint32_t>(buffer.size());
    r.data = reinterpret_cast<unsigned char*>(buffer.data());
    std::uint32_t required = 0;
    const HRESULT s = read(&r, &required);
    // Retrying only when required exceeds the size offered makes the buffer grow each round;
    // otherwise the same call could repeat forever.
    if (StatusCode(s) == ERROR_INSUFFICIENT_BUFFER && required > r.dataLen) {
      buffer.resize(required);
      continue;
    }
    if (s < 0 || StatusCode(s) == ERROR_NO_MORE_ITEMS) return s;
    // Cuts the buffer to the value's real length. On the early return above, out->value still has
    // its working size and is no value.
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
  return ReadInto(out, [&](METADATA_RECORD* r, std::uint32_t* required) {
    return base->EnumData(h, path, r, index, required);
  });
}

HRESULT ReadItem(IMSAdminBase* base, METADATA_HANDLE h,
                 std::u16string_view path, std::uint32_t identifier,
                 Item* out) {
  out->identifier = identifier;
  return ReadInto(out, [&](METADATA_RECORD* r, std::uint32_t* required) {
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
    // Names read before the failure stay in *names, so a caller must check the status before using
    // them.
    if (s < 0) return s;
    names->emplace_back(name);
  }
}

}  // namespace mb
