// The rules of a document of port file items (tools/json_form.h) and the
// port file bytes each item stands for, taken value by value in the order
// a JSON parser meets them. Both readings of mbctl pack (tools/pack.h)
// drive one ItemPacker, so that what a document means, and what is wrong
// with it, is decided here alone.
#ifndef MBPORT_TOOLS_ITEM_PACKER_H_
#define MBPORT_TOOLS_ITEM_PACKER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cut_text.h"
#include "tools/key_names.h"
#include "tools/pack.h"

namespace mb {

// A place in the document: its line and its column in characters, from 1.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};

// Where the parser stands, for the places that messages name.
class Places {
 public:
  virtual ~Places() = default;
  // Where the last character read stands; at the end of the document,
  // where the next one would.
  virtual Position Last() const = 0;
};

// Text from the document, made fit for a one-line message: control
// characters as <U+00XX>, bytes that are not UTF-8 as <XX>, and no more
// than the last longest bytes of a long text.
std::string Shown(std::string_view text, std::size_t longest = 40);

class ItemPacker {
 public:
  // places tells where each value stands; without it (null) a message
  // names line 1, column 1 throughout, for a reader that wants only to
  // know whether the document is right. write takes the port file's bytes
  // as items end, a buffer at a time, and must outlive the packer.
  ItemPacker(const Places* places, const PortWrite& write)
      : places_(places), write_(write) {}
  ItemPacker(const ItemPacker&) = delete;
  ItemPacker& operator=(const ItemPacker&) = delete;

  // The document's values, in order. Each returns false once the document
  // is wrong or a write failed, and the first failure is in error(); no
  // call may follow it. Texts are UTF-8 with their escapes undone, and
  // need live only for the call.
  [[nodiscard]] bool OnNull() { return OnScalar({Scalar::Kind::kNull}); }
  [[nodiscard]] bool OnBoolean(bool v) {
    return OnScalar({Scalar::Kind::kBoolean, v, 0, {}});
  }
  // An integer from 0 to 2^64-1.
  [[nodiscard]] bool OnUnsigned(std::uint64_t v) {
    return OnScalar({Scalar::Kind::kUnsigned, false, v, {}});
  }
  // Any other number: negative, with a fraction or an exponent.
  [[nodiscard]] bool OnOtherNumber() {
    return OnScalar({Scalar::Kind::kOtherNumber});
  }
  [[nodiscard]] bool OnString(std::string_view v) {
    return OnScalar({Scalar::Kind::kString, false, 0, v});
  }
  // A text with long runs of hex digits cut out of it (tools/cut_text.h),
  // kept what the parser gave. The bytes of a record's value are made
  // from it as they are written; any other text is made whole first.
  [[nodiscard]] bool OnLongString(std::string_view kept, CutText cut);
  [[nodiscard]] bool OnStart(bool object);
  // The end of the innermost open object or array; the document's end
  // passes on what is left of the port file.
  [[nodiscard]] bool OnEnd();
  // An object member's name, before its value.
  [[nodiscard]] bool OnKey(std::string_view name);

  // Fails with what, at at, for the document as a whole: for mistakes the
  // parser finds.
  [[nodiscard]] bool Fail(Position at, std::string_view what) {
    return Fail(at, "", what);
  }

  // The first failure: "line L, column C[, POINTER]: what is wrong", or
  // what write returned.
  const std::string& error() const { return error_; }
  // Whether that failure was write's.
  bool write_failed() const { return write_failed_; }

 private:
  // What an item is, told by its first member.
  enum class Kind : std::uint8_t {
    kNone,
    kKeyPath,
    kSubkeyName,
    kRecord,
    kTrailing,
    kError
  };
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
    kUnnamed,
    kMemberCount
  };
  struct MemberSpec {
    std::string_view name;
    Kind kind;
    int group;  // members of one group other than 0 exclude each other
    std::string_view expected;
  };
  static const MemberSpec kMembers[kMemberCount];
  static const char* KindName(Kind kind);
  static const char* GroupNames(int group);

  // A JSON value other than an object or an array.
  struct Scalar {
    enum class Kind { kNull, kBoolean, kUnsigned, kOtherNumber, kString } kind;
    bool boolean = false;
    std::uint64_t number = 0;
    std::string_view text = {};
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
    // "value" or "value-raw" given as a long text: the member, the text as
    // the parser gave it and what was cut from it.
    Member long_member = kMemberCount;
    std::string long_kept;
    CutText long_cut;

    bool Has(Member m) const { return (seen >> m) & 1; }
    void Reset(Position where);
  };

  enum class Where { kDocument, kItems, kItem, kValue, kSkip };

  Position Here() const { return places_ ? places_->Last() : Position{}; }
  [[nodiscard]] bool FlushOutput();
  bool Fail(Position at, const std::string& pointer, std::string_view what);
  std::string ItemPointer() const;
  std::string MemberPointer(Member m) const;
  bool FailMember(Member m, std::string_view what);
  bool FailDocument(std::string_view what);
  bool NotADocument();
  bool DocumentValue(const Scalar* v = nullptr);
  void BadElement();
  bool OnScalar(const Scalar& v);
  bool ItemMember(const Scalar& v);
  bool ValueBytes(std::uint32_t type, std::string* data);
  // Whether the long text holds hex digits alone, two for each byte.
  bool LongTextIsHex() const;
  // Makes the long "value" whole, in value_text, for a type whose value is
  // not hex digits. False, with the failure said, when it cannot be.
  bool MakeLongValueWhole();
  // Passes on out_, then the bytes of the long text, made as they go.
  bool WriteLongValue();
  bool EndItem();
  bool EndRecord();

  static constexpr std::size_t kOutputBuffer = 64 * 1024;

  const Places* places_;
  const PortWrite& write_;
  std::string error_;
  bool write_failed_ = false;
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
  KeyNames names_;  // which key path items need a name item added
};

}  // namespace mb

#endif  // MBPORT_TOOLS_ITEM_PACKER_H_
