/*
 * Moves items across the record interface: Record lends a view of the item's bytes, Assign copies
 * bytes in, and CopyTo hands its own value to CopyItemTo, which also takes a value kept apart from
 * its item.
 */
#include "metabase/item.h"

#include <cstring>

#include "metabase/status.h"

namespace mb {

METADATA_RECORD Item::Record() const {
  METADATA_RECORD record;
  record.identifier = identifier;
  record.attributes = attributes;
  record.userType = userType;
  record.dataType = dataType;
  record.dataLen = static_cast<std::uint32_t>(value.size());
  record.data =
      reinterpret_cast<unsigned char*>(const_cast<char*>(value.data()));
  record.dataTag = dataTag;
  return record;
}

void Item::Assign(const METADATA_RECORD& record) {
  identifier = record.identifier;
  attributes = record.attributes;
  userType = record.userType;
  dataType = record.dataType;
  dataTag = record.dataTag;
  // A length of 0 may come with a null pointer, so data is not read then.
  if (record.dataLen == 0) {
    value.clear();
  } else {
    value.assign(reinterpret_cast<const char*>(record.data), record.dataLen);
  }
}

HRESULT Item::CopyTo(METADATA_RECORD* record,
                     std::uint32_t* requiredLen) const {
  return CopyItemTo(*this, value, record, requiredLen);
}

HRESULT CopyItemTo(const Item& item, std::string_view value,
                   METADATA_RECORD* record, std::uint32_t* requiredLen) {
  const auto size = static_cast<std::uint32_t>(value.size());
  // A 4-byte value with dataLen 3 is refused and 4 reported; an empty value passes even with null
  // data.
  if (record->dataLen < size || (record->data == nullptr && size > 0)) {
    if (requiredLen != nullptr) *requiredLen = size;
    return StatusFromError(ERROR_INSUFFICIENT_BUFFER);
  }
  record->identifier = item.identifier;
  record->attributes = item.attributes;
  record->userType = item.userType;
  record->dataType = item.dataType;
  record->dataTag = item.dataTag;
  // dataLen turns from capacity into length, so a reused record needs it set again.
  record->dataLen = size;
  if (size > 0) std::memcpy(record->data, value.data(), size);
  return S_OK;
}

}  // namespace mb
