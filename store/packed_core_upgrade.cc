// The packed-row core's upgrade of an earlier store, in the write
// transaction that found it: its commit makes the new layout whole, and a
// failure, a rollback or a crash before leaves the old one as it was. A
// store of a row per item (layouts 1 and 2) gets packed rows; fields the
// new layout cannot carry exactly are refused as damage, never cut. A
// store of layout 3 gets its history's identities; one of layout 3 or 4
// has the rows of its keys that hold more than a chunk split into chunks.
#include "metabase/status.h"
#include "platform/utf.h"
#include "store/packed_core.h"

namespace mb {
namespace {

// Item rows read per engine call, and the bytes of values a call holds at
// most (one row at least).
constexpr std::size_t kUpgradeRows = 10000;
constexpr std::size_t kUpgradeBytes = 8 << 20;
// Keys listed at once whose rows a chunk cannot hold.
constexpr std::size_t kUpgradeKeys = 1000;

}  // namespace

HRESULT PackedCore::Upgrade(int from_version) {
  if (from_version >= 3) {
    if (from_version == 3) {
      if (HRESULT s = engine_->AddRevisionIdentities(); s < 0) return s;
    }
    if (HRESULT s = engine_->AddItemChunks(); s < 0) return s;
    version_ = kSchemaVersion;
    return SplitKeyRows();
  }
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
  if (HRESULT s = PackItemRows(); s < 0) return s;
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

void PackedCore::Rebuild(KeyId key) {
  open_.Clear();
  open_.key = key;
  open_.loaded = true;
  // Its row is written anew, whatever it held.
  open_.row_items = -1;
  open_.changed = true;
}

HRESULT PackedCore::PackItemRows() {
  // Each key's item rows, in their order, into its chunks.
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
        Rebuild(row.key);
      }
      if (HRESULT s = ItemFromRow(row, &item); s < 0) return s;
      bool twice = false;
      std::size_t at = 0;
      if (HRESULT s = Locate(item.item.identifier, &twice, &at); s < 0) {
        return s;
      }
      if (twice) {
        return Damaged(row.key, "two item rows hold item #" +
                                    std::to_string(item.item.identifier));
      }
      std::int64_t large_row = 0;
      if (HRESULT s = StoreLargeValue(row.key, item.item, &large_row); s < 0) {
        return s;
      }
      // Those layouts kept every value as given.
      if (HRESULT s = Append(item.item, large_row, /*sealed=*/false); s < 0)
        return s;
      after_key = row.key;
      after_row = row.row;
    }
  }
  if (HRESULT s = WriteOpenKey(); s < 0) return s;
  open_.Clear();
  return S_OK;
}

HRESULT PackedCore::SplitKeyRows() {
  std::vector<KeyId> keys;
  KeyRow row;
  PackedEntry entry;
  for (KeyId after = kNoKey;;) {
    if (HRESULT s = engine_->ListOversizedKeys(
            after, kUpgradeKeys, static_cast<std::int64_t>(kChunkItems),
            static_cast<std::int64_t>(kChunkBytes), &keys);
        s < 0) {
      return s;
    }
    if (keys.empty()) return S_OK;
    for (KeyId key : keys) {
      bool found = false;
      if (HRESULT s =
              engine_->ReadKeyRow(key, /*with_data=*/true, &row, &found);
          s < 0) {
        return s;
      }
      if (HRESULT s = CheckRow(key, row, found); s < 0) return s;
      Rebuild(key);
      PackedItemReader reader(row.data);
      std::int64_t held = 0;
      for (std::size_t start = 0; reader.Next(&entry, /*copy_value=*/false);
           start = reader.offset()) {
        ++held;
        if (HRESULT s = AppendEntry(entry, std::string_view(row.data).substr(
                                               start, reader.offset() - start));
            s < 0) {
          return s;
        }
      }
      if (reader.damaged()) return Damaged(key, "its items' bytes are cut");
      if (held != row.items) {
        return Damaged(key, "its row counts " + std::to_string(row.items) +
                                " items and holds others");
      }
      if (HRESULT s = WriteOpenKey(); s < 0) return s;
      open_.Clear();
      after = key;
    }
  }
}

}  // namespace mb
