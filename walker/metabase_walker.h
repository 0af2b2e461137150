// Depth-first visit of a metabase subtree.
//
// CMetabaseWalker owns the traversal order, the enumeration loops and the
// nested failure messages; a derived class decides what each visit does by
// replacing the virtual operations, which are declared in slot order. The
// first failure ends the walk, and every enclosing key wraps its message
// once more, so it arrives at the top as one line with one layer per level.
#ifndef MBPORT_WALKER_METABASE_WALKER_H_
#define MBPORT_WALKER_METABASE_WALKER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "metabase/admin_base.h"

namespace mb {

// The data buffer that every EnumData call gets; an item whose value does
// not fit cannot be walked.
inline constexpr std::uint32_t kWalkerDataBufferSize = 10240;

class CMetabaseWalker {
 public:
  CMetabaseWalker() = default;
  // Releases an interface pointer still held (without CoUninitialize).
  virtual ~CMetabaseWalker();
  CMetabaseWalker(const CMetabaseWalker&) = delete;
  CMetabaseWalker& operator=(const CMetabaseWalker&) = delete;

  // CoInitialize, then the Admin Base Object into adminBase. Returns the
  // empty text, or the failure; on failure nothing is held.
  [[nodiscard]] std::u16string connect();
  // Releases adminBase and ends the COM use of connect; nothing when not
  // connected.
  void disconnect();
  // Visits path and its subtree through the virtual onKey(path).
  [[nodiscard]] std::u16string walk(const std::u16string& path);

  // The metabase's own description of the failed call that ended the last
  // walk (platform/com.h), taken when it failed; empty when it gave none.
  const std::u16string& failure_reason() const { return failureReason_; }

 protected:
  // Slot 0: first, for every key visited.
  virtual bool beforeKey(const std::u16string& path);
  // Slot 1: before the key's data items.
  virtual bool beforeData(const std::u16string& path);
  // Slot 2: before the key's subkey names.
  virtual bool beforeKeys(const std::u16string& path);
  // Slot 3: visits one key and its subtree.
  [[nodiscard]] virtual std::u16string onKey(const std::u16string& path);
  // Slot 4: once per data item. record.data points at the walker's buffer
  // and is valid only during the call.
  [[nodiscard]] virtual std::u16string onData(const std::u16string& path,
                                              const METADATA_RECORD& record);
  // Slot 5: once per subkey name; subKeyName is valid only during the call.
  [[nodiscard]] virtual std::u16string onKey(const std::u16string& path,
                                             const char16_t* subKeyName);
  // Slot 6: last, for every key whose beforeKey succeeded.
  virtual bool afterKey(const std::u16string& path);
  // Slot 7: after the data items; count is the index the loop stopped at.
  virtual bool afterData(const std::u16string& path, std::int32_t count);
  // Slot 8: after the subkey names; count as for afterData.
  virtual bool afterKeys(const std::u16string& path, std::int32_t count);

  [[nodiscard]] std::u16string enumData(const std::u16string& path);
  [[nodiscard]] std::u16string enumSubkeys(const std::u16string& path);

  // Owned (one reference) from a successful connect to disconnect.
  IMSAdminBase* adminBase = nullptr;

 private:
  // The text of a failed enumeration status, keeping the metabase's reason.
  std::u16string FailureText(HRESULT status);

  std::u16string failureReason_;
};

}  // namespace mb

#endif  // MBPORT_WALKER_METABASE_WALKER_H_
