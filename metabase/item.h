// One data item with its value: what a store keeps, what a port file
// carries and what the tools show, and its conversions to and from the
// Admin Base interface's record.
#ifndef MBPORT_METABASE_ITEM_H_
#define MBPORT_METABASE_ITEM_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "metabase/admin_base.h"

namespace mb {

struct Item {
  std::uint32_t identifier = 0;
  std::uint32_t attributes = 0;
  std::uint32_t userType = 0;
  std::uint32_t dataType = 0;
  std::uint32_t dataTag = 0;
  std::string value;

  friend bool operator==(const Item&, const Item&) = default;

  // The item as a record whose data points into value: valid while value
  // is neither changed nor destroyed, and for passing in only (the
  // interface never writes through a record it is given).
  METADATA_RECORD Record() const;

  // Replaces the item with the one record describes, reusing value's
  // storage. record.data holds record.dataLen bytes (or none for 0).
  void Assign(const METADATA_RECORD& record);

  // Copies the item into the caller's record, value into its buffer
  // (record->data, record->dataLen bytes). When the value does not fit,
  // returns 122 and sets *requiredLen, if given, to the size needed.
  [[nodiscard]] HRESULT CopyTo(METADATA_RECORD* record,
                               std::uint32_t* requiredLen) const;
};

// Item::CopyTo of item's fields with value as its value.
[[nodiscard]] HRESULT CopyItemTo(const Item& item, std::string_view value,
                                 METADATA_RECORD* record,
                                 std::uint32_t* requiredLen);

}  // namespace mb

#endif  // MBPORT_METABASE_ITEM_H_
