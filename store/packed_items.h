// The items of one key as the database engines (SQLite, PostgreSQL) keep
// them: packed, in order, in one byte string of the key's row, each item as
// the record bytes an export writes (metabase/record_bytes.h), so that
// reading a key is one row.
//
//   packed  := entry*                        (the key's items in order)
//   entry   := code(4) = 1, header(28), body
//   body    := the value's n bytes           when n <= kInlineValueLimit
//            | the id(8, little-endian) of the value's own row
//                                            when n >  kInlineValueLimit
//
// n is the header's data length. The header's data pointer field, which a
// port file leaves 0, marks how the value is kept: 0 as it was given, or
// kSealedEntryMark sealed (item_sealer.h; only an item with the secure
// attribute is), n then being the sealed value's size; any other mark is
// damage. A value above the limit lives in a row of
// its own (the engine gives it its number, above 0), so that writing one item
// of a key is never a rewrite of the key's large values: rewriting a key's row
// costs at most kInlineValueLimit bytes, plus a header, for each of its items.
#ifndef MBPORT_STORE_PACKED_ITEMS_H_
#define MBPORT_STORE_PACKED_ITEMS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metabase/item.h"
#include "store/store_session.h"

namespace mb {

// A quarter of SQLite's default page of 4,096 bytes: a row of a key whose
// items are all inline holds at most about four such values a page, and
// values as large as configuration text usually is stay in the row, read
// with it and without a lookup of their own. PostgreSQL keeps a row over
// about 2 KiB compressed, or out of its page, either way still one row to
// read; both engines pack alike, so that one format serves both.
inline constexpr std::size_t kInlineValueLimit = 1024;

inline constexpr std::size_t kLargeValueRefSize = 8;

// The data pointer field of a sealed value's entry: "SEAL", so that no
// single damaged byte turns a value as given into a sealed one or back.
inline constexpr std::uint32_t kSealedEntryMark = 0x4C414553;

// Whether a value of size bytes lives in a row of its own.
constexpr bool IsLargeValue(std::size_t size) {
  return size > kInlineValueLimit;
}

// One item as a key's row holds it.
struct PackedEntry {
  Item item;                     // item.value is empty when the value is large
  std::int64_t large_row = 0;    // the value's row when large, else 0
  std::uint32_t large_size = 0;  // the large value's size
  bool sealed = false;           // item.value is sealed
};

// Appends the entry of item, its value inline, or, with large_row, the
// value's size and row (IsLargeValue of its size): its bytes are not
// looked at then. With sealed, the value is a sealed one.
void AppendPackedItem(const Item& item, std::int64_t large_row, bool sealed,
                      std::string* out);

// Reads entries one after the other.
class PackedItemReader {
 public:
  explicit PackedItemReader(std::string_view packed) : packed_(packed) {}

  // Reads the entry at offset() into *entry and moves past it; with
  // copy_value false, entry->item.value is left as it was. Returns false at
  // the end, or when the bytes there are not a whole entry (damaged() then
  // says so), and then leaves offset() where it was.
  bool Next(PackedEntry* entry, bool copy_value = true);

  // The inline value of the entry Next read last, without a copy: valid as
  // long as the packed bytes are; empty for a large value.
  std::string_view last_value() const { return last_value_; }
  // Whether Next stopped at bytes that are not a whole entry.
  bool damaged() const { return damaged_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string_view packed_;
  std::string_view last_value_;
  std::size_t offset_ = 0;
  bool damaged_ = false;
};

// A key's packed items as a writer changes them: in place, one copy of
// each value, and the row's bytes at the end without encoding them again.
// A replacement of another size goes after the rest, and a deletion leaves
// a hole, until Bytes (or too many holes) puts the entries back in order.
// Taking out the last entry costs O(1); any other, O(entries).
class PackedItemList {
 public:
  static constexpr std::size_t kNotThere = static_cast<std::size_t>(-1);

  // Replaces the list with the entries of packed: false, and the list
  // empty, when its bytes are not whole entries.
  bool Assign(std::string_view packed);
  void Clear();

  std::size_t size() const { return spans_.size(); }
  // The bytes of the entries, as Bytes would hold them.
  std::size_t byte_size() const { return bytes_.size() - holes_; }
  // The at-th entry, its value not copied: *value is the inline value,
  // valid until the list changes.
  void Get(std::size_t at, PackedEntry* entry, std::string_view* value) const;
  // Appends the identifier and attributes of each item, in order, to *out.
  void ListAttributes(std::vector<ItemAttributes>* out) const;
  // The position of the entry of that identifier, or kNotThere.
  std::size_t Find(std::uint32_t identifier);

  // As AppendPackedItem, at the end; in place of the at-th entry, which has
  // the same identifier; and the at-th entry taken out.
  void Append(const Item& item, std::int64_t large_row, bool sealed);
  // Appends one whole entry's bytes, as another list or row held them.
  void AppendEntry(std::string_view entry);
  void Replace(std::size_t at, const Item& item, std::int64_t large_row,
               bool sealed);
  void Erase(std::size_t at);

  // The entries in order, as a key's row holds them.
  const std::string& Bytes();

 private:
  struct Span {
    std::size_t offset;
    std::size_t size;
  };
  std::uint32_t IdentifierAt(std::size_t at) const;
  void Compact();

  std::string bytes_;
  std::vector<Span> spans_;
  std::size_t holes_ = 0;  // bytes of bytes_ no entry uses
  bool in_order_ = true;   // bytes_ is the entries, in order, and nothing else
  // Where each identifier is; made at the first Find, kept by Append.
  std::unordered_map<std::uint32_t, std::size_t> where_;
  bool indexed_ = false;
};

}  // namespace mb

#endif  // MBPORT_STORE_PACKED_ITEMS_H_
