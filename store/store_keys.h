// The keys of a store's secure items: every secure item's value is kept
// sealed (item_sealer.h) with a key of the key file (key_file.h), the
// newest sealing and every one opening; values that earlier builds kept in
// the clear are sealed by the first write that touches their key and by
// an upgrade. This interface lists which key holds which item, and seals
// again: the clear ones, or every one not under the newest key (rekey).
#ifndef MBPORT_STORE_STORE_KEYS_H_
#define MBPORT_STORE_STORE_KEYS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metabase/admin_base.h"
#include "platform/com.h"
#include "store/key_ring.h"

namespace mb {

// How the store keeps a secure item's value.
enum class SecureForm {
  kClear,    // as an earlier build kept it: not sealed yet
  kSealed,   // sealed with a key
  kDamaged,  // marked sealed, but not a sealed value
};

struct SecureItemInfo {
  std::u16string path;  // its key's, from the master root: "/A/B", "/"
  std::uint32_t identifier = 0;
  SecureForm form = SecureForm::kClear;
  SealKeyId key = kNoSealKey;  // the key that sealed it
  // When opening was asked for: why no key of the key file opens it, in
  // the words GetData gives; empty when one does, or for a clear item.
  std::string unopened;
};

using SecureItemVisitor = std::function<void(const SecureItemInfo& item)>;

// {8E4A2D61-3B9F-4C07-B5D8-61F0A2C7E934}
inline constexpr IID IID_IMetabaseStoreKeys = {
    0x8E4A2D61,
    0x3B9F,
    0x4C07,
    {0xB5, 0xD8, 0x61, 0xF0, 0xA2, 0xC7, 0xE9, 0x34}};

// The Admin Base Object's fourth interface, had from its IMSAdminBase with
// QueryInterface. Slots 0 to 2 are IUnknown's.
class IMetabaseStoreKeys : public IUnknown {
 public:
  // Slot 3. Calls visit for each secure item at path or below, in the
  // order of an export, in the snapshot that reads through the master root
  // handle see. With open, tries each sealed one with the key file's keys
  // and says why none opens it.
  [[nodiscard]] virtual HRESULT ListSecureItems(
      std::u16string_view path, bool open, const SecureItemVisitor& visit) = 0;
  // Slot 4. Through handle, a write handle, in its transaction: seals each
  // secure item at path or below that is kept in the clear, and with all
  // each one sealed with another key than the newest too, under the key
  // file's newest key; *sealed counts them. The values are as before. A
  // value that no key opens fails it (5, the reason as GetData's): the
  // caller then gives up the transaction, which holds part of the work.
  [[nodiscard]] virtual HRESULT SealSecureItems(METADATA_HANDLE handle,
                                                std::u16string_view path,
                                                bool all,
                                                std::uint64_t* sealed) = 0;
  // Slot 5. The identifiers of the key file's keys, oldest first (the last
  // seals), and the file as messages name it; 5 with the reason when the
  // file cannot be read. No file yet is no key, and no failure.
  [[nodiscard]] virtual HRESULT GetSealKeys(std::vector<SealKeyId>* ids,
                                            std::string* key_file) = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_STORE_KEYS_H_
