#include "tools/pack_lines.h"

#include <simdjson.h>

#include <cstring>
#include <string_view>

#include "tools/item_packer.h"
#include "tools/json_form.h"

namespace mb {
namespace {

namespace dom = simdjson::dom;

// The document's lines, each without its '\n', copied into a buffer with
// the parser's padding after it: the parser reads past a text's end.
class Lines {
 public:
  explicit Lines(const JsonRead& read) : read_(read), chunk_(kChunk, '\0') {}
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  enum class Next { kLine, kEnd, kTooLong };
  // The next line, in *line until the next call. The last line need not
  // end with '\n'; kEnd comes after it.
  Next Get(std::string_view* line) {
    std::size_t length = 0;
    for (;;) {
      if (pos_ == size_) {
        size_ = read_(chunk_.data(), chunk_.size());
        pos_ = 0;
        if (size_ == 0) {
          if (length == 0) return Next::kEnd;
          break;
        }
      }
      const char* from = chunk_.data() + pos_;
      const auto* newline =
          static_cast<const char*>(std::memchr(from, '\n', size_ - pos_));
      const std::size_t n = newline != nullptr
                                ? static_cast<std::size_t>(newline - from)
                                : size_ - pos_;
      if (length + n > kLongestLine) return Next::kTooLong;
      if (line_.size() < length + n + simdjson::SIMDJSON_PADDING) {
        line_.resize(2 * (length + n) + simdjson::SIMDJSON_PADDING);
      }
      std::memcpy(line_.data() + length, from, n);
      length += n;
      pos_ += n;
      if (newline != nullptr) {
        ++pos_;
        break;
      }
    }
    std::memset(line_.data() + length, ' ', simdjson::SIMDJSON_PADDING);
    *line = std::string_view(line_.data(), length);
    return Next::kLine;
  }

 private:
  static constexpr std::size_t kChunk = 256 * 1024;

  const JsonRead& read_;
  std::string chunk_;
  std::size_t pos_ = 0, size_ = 0;
  std::string line_;
};

// Whether a '-' stands in text outside its strings: in a line of JSON, the
// sign of a number. Asked only of the rare line with a 0 where "-0" could
// stand, so that names and types with a '-' ("type-0", "user-type") are
// not taken for one.
bool HasSignOutsideStrings(std::string_view text) {
  if (text.find("-0") == std::string_view::npos) return false;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '\\') escaped = true;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-') {
      return true;
    }
  }
  return false;
}

// Gives an item's line, parsed, to the packer. Returns false to give the
// document up, or when the packer failed (its write_failed() says whether
// that was a write).
class ItemLine {
 public:
  explicit ItemLine(ItemPacker& packer) : packer_(packer) {}
  ItemLine(const ItemLine&) = delete;
  ItemLine& operator=(const ItemLine&) = delete;

  // text has the parser's padding after it.
  [[nodiscard]] bool Pack(std::string_view text) {
    // The whole line is checked before any value is taken, and nothing may
    // follow the item's "}" (but the comma, taken off already).
    text_ = text;
    dom::element doc;
    dom::object item;
    if (parser_.parse(text.data(), text.size(), false).get(doc) ||
        doc.get_object().get(item) || !packer_.OnStart(true)) {
      return false;
    }
    for (const dom::key_value_pair member : item) {
      if (!packer_.OnKey(member.key) || !Value(member.value)) return false;
    }
    return packer_.OnEnd();
  }

 private:
  // A member's value. What the packer could take other than a string, an
  // unsigned integer, true, false, null or an array of strings is always
  // a mistake, which the full reading is left to name.
  [[nodiscard]] bool Value(dom::element value) {
    switch (value.type()) {
      case dom::element_type::STRING: {
        std::string_view text;
        return !value.get_string().get(text) && packer_.OnString(text);
      }
      case dom::element_type::INT64:
      case dom::element_type::UINT64: {
        std::uint64_t number;
        // The parser reads -0 as 0; the full reading takes every integer
        // with a sign for a negative one, which no member may be. A line
        // with a sign outside its strings is left to it.
        if (value.get_uint64().get(number) ||
            (number == 0 && HasSignOutsideStrings(text_))) {
          return false;
        }
        return packer_.OnUnsigned(number);
      }
      case dom::element_type::BOOL: {
        bool b = false;
        return !value.get_bool().get(b) && packer_.OnBoolean(b);
      }
      case dom::element_type::NULL_VALUE:
        return packer_.OnNull();
      case dom::element_type::ARRAY: {
        dom::array array;
        if (value.get_array().get(array) || !packer_.OnStart(false)) {
          return false;
        }
        for (const dom::element element : array) {
          std::string_view text;
          if (element.get_string().get(text) || !packer_.OnString(text)) {
            return false;
          }
        }
        return packer_.OnEnd();
      }
      case dom::element_type::DOUBLE:
      case dom::element_type::OBJECT:
        break;
    }
    return false;
  }

  ItemPacker& packer_;
  std::string_view text_;  // the line being packed
  // Its buffers grow to the longest line given, and are kept for the next.
  dom::parser parser_{kLongestLine};
};

// Where a line's item stands between commas.
struct Framed {
  std::string_view item;
  bool comma_before = false, comma_after = false;
};

Framed Frame(std::string_view line) {
  Framed f;
  if (line.starts_with(',')) {
    f.comma_before = true;
    line.remove_prefix(1);
  }
  if (line.ends_with(',')) {
    f.comma_after = true;
    line.remove_suffix(1);
  }
  f.item = line;
  return f;
}

}  // namespace

LinesRead PackLines(const JsonRead& read, const PortWrite& write,
                    std::string* error) {
  ItemPacker packer(nullptr, write);
  // The packer's failure, as this reading's result.
  auto failed = [&] {
    if (!packer.write_failed()) return LinesRead::kGivenUp;
    *error = packer.error();
    return LinesRead::kWriteFailed;
  };
  Lines lines(read);
  std::string_view line;
  if (lines.Get(&line) != Lines::Next::kLine || line != ItemsHead()) {
    return LinesRead::kGivenUp;
  }
  // The head, as the parser would give it.
  if (!packer.OnStart(true) || !packer.OnKey("format") ||
      !packer.OnString(kItemsFormat) || !packer.OnKey("version") ||
      !packer.OnUnsigned(kItemsVersion) || !packer.OnKey("items") ||
      !packer.OnStart(false)) {
    return failed();
  }
  ItemLine item(packer);
  bool first = true, comma = false;  // comma: the last line ended with one
  for (;;) {
    if (lines.Get(&line) != Lines::Next::kLine) return LinesRead::kGivenUp;
    if (line == kItemsTail) break;
    const Framed f = Frame(line);
    // One comma between two items, none before the first.
    if (f.comma_before != (!first && !comma)) return LinesRead::kGivenUp;
    if (!item.Pack(f.item)) return failed();
    first = false;
    comma = f.comma_after;
  }
  if (comma || lines.Get(&line) != Lines::Next::kEnd) {
    return LinesRead::kGivenUp;
  }
  if (!packer.OnEnd() || !packer.OnEnd()) return failed();
  return LinesRead::kPacked;
}

}  // namespace mb
