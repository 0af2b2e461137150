// The packed-row core's upgrade of an earlier store, in the write
// transaction that found it: its commit makes the new layout whole, and a
// failure, a rollback or a crash before leaves the old one as it was. A
// store of a row per item (layouts 1 and 2) gets packed rows; fields the
// new layout cannot carry exactly are refused as damage, never cut. A
// store of layout 3 only gets its history's identities.
#include "metabase/status.h"
#include "platform/utf.h"
#include "store/packed_core.h"

namespace mb {
namespace {

// Item rows read per engine call, and the bytes of values a call holds at
// most (one row at least).
constexpr std::size_t kUpgradeRows = 10000;
constexpr std::size_t kUpgradeBytes = 8 << 20;

}  // namespace

HRESULT PackedCore::Upgrade(int from_version) {
  if (from_version >= 3) return engine_->AddRevisionIdentities();
  // Layouts 1 and 2 give the root no row; layout 3 gives it id kRootKey.
  KeyRow root;
  bool found = false;
  if (HRESULT s =
          engine_->ReadKeyRow(kRootKey, /*with_data=*/false, &root, &found);
      s < 0) {
    return s;
  }
  if (found) {
    SetErrorDescription(U16("store " + engine_->shown() +
                            ": damaged: a key's row has id 0, the root's; "
                            "the store cannot be upgraded"));
    return StatusFromError(ERROR_FILE_CORRUPT);
  }
  if (HRESULT s = engine_->AddPackedLayout(from_version); s < 0) return s;
  version_ = kSchemaVersion;
  // Each key's item rows, in their order, into its row.
  std::vector<ItemRow> rows;
  StoredItem item;
  KeyId after_key = kNoKey;
  std::int64_t after_row = 0;
  for (;;) {
    if (HRESULT s = engine_->ListAllItemRows(after_key, after_row, kUpgradeRows,
                                             kUpgradeBytes, &rows);
        s < 0) {
      return s;
    }
    if (rows.empty()) break;
    for (const ItemRow& row : rows) {
      if (row.key != open_.key) {
        if (HRESULT s = WriteOpenKey(); s < 0) return s;
        open_.Clear();
        open_.key = row.key;
      }
      if (HRESULT s = ItemFromRow(row, &item); s < 0) return s;
      if (open_.items.Find(item.item.identifier) != PackedItemList::kNotThere) {
        return Damaged(row.key, "two item rows hold item #" +
                                    std::to_string(item.item.identifier));
      }
      std::int64_t large_row = 0;
      if (HRESULT s = StoreLargeValue(row.key, item.item, &large_row); s < 0) {
        return s;
      }
      // Those layouts kept every value as given.
      open_.items.Append(item.item, large_row, /*sealed=*/false);
      open_.changed = true;
      after_key = row.key;
      after_row = row.row;
    }
  }
  if (HRESULT s = WriteOpenKey(); s < 0) return s;
  open_.Clear();
  // Items of a key that has no row had nowhere to go.
  std::int64_t lost = 0;
  if (HRESULT s = engine_->CountItemRowsWithoutKey(&lost); s < 0) return s;
  if (lost > 0) {
    SetErrorDescription(U16("store " + engine_->shown() +
                            ": damaged: " + std::to_string(lost) +
                            " item rows belong to no key; the store cannot "
                            "be upgraded without losing them"));
    return StatusFromError(ERROR_FILE_CORRUPT);
  }
  return engine_->FinishPackedLayout();
}

}  // namespace mb
