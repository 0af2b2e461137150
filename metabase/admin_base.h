// The Admin Base interface: what the system asks of the metabase.
//
// A metabase is a tree of keys; each key holds data items identified by a
// number. Paths name keys relative to a handle (0 is the master root) with
// parts joined by '/'. Every operation returns a status: negative is a
// failure, and the low 16 bits carry a system error number (status.h).
#ifndef MBPORT_METABASE_ADMIN_BASE_H_
#define MBPORT_METABASE_ADMIN_BASE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/com.h"
#include "platform/guids.h"

namespace mb {

using METADATA_HANDLE = std::uint32_t;

inline constexpr METADATA_HANDLE METADATA_MASTER_ROOT_HANDLE = 0;

// OpenKey access flags.
inline constexpr std::uint32_t METADATA_PERMISSION_READ = 0x1;
inline constexpr std::uint32_t METADATA_PERMISSION_WRITE = 0x2;

// The attribute of an item whose value is never shown without asking.
inline constexpr std::uint32_t METADATA_SECURE = 0x4;

// Data types.
inline constexpr std::uint32_t DWORD_METADATA = 1;
inline constexpr std::uint32_t STRING_METADATA = 2;
inline constexpr std::uint32_t BINARY_METADATA = 3;
inline constexpr std::uint32_t EXPANDSZ_METADATA = 4;
inline constexpr std::uint32_t MULTISZ_METADATA = 5;

// The buffer that EnumKeys fills: a name of at most 255 code units and its
// terminating 0.
inline constexpr std::size_t METADATA_MAX_NAME_LEN = 256;

// The largest value a store accepts for one item (1 MiB): SetData of a
// larger one returns 87, as does one whose data pointer is null.
inline constexpr std::uint32_t METADATA_MAX_DATA_LEN = 1u << 20;

// One data item. `data` points at `dataLen` bytes owned by whoever filled
// the record; the interface never keeps the pointer past a call.
struct METADATA_RECORD {
  std::uint32_t identifier = 0;
  std::uint32_t attributes = 0;
  std::uint32_t userType = 0;
  std::uint32_t dataType = 0;
  std::uint32_t dataLen = 0;
  unsigned char* data = nullptr;
  std::uint32_t dataTag = 0;
};

// Slots 0 to 2 are IUnknown's; the comments give each operation's slot.
// Paths are UTF-16 code units without a 0 unit.
class IMSAdminBase : public IUnknown {
 public:
  // Slot 3. Creates every missing key along path; when the whole path exists
  // already the status carries 183.
  virtual HRESULT AddKey(METADATA_HANDLE handle, std::u16string_view path) = 0;

  // Slot 4. Deletes the key at path with its whole subtree. The key of the
  // handle itself cannot be deleted (87).
  virtual HRESULT DeleteKey(METADATA_HANDLE handle,
                            std::u16string_view path) = 0;

  // Slot 5. Deletes every subkey of the key at path with its subtree; the
  // key itself and its items stay.
  virtual HRESULT DeleteChildKeys(METADATA_HANDLE handle,
                                  std::u16string_view path) = 0;

  // Slot 6. Copies the name of the index-th subkey (creation order) and its
  // terminating 0 into name, a buffer of METADATA_MAX_NAME_LEN units; 259
  // when there is no subkey at that index.
  virtual HRESULT EnumKeys(METADATA_HANDLE handle, std::u16string_view path,
                           char16_t* name, std::uint32_t index) = 0;

  // Slot 9. Stores record (by identifier) under path, replacing an item of
  // the same identifier in its place.
  virtual HRESULT SetData(METADATA_HANDLE handle, std::u16string_view path,
                          const METADATA_RECORD* record) = 0;

  // Slot 10. Reads the item whose identifier record->identifier holds. The
  // caller passes its buffer in data/dataLen; when the value does not fit,
  // the status carries 122 and *requiredLen the size needed.
  virtual HRESULT GetData(METADATA_HANDLE handle, std::u16string_view path,
                          METADATA_RECORD* record,
                          std::uint32_t* requiredLen) = 0;

  // Slot 11. Deletes one item; 3 when the key or the item is not there.
  virtual HRESULT DeleteData(METADATA_HANDLE handle, std::u16string_view path,
                             std::uint32_t identifier) = 0;

  // Slot 12. Reads the index-th item of the key (creation order) as GetData
  // does; 259 when there is no item at that index.
  virtual HRESULT EnumData(METADATA_HANDLE handle, std::u16string_view path,
                           METADATA_RECORD* record, std::uint32_t index,
                           std::uint32_t* requiredLen) = 0;

  // Slot 17. Opens the key at path. Write access takes the store's single
  // write lock, waiting up to timeoutMs (else 148); everything written
  // through the handle becomes visible, durably and at once, at CloseKey.
  virtual HRESULT OpenKey(METADATA_HANDLE handle, std::u16string_view path,
                          std::uint32_t access, std::uint32_t timeoutMs,
                          METADATA_HANDLE* out) = 0;

  // Slot 18. Gives the handle up; for a write handle, commits its writes.
  // A failed commit is reported and leaves the store as it was.
  virtual HRESULT CloseKey(METADATA_HANDLE handle) = 0;
};

}  // namespace mb

#endif  // MBPORT_METABASE_ADMIN_BASE_H_
