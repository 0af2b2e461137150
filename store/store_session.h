// What a metabase store needs of a database engine: one connection's
// transactions and the few row operations that the Admin Base semantics are
// built from (admin_base_object.h).
//
// Keys are rows identified by a KeyId that grows with creation order, so
// ordering by it is creation order; the root key is kRootKey and has no
// row. Items are rows too, with a row number that also grows with creation
// order and survives an in-place replacement.
#ifndef MBPORT_STORE_STORE_SESSION_H_
#define MBPORT_STORE_STORE_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace mb {

using KeyId = std::int64_t;
inline constexpr KeyId kRootKey = 0;
inline constexpr KeyId kNoKey = -1;

struct ChildKey {
  KeyId id;
  std::u16string name;
};

struct StoredItem {
  std::int64_t row = 0;  // set by the engine when read
  std::uint32_t identifier = 0;
  std::uint32_t attributes = 0;
  std::uint32_t userType = 0;
  std::uint32_t dataType = 0;
  std::uint32_t dataTag = 0;
  std::string value;
};

// One engine connection. Every operation but the Begin calls runs inside the
// transaction that a Begin call opened. Failures are statuses as the Admin
// Base interface reports them (148 busy, 8 out of space, ...).
class StoreSession {
 public:
  virtual ~StoreSession() = default;

  // A read-only transaction that sees one snapshot until Rollback.
  [[nodiscard]] virtual HRESULT BeginSnapshot() = 0;
  // A write transaction holding the store-wide write lock, waited for up to
  // timeout_ms; 148 when it was not had in time.
  [[nodiscard]] virtual HRESULT BeginWrite(std::uint32_t timeout_ms) = 0;
  // Makes the write transaction durable; on failure nothing of it stays.
  [[nodiscard]] virtual HRESULT Commit() = 0;
  virtual void Rollback() = 0;

  // *child is kNoKey when parent has no child of that name.
  [[nodiscard]] virtual HRESULT FindChild(KeyId parent,
                                          std::u16string_view name,
                                          KeyId* child) = 0;
  [[nodiscard]] virtual HRESULT InsertKey(KeyId parent,
                                          std::u16string_view name,
                                          KeyId* child) = 0;
  // Deletes the key, everything below it and all their items; with
  // keep_key, only what is below it.
  [[nodiscard]] virtual HRESULT DeleteSubtree(KeyId key, bool keep_key) = 0;
  // The two List calls replace *out with what they list, reusing the
  // storage of the elements already there.
  //
  // Up to limit children of parent whose ids are above after, in order.
  [[nodiscard]] virtual HRESULT ListChildren(KeyId parent, KeyId after,
                                             std::size_t limit,
                                             std::vector<ChildKey>* out) = 0;
  // Items of key whose rows are above after_row, in order: up to limit of
  // them, stopping early once byte_budget bytes of values are held (at
  // least one item is returned when there is one).
  [[nodiscard]] virtual HRESULT ListItems(KeyId key, std::int64_t after_row,
                                          std::size_t limit,
                                          std::size_t byte_budget,
                                          std::vector<StoredItem>* out) = 0;
  [[nodiscard]] virtual HRESULT FindItem(KeyId key, std::uint32_t identifier,
                                         StoredItem* item, bool* found) = 0;
  // Inserts the item, or replaces the one of the same identifier in its
  // place, unless that one is secure and the new one is not: then nothing
  // changes and *refused is set.
  [[nodiscard]] virtual HRESULT PutItem(KeyId key, const StoredItem& item,
                                        bool* refused) = 0;
  [[nodiscard]] virtual HRESULT DeleteItem(KeyId key, std::uint32_t identifier,
                                           bool* found) = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_STORE_SESSION_H_
