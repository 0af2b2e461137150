#include "tools/pack.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "metabase/admin_base.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "port/file_writer.h"
#include "port/port_format.h"
#include "tools/json_form.h"
#include "tools/render.h"

namespace mb {
namespace {

using Json = nlohmann::json;

struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};

// The document's bytes, a buffer at a time, and where the last character
// read stands. The parser takes them through JsonIterator.
class JsonSource {
 public:
  explicit JsonSource(const JsonRead& read) : read_(read) {}
  JsonSource(const JsonSource&) = delete;
  JsonSource& operator=(const JsonSource&) = delete;

  bool AtEnd() { return pos_ == size_ && !Refill(); }
  const char& Current() const { return buffer_[pos_]; }
  void Advance() {
    const unsigned char c = static_cast<unsigned char>(buffer_[pos_++]);
    if (c == 0 && !zero_) {
      // The parser takes a 0 byte for the end of the document.
      zero_ = true;
      zero_at_ = {line_, column_ + 1};
    }
    if (c == '\n') {
      newline_ = {line_, column_ + 1};
      ++line_;
      column_ = 0;
      after_newline_ = true;
    } else {
      // Characters, not bytes: a UTF-8 sequence counts once.
      if ((c & 0xC0) != 0x80) ++column_;
      after_newline_ = false;
    }
  }

  // Whether a 0 byte was read, and where the first stands.
  bool zero() const { return zero_; }
  Position zero_at() const { return zero_at_; }

  // Where the last character read stands; at the end of the document,
  // where the next one would.
  Position Last() const {
    if (ended_) return {line_, column_ + 1};
    if (after_newline_) return newline_;
    return {line_, column_ == 0 ? 1 : column_};
  }

 private:
  bool Refill() {
    if (ended_) return false;
    size_ = read_(buffer_.data(), buffer_.size());
    pos_ = 0;
    ended_ = size_ == 0;
    return !ended_;
  }

  const JsonRead& read_;
  std::array<char, 64 * 1024> buffer_;
  std::size_t pos_ = 0, size_ = 0;
  bool ended_ = false;
  std::uint64_t line_ = 1, column_ = 0;  // of the last character read
  Position newline_;                     // of the last newline read
  bool after_newline_ = false;
  bool zero_ = false;
  Position zero_at_;
};

// An input iterator over a JsonSource; a default-made one is the end.
class JsonIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  JsonIterator() = default;
  explicit JsonIterator(JsonSource* source) : source_(source) {}

  reference operator*() const { return source_->Current(); }
  JsonIterator& operator++() {
    source_->Advance();
    return *this;
  }
  JsonIterator operator++(int) {
    JsonIterator before = *this;
    source_->Advance();
    return before;
  }
  friend bool operator==(const JsonIterator& a, const JsonIterator& b) {
    return a.AtEnd() == b.AtEnd();
  }

 private:
  bool AtEnd() const { return source_ == nullptr || source_->AtEnd(); }

  JsonSource* source_ = nullptr;
};

// Text from the document, made fit for a one-line message: control
// characters as <U+00XX>, bytes that are not UTF-8 as <XX>, and no more
// than the last longest bytes of a long text.
std::string Shown(std::string_view text, std::size_t longest = 40) {
  std::string prefix;
  if (text.size() > longest) {
    text = text.substr(text.size() - longest);
    while (!text.empty() &&
           (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80) {
      text.remove_prefix(1);
    }
    prefix = "...";
  }
  std::u16string ignored;
  const bool utf8 = Utf8ToUtf16(text, &ignored);
  std::string out = prefix;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    char escaped[16];
    if (u < 0x20) {
      std::snprintf(escaped, sizeof escaped, "<U+%04X>", u);
      out += escaped;
    } else if (u >= 0x80 && !utf8) {
      std::snprintf(escaped, sizeof escaped, "<%02X>", u);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One segment of a JSON pointer (RFC 6901).
std::string PointerSegment(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return Shown(out);
}

std::uint64_t Characters(std::string_view utf8) {
  std::uint64_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

constexpr std::string_view kZeroByte =
    "a 0 byte, which a JSON document cannot hold";
constexpr std::string_view kNumberExpected =
    "must be a number from 0 to 4294967295";
constexpr std::string_view kDocumentMembers =
    "\"format\", \"version\" and \"items\"";

// What an item is, told by its first member.
enum class Kind : std::uint8_t {
  kNone,
  kKeyPath,
  kSubkeyName,
  kRecord,
  kTrailing,
  kError
};

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kKeyPath:
      return "a key path item";
    case Kind::kSubkeyName:
      return "a subkey name item";
    case Kind::kRecord:
      return "a record";
    case Kind::kTrailing:
      return "a trailing bytes item";
    case Kind::kError:
      return "an error item";
    case Kind::kNone:
      break;
  }
  return "an item";
}

enum Member : std::uint8_t {
  kKey,
  kKeyRaw,
  kName,
  kNameRaw,
  kId,
  kType,
  kAttributes,
  kUserType,
  kTag,
  kPointer,
  kValue,
  kValueRaw,
  kHidden,
  kTrailingBytes,
  kErrorText,
  kMemberCount
};

struct MemberSpec {
  std::string_view name;
  Kind kind;
  int group;  // members of one group other than 0 exclude each other
  std::string_view expected;
};

constexpr std::string_view kUnitsExpected =
    "must be hex digits, 4 for each UTF-16 code unit";
constexpr std::string_view kBytesExpected =
    "must be hex digits, 2 for each byte";

constexpr MemberSpec kMembers[kMemberCount] = {
    {"key", Kind::kKeyPath, 1, "must be a string"},
    {"key-raw", Kind::kKeyPath, 1, kUnitsExpected},
    {"name", Kind::kSubkeyName, 2, "must be a string"},
    {"name-raw", Kind::kSubkeyName, 2, kUnitsExpected},
    {"id", Kind::kRecord, 0, kNumberExpected},
    {"type", Kind::kRecord, 0,
     "must be dword, string, expandsz, multisz, binary or type-N"},
    {"attributes", Kind::kRecord, 0, kNumberExpected},
    {"user-type", Kind::kRecord, 0, kNumberExpected},
    {"tag", Kind::kRecord, 0, kNumberExpected},
    {"pointer", Kind::kRecord, 0, kNumberExpected},
    {"value", Kind::kRecord, 3, ""},  // depends on the type
    {"value-raw", Kind::kRecord, 3, kBytesExpected},
    {"hidden", Kind::kRecord, 3, "must be true"},
    {"trailing", Kind::kTrailing, 0, "must be hex digits of 1 to 3 bytes"},
    {"error", Kind::kError, 0, "must be a string"},
};

const char* GroupNames(int group) {
  switch (group) {
    case 1:
      return "\"key\" and \"key-raw\"";
    case 2:
      return "\"name\" and \"name-raw\"";
  }
  return "\"value\", \"value-raw\" and \"hidden\"";
}

// A JSON value other than an object or an array, as the parser gives it.
struct Scalar {
  enum class Kind { kNull, kBoolean, kUnsigned, kOtherNumber, kString } kind;
  bool boolean = false;
  std::uint64_t number = 0;
  const std::string* text = nullptr;
};

// The item being read.
struct Pending {
  Kind kind = Kind::kNone;
  std::uint32_t seen = 0;  // bit per Member
  Position start;          // of its "{"
  std::array<Position, kMemberCount> at;
  std::u16string text;  // a key path or subkey name
  std::array<std::uint32_t, kMemberCount> number{};
  std::string bytes;  // value-raw or trailing bytes
  std::string error;
  // "value" as it was given; checked against the type at the item's end.
  Scalar::Kind value_kind = Scalar::Kind::kNull;
  bool value_array = false, value_nested = false;
  std::uint64_t value_number = 0;
  std::string value_text;
  std::vector<std::string> value_texts;
  std::size_t texts = 0;  // how many of value_texts the array holds
  std::size_t bad_element = SIZE_MAX;

  bool Has(Member m) const { return (seen >> m) & 1; }
  void Reset(Position where) {
    kind = Kind::kNone;
    seen = 0;
    start = where;
    value_kind = Scalar::Kind::kNull;
    value_array = value_nested = false;
    texts = 0;
    bad_element = SIZE_MAX;
  }
};

// The SAX handler: checks each item as it ends and appends its bytes.
class Packer {
 public:
  Packer(JsonSource& source, const PortWrite& write)
      : source_(source), write_(write) {}

  const std::string& error() const { return error_; }
  [[nodiscard]] bool FlushOutput() {
    if (out_.empty()) return true;
    std::string r = write_(out_);
    out_.clear();
    if (r.empty()) return true;
    error_ = std::move(r);
    return false;
  }

  // The SAX interface.
  bool null() { return OnScalar({Scalar::Kind::kNull}); }
  bool boolean(bool v) { return OnScalar({Scalar::Kind::kBoolean, v}); }
  bool number_integer(Json::number_integer_t) {
    return OnScalar({Scalar::Kind::kOtherNumber});
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return OnScalar({Scalar::Kind::kUnsigned, false, v});
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return OnScalar({Scalar::Kind::kOtherNumber});
  }
  bool string(Json::string_t& v) {
    return OnScalar({Scalar::Kind::kString, false, 0, &v});
  }
  bool binary(Json::binary_t&) { return OnScalar({Scalar::Kind::kNull}); }
  bool start_object(std::size_t) { return OnStart(true); }
  bool start_array(std::size_t) { return OnStart(false); }
  bool end_object() { return OnEnd(); }
  bool end_array() { return OnEnd(); }
  bool key(Json::string_t& name) { return OnKey(name); }
  // A document that holds a 0 byte, which JSON does not allow, and which
  // the parser takes for the document's end.
  bool ZeroByte() { return Fail(source_.zero_at(), "", kZeroByte); }

  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& e) {
    if (source_.zero()) return ZeroByte();
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: "
    // goes: the place is said the way every other message says it.
    if (what.starts_with("[json.exception.")) {
      if (std::size_t end = what.find("] "); end != std::string::npos) {
        what.erase(0, end + 2);
      }
    }
    if (what.starts_with("parse error")) {
      if (std::size_t end = what.find(": "); end != std::string::npos) {
        what.erase(0, end + 2);
      }
    }
    const std::string quoted = "'" + token + "'";
    if (std::size_t at = what.find(quoted); at != std::string::npos) {
      what.replace(at, quoted.size(), "'" + Shown(token) + "'");
    }
    return Fail(source_.Last(), "", what);
  }

 private:
  enum class Where { kDocument, kItems, kItem, kValue, kSkip };

  bool Fail(Position at, const std::string& pointer, std::string_view what) {
    error_ = "line " + std::to_string(at.line) + ", column " +
             std::to_string(at.column);
    if (!pointer.empty()) error_ += ", " + pointer;
    error_ += ": ";
    error_ += what;
    return false;
  }
  std::string ItemPointer() const { return "/items/" + std::to_string(items_); }
  std::string MemberPointer(Member m) const {
    return ItemPointer() + "/" + std::string(kMembers[m].name);
  }
  bool FailMember(Member m, std::string_view what) {
    return Fail(item_.at[m], MemberPointer(m), what);
  }
  bool FailDocument(std::string_view what) {
    return Fail(document_at_, "/" + PointerSegment(document_member_), what);
  }

  bool OnKey(const std::string& name) {
    if (where_.empty()) return true;
    const Where where = where_.back();
    if (where == Where::kSkip) return true;
    // Where the member's name starts, its quote: the last character read
    // is the quote that ends it.
    Position at = source_.Last();
    const std::uint64_t back = Characters(name) + 1;
    at.column = at.column > back ? at.column - back : 1;
    if (where == Where::kDocument) {
      document_member_ = name;
      document_at_ = at;
      int bit = -1;
      if (name == "format") bit = 0;
      if (name == "version") bit = 1;
      if (name == "items") bit = 2;
      if (bit < 0) {
        return FailDocument("unknown member (the document has " +
                            std::string(kDocumentMembers) + ")");
      }
      if ((document_seen_ >> bit) & 1) return FailDocument("duplicate member");
      document_seen_ |= 1u << bit;
      return true;
    }
    // In an item.
    Member m = kMemberCount;
    for (int i = 0; i < kMemberCount; ++i) {
      if (kMembers[i].name == name) m = static_cast<Member>(i);
    }
    if (m == kMemberCount) {
      return Fail(at, ItemPointer() + "/" + PointerSegment(name),
                  "unknown member");
    }
    item_.at[m] = at;
    member_ = m;
    const MemberSpec& spec = kMembers[m];
    if (item_.Has(m)) return FailMember(m, "duplicate member");
    if (item_.kind == Kind::kNone) item_.kind = spec.kind;
    if (spec.kind != item_.kind) {
      return FailMember(m,
                        std::string("not a member of ") + KindName(item_.kind));
    }
    for (int i = 0; i < kMemberCount; ++i) {
      if (spec.group != 0 && kMembers[i].group == spec.group &&
          item_.Has(static_cast<Member>(i))) {
        return FailMember(m, std::string("an item has only one of ") +
                                 GroupNames(spec.group));
      }
    }
    item_.seen |= 1u << m;
    return true;
  }

  bool OnStart(bool object) {
    if (where_.empty()) {
      if (!object || started_) return NotADocument();
      started_ = true;
      where_.push_back(Where::kDocument);
      return true;
    }
    switch (where_.back()) {
      case Where::kDocument:
        if (!object && document_member_ == "items") {
          where_.push_back(Where::kItems);
          return true;
        }
        return DocumentValue();
      case Where::kItems:
        if (!object) {
          return Fail(source_.Last(), ItemPointer(),
                      "an item must be an object");
        }
        if (after_trailing_) {
          return Fail(source_.Last(), ItemPointer(),
                      "nothing may follow the trailing bytes");
        }
        item_.Reset(source_.Last());
        where_.push_back(Where::kItem);
        return true;
      case Where::kItem:
        if (member_ != kValue) {
          return FailMember(member_, kMembers[member_].expected);
        }
        if (object) {
          item_.value_nested = true;
          skip_depth_ = 1;
          where_.push_back(Where::kSkip);
        } else {
          item_.value_array = true;
          where_.push_back(Where::kValue);
        }
        return true;
      case Where::kValue:
        BadElement();
        skip_depth_ = 1;
        where_.push_back(Where::kSkip);
        return true;
      case Where::kSkip:
        ++skip_depth_;
        return true;
    }
    return true;
  }

  bool OnEnd() {
    const Where where = where_.back();
    if (where == Where::kSkip) {
      if (--skip_depth_ > 0) return true;
      where_.pop_back();
      if (where_.back() == Where::kValue) ++item_.texts;
      return true;
    }
    where_.pop_back();
    switch (where) {
      case Where::kItem: {
        const bool ok = EndItem();
        ++items_;
        return ok;
      }
      case Where::kDocument:
        for (int bit = 0; bit < 3; ++bit) {
          if (!((document_seen_ >> bit) & 1)) {
            static constexpr const char* kNames[] = {"format", "version",
                                                     "items"};
            return Fail(
                source_.Last(), "",
                std::string("the document has no \"") + kNames[bit] + "\"");
          }
        }
        return FlushOutput();
      default:
        return true;
    }
  }

  bool NotADocument() {
    return Fail(
        source_.Last(), "",
        "the document must be an object with " + std::string(kDocumentMembers));
  }

  bool DocumentValue(const Scalar* v = nullptr) {
    if (document_member_ == "format") {
      if (v != nullptr && v->kind == Scalar::Kind::kString &&
          *v->text == kItemsFormat) {
        return true;
      }
      return FailDocument("must be \"" + std::string(kItemsFormat) + "\"");
    }
    if (document_member_ == "version") {
      if (v != nullptr && v->kind == Scalar::Kind::kUnsigned &&
          v->number == kItemsVersion) {
        return true;
      }
      return FailDocument("must be " + std::to_string(kItemsVersion));
    }
    return FailDocument("must be an array of items");
  }

  void BadElement() {
    if (item_.bad_element == SIZE_MAX) item_.bad_element = item_.texts;
  }

  bool OnScalar(const Scalar& v) {
    if (where_.empty()) return NotADocument();
    switch (where_.back()) {
      case Where::kDocument:
        return DocumentValue(&v);
      case Where::kItems:
        return Fail(source_.Last(), ItemPointer(), "an item must be an object");
      case Where::kItem:
        return ItemMember(v);
      case Where::kValue:
        if (v.kind == Scalar::Kind::kString) {
          if (item_.value_texts.size() <= item_.texts) {
            item_.value_texts.emplace_back();
          }
          item_.value_texts[item_.texts].assign(*v.text);
        } else {
          BadElement();
        }
        ++item_.texts;
        return true;
      case Where::kSkip:
        return true;
    }
    return true;
  }

  // Hex digits of units (a key path or subkey name) into *text.
  static bool RawText(const std::string& hex, std::u16string* text) {
    std::string bytes;
    if (!AppendFromHex(hex, &bytes) || bytes.size() % 2 != 0) return false;
    Utf16FromLe(bytes.data(), bytes.size(), text);
    return true;
  }

  bool ItemMember(const Scalar& v) {
    const Member m = member_;
    const bool text = v.kind == Scalar::Kind::kString;
    switch (m) {
      case kKey:
      case kName:
        if (!text) break;
        if (v.text->find('\0') != std::string::npos) {
          return FailMember(m, "cannot hold U+0000");
        }
        if (!Utf8ToUtf16(*v.text, &item_.text)) break;
        return true;
      case kKeyRaw:
      case kNameRaw:
        if (!text || !RawText(*v.text, &item_.text)) break;
        if (item_.text.find(u'\0') != std::u16string::npos) {
          return FailMember(m, "cannot hold a 0 code unit");
        }
        return true;
      case kType:
        if (!text || !ParseTypeName(*v.text, &item_.number[m])) break;
        return true;
      case kId:
      case kAttributes:
      case kUserType:
      case kTag:
      case kPointer:
        if (v.kind != Scalar::Kind::kUnsigned || v.number > 0xFFFFFFFFu) break;
        item_.number[m] = static_cast<std::uint32_t>(v.number);
        return true;
      case kValue:
        item_.value_kind = v.kind;
        item_.value_number = v.number;
        if (text) item_.value_text.assign(*v.text);
        return true;
      case kValueRaw:
        item_.bytes.clear();
        if (!text || !AppendFromHex(*v.text, &item_.bytes)) break;
        return true;
      case kHidden:
        if (v.kind != Scalar::Kind::kBoolean || !v.boolean) break;
        return true;
      case kTrailingBytes:
        item_.bytes.clear();
        if (!text || !AppendFromHex(*v.text, &item_.bytes) ||
            item_.bytes.empty() || item_.bytes.size() >= kCodeSize) {
          break;
        }
        return true;
      case kErrorText:
        if (!text) break;
        item_.error = *v.text;
        return true;
      case kMemberCount:
        break;
    }
    return FailMember(m, kMembers[m].expected);
  }

  // The bytes of "value" for the record's type, appended to *data.
  bool ValueBytes(std::uint32_t type, std::string* data) {
    const std::string name = TypeName(type);
    const std::string a = (name[0] == 'e' ? "an " : "a ") + name + " value ";
    const bool text = item_.value_kind == Scalar::Kind::kString &&
                      !item_.value_array && !item_.value_nested;
    switch (type) {
      case DWORD_METADATA: {
        if (item_.value_array || item_.value_nested ||
            item_.value_kind != Scalar::Kind::kUnsigned ||
            item_.value_number > 0xFFFFFFFFu) {
          return FailMember(kValue, a + std::string(kNumberExpected));
        }
        unsigned char le[4];
        PutLe32(static_cast<std::uint32_t>(item_.value_number), le);
        data->append(reinterpret_cast<const char*>(le), sizeof le);
        return true;
      }
      case STRING_METADATA:
      case EXPANDSZ_METADATA:
        if (!text) return FailMember(kValue, a + "must be a string");
        if (!AppendTextValue(item_.value_text, data)) {
          return FailMember(kValue,
                            "cannot hold U+0000; give the bytes as "
                            "\"value-raw\"");
        }
        return true;
      case MULTISZ_METADATA:
        if (!item_.value_array) {
          return FailMember(kValue, a + "must be an array of strings");
        }
        if (item_.bad_element != SIZE_MAX) {
          return Fail(
              item_.at[kValue],
              MemberPointer(kValue) + "/" + std::to_string(item_.bad_element),
              "must be a string");
        }
        for (std::size_t i = 0; i < item_.texts; ++i) {
          if (!AppendTextValue(item_.value_texts[i], data)) {
            return Fail(item_.at[kValue],
                        MemberPointer(kValue) + "/" + std::to_string(i),
                        "cannot hold U+0000; give the bytes as "
                        "\"value-raw\"");
          }
        }
        data->append(2, '\0');
        return true;
    }
    if (!text || !AppendFromHex(item_.value_text, data)) {
      return FailMember(kValue, a + std::string(kBytesExpected));
    }
    return true;
  }

  bool EndItem() {
    if (item_.kind == Kind::kNone) {
      return Fail(item_.start, ItemPointer(),
                  "an item needs \"key\", \"name\" or \"id\"");
    }
    const std::size_t start = out_.size();
    switch (item_.kind) {
      case Kind::kKeyPath:
        AppendStringItem(kKeyPathCode, item_.text, &out_);
        break;
      case Kind::kSubkeyName:
        AppendStringItem(kSubkeyNameCode, item_.text, &out_);
        break;
      case Kind::kTrailing:
        out_ += item_.bytes;
        after_trailing_ = true;
        break;
      case Kind::kError:
        return Fail(item_.start, ItemPointer(),
                    "the port file this was dumped from is damaged (" +
                        Shown(item_.error, 200) + ")");
      case Kind::kRecord:
        if (!EndRecord()) {
          out_.resize(start);
          return false;
        }
        break;
      case Kind::kNone:
        break;
    }
    return out_.size() < kOutputBuffer || FlushOutput();
  }

  bool EndRecord() {
    for (Member m : {kId, kType}) {
      if (!item_.Has(m)) {
        return Fail(item_.start, ItemPointer(),
                    "a record needs \"" + std::string(kMembers[m].name) + "\"");
      }
    }
    if (!item_.Has(kValue) && !item_.Has(kValueRaw) && !item_.Has(kHidden)) {
      return Fail(item_.start, ItemPointer(),
                  "a record needs \"value\", \"value-raw\" or \"hidden\"");
    }
    if (item_.Has(kHidden)) {
      return FailMember(kHidden, "the value of secure item #" +
                                     std::to_string(item_.number[kId]) +
                                     " is hidden: dump the port file with "
                                     "--show-secure to pack it");
    }
    METADATA_RECORD record;
    record.identifier = item_.number[kId];
    record.attributes = item_.Has(kAttributes) ? item_.number[kAttributes] : 0;
    record.userType = item_.Has(kUserType) ? item_.number[kUserType] : 0;
    record.dataType = item_.number[kType];
    record.dataTag = item_.Has(kTag) ? item_.number[kTag] : 0;
    // The header goes first; its length is known once the value is made.
    const std::size_t head = out_.size();
    out_.resize(head + kCodeSize + kRecordHeaderSize);
    if (item_.Has(kValueRaw)) {
      out_ += item_.bytes;
    } else if (!ValueBytes(record.dataType, &out_)) {
      return false;
    }
    const std::size_t length =
        out_.size() - head - kCodeSize - kRecordHeaderSize;
    if (length > 0xFFFFFFFFu) {
      return FailMember(item_.Has(kValueRaw) ? kValueRaw : kValue,
                        "more than 4294967295 bytes");
    }
    record.dataLen = static_cast<std::uint32_t>(length);
    unsigned char* p = reinterpret_cast<unsigned char*>(out_.data()) + head;
    PutLe32(kRecordCode, p);
    EncodeRecordHeader(record, p + kCodeSize);
    PutLe32(item_.Has(kPointer) ? item_.number[kPointer] : 0,
            p + kCodeSize + kDataPointerOffset);
    return true;
  }

  static constexpr std::size_t kOutputBuffer = 64 * 1024;

  JsonSource& source_;
  const PortWrite& write_;
  std::string error_;
  std::string out_;  // bytes not yet passed to write_
  std::vector<Where> where_;
  bool started_ = false;
  int skip_depth_ = 0;
  std::uint32_t document_seen_ = 0;  // bits: format, version, items
  std::string document_member_;
  Position document_at_;
  std::uint64_t items_ = 0;  // the index of the current item
  bool after_trailing_ = false;
  Member member_ = kMemberCount;  // the current member of the item
  Pending item_;
};

}  // namespace

std::string PackItems(const JsonRead& read, const PortWrite& write) {
  JsonSource source(read);
  Packer packer(source, write);
  const bool ok = Json::sax_parse(JsonIterator(&source), JsonIterator(),
                                  &packer, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (ok && !source.zero()) return "";
  if (ok) (void)packer.ZeroByte();
  return packer.error().empty() ? "the document cannot be read"
                                : packer.error();
}

std::string PackPortFile(PortFileReader& json, const std::string& target) {
  PortFileWriter writer;
  // errno, where the failure set it, says why.
  auto failed = [&](const char* what) {
    std::string out = std::string(what) + " " + target;
    if (errno != 0) out += std::string(" (") + std::strerror(errno) + ")";
    return out;
  };
  errno = 0;
  if (!writer.Open(target)) return failed("cannot write");
  std::string error = PackItems(
      [&](char* buffer, std::size_t size) { return json.Read(buffer, size); },
      [&](std::string_view bytes) -> std::string {
        return writer.Write(bytes.data(), bytes.size())
                   ? ""
                   : failed("cannot write");
      });
  if (!error.empty()) {
    writer.Abandon();
    return error;
  }
  switch (writer.Commit()) {
    case PortFileWriter::CommitResult::kOk:
      return "";
    case PortFileWriter::CommitResult::kWriteFailed:
      return failed("cannot write");
    case PortFileWriter::CommitResult::kReplaceFailed:
      return failed("cannot replace");
  }
  return failed("cannot write");
}

}  // namespace mb
