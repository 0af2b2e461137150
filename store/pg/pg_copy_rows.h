// PostgreSQL's binary wire format: big-endian integers, and rows in the
// binary COPY format built in memory, for the PostgreSQL store and the
// benchmark that measures its limits.
#ifndef MBPORT_STORE_PG_PG_COPY_ROWS_H_
#define MBPORT_STORE_PG_PG_COPY_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mb {

inline void PutBigEndian(std::uint64_t v, char* out, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// Numbers as a text array parameter, for = ANY($1::text::bigint[]) and
// unnest($1::text::bigint[]).
inline std::string PgIntArray(std::span<const std::int64_t> values) {
  std::string text = "{";
  for (std::int64_t v : values) {
    if (text.size() > 1) text += ',';
    text += std::to_string(v);
  }
  return text + '}';
}

// An int8 value of a binary result.
inline std::int64_t GetInt8(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return static_cast<std::int64_t>(v);
}

// Rows for COPY ... FROM STDIN (FORMAT binary), built in memory: the
// signature and header once, then per row a field count and each field's
// length and bytes, big-endian.
class CopyRows {
 public:
  void Row(int fields) {
    if (data_.empty()) data_.assign("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19);
    char count[2];
    PutBigEndian(static_cast<std::uint64_t>(fields), count, 2);
    data_.append(count, 2);
    ++rows_;
  }
  void Int(std::int64_t v) {
    char bytes[12];
    PutBigEndian(8, bytes, 4);
    PutBigEndian(static_cast<std::uint64_t>(v), bytes + 4, 8);
    data_.append(bytes, 12);
  }
  void Bytes(std::string_view v) {
    char length[4];
    PutBigEndian(v.size(), length, 4);
    data_.append(length, 4);
    data_.append(v);
  }
  // A NULL field.
  void Null() { data_.append("\xFF\xFF\xFF\xFF", 4); }
  bool empty() const { return rows_ == 0; }
  std::size_t bytes() const { return data_.size(); }
  // The whole COPY stream, trailer included; the rows are given up.
  std::string Take() {
    data_.append("\xFF\xFF", 2);
    rows_ = 0;
    return std::exchange(data_, std::string());
  }
  void Clear() {
    data_.clear();
    rows_ = 0;
  }

 private:
  std::string data_;
  std::size_t rows_ = 0;
};

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_COPY_ROWS_H_
