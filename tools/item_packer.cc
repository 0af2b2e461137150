/*
 * Turns the events of a JSON parser into the bytes of a port file, one item at a time. The stack
 * where_ says what the parser is inside, and with it what the next event may be. OnKey checks a
 * member's name and remembers it, and the value that follows is checked and stored in item_. When
 * the item's object ends, EndItem encodes it into out_, which goes to write_ whenever it has grown
 * to its bound and at the document's end. A handler that returns false has set error_, which is
 * how a pack ends early.
 */
#include "tools/item_packer.h"

#include <cstdio>

#include "metabase/admin_base.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "port/port_format.h"
#include "tools/json_form.h"
#include "tools/value_codec.h"

namespace mb {
namespace {

// One segment of a JSON pointer (RFC 6901).
std::string PointerSegment(std::string_view name) {
  // The tilde and the slash have a meaning in a pointer and are written as codes: "a/b~c" becomes
  // "a~1b~0c". Shown comes last, so it may shorten the escaped text.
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

// Counts code points by leaving out the bytes that continue one, so a letter of two bytes in UTF-8
// counts once. OnKey needs this to step back by columns.
std::uint64_t Characters(std::string_view utf8) {
  std::uint64_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

constexpr std::string_view kNumberExpected =
    "must be a number from 0 to 4294967295";
constexpr std::string_view kDocumentMembers =
    "\"format\", \"version\" and \"items\"";
constexpr std::string_view kUnitsExpected =
    "must be hex digits, 4 for each UTF-16 code unit";
constexpr std::string_view kBytesExpected =
    "must be hex digits, 2 for each byte";

// Hex digits of units (a key path or subkey name) into *text.
bool RawText(std::string_view hex, std::u16string* text) {
  // The digits give the bytes as they stand in the file, low byte of each unit first: "41004200"
  // is "AB". An odd number of bytes would leave half a unit and is refused.
  std::string bytes;
  if (!AppendFromHex(hex, &bytes) || bytes.size() % 2 != 0) return false;
  Utf16FromLe(bytes.data(), bytes.size(), text);
  return true;
}

}  // namespace

// Makes text fit for a message. A long text keeps its end, not its start: with a longest of 4,
// "abcdef" becomes "...cdef". The bound is on the bytes taken from text, so the dots and escapes
// can make the result longer.
std::string Shown(std::string_view text, std::size_t longest) {
  std::string prefix;
  if (text.size() > longest) {
    text = text.substr(text.size() - longest);
    // The cut may fall inside a character. Its remaining bytes are dropped, as they would make the
    // whole rest count as bad UTF-8 below.
    while (!text.empty() &&
           (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80) {
      text.remove_prefix(1);
    }
    prefix = "...";
  }
  std::u16string ignored;
  // Only the verdict is wanted here. If the text is not valid UTF-8, each of its bytes from 0x80
  // up is shown as its hex value.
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

// The rows must stand in the order of the Member values, which index this table, item_.at and the
// bits of item_.seen. The columns are the name, the kind of item the member belongs to, its group
// and the message for a bad value. Members with the same group other than 0 exclude each other, so
// "unnamed", with group 0, can stand beside "key".
const ItemPacker::MemberSpec ItemPacker::kMembers[kMemberCount] = {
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
    {"unnamed", Kind::kKeyPath, 0, "must be true"},
};

const char* ItemPacker::KindName(Kind kind) {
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

const char* ItemPacker::GroupNames(int group) {
  switch (group) {
    case 1:
      return "\"key\" and \"key-raw\"";
    case 2:
      return "\"name\" and \"name-raw\"";
  }
  return "\"value\", \"value-raw\" and \"hidden\"";
}

// Makes item_ ready for the next object. Numbers, text and bytes from the item before are left in
// place, so they may be read only for members whose bit in seen is set. SIZE_MAX stands for no bad
// element and kMemberCount for no long member.
void ItemPacker::Pending::Reset(Position where) {
  kind = Kind::kNone;
  seen = 0;
  start = where;
  value_kind = Scalar::Kind::kNull;
  value_array = value_nested = false;
  texts = 0;
  bad_element = SIZE_MAX;
  long_member = kMemberCount;
  long_kept.clear();
  long_cut.Clear();
}

// The buffer is emptied whether or not the write succeeds. A failed write puts the writer's own
// text in error_, without a line and column, and sets write_failed_, by which WriteLongValue can
// tell it from a fault in the document.
bool ItemPacker::FlushOutput() {
  if (out_.empty()) return true;
  std::string r = write_(out_);
  out_.clear();
  if (r.empty()) return true;
  error_ = std::move(r);
  write_failed_ = true;
  return false;
}

bool ItemPacker::Fail(Position at, const std::string& pointer,
                      std::string_view what) {
  error_ = "line " + std::to_string(at.line) + ", column " +
           std::to_string(at.column);
  if (!pointer.empty()) error_ += ", " + pointer;
  error_ += ": ";
  error_ += what;
  return false;
}

std::string ItemPacker::ItemPointer() const {
  return "/items/" + std::to_string(items_);
}

std::string ItemPacker::MemberPointer(Member m) const {
  return ItemPointer() + "/" + std::string(kMembers[m].name);
}

bool ItemPacker::FailMember(Member m, std::string_view what) {
  return Fail(item_.at[m], MemberPointer(m), what);
}

bool ItemPacker::FailDocument(std::string_view what) {
  return Fail(document_at_, "/" + PointerSegment(document_member_), what);
}

bool ItemPacker::OnKey(std::string_view name) {
  if (where_.empty()) return true;
  const Where where = where_.back();
  if (where == Where::kSkip) return true;
  // Where the member's name starts, its quote: the last character read is
  // the quote that ends it.
  Position at = Here();
  if (places_ != nullptr) {
    // The step back is the name's characters and its opening quote. For "id" with its closing
    // quote in column 8, that is 3, so the name starts in column 5. The result is kept from going
    // below column 1.
    const std::uint64_t back = Characters(name) + 1;
    at.column = at.column > back ? at.column - back : 1;
  }
  if (where == Where::kDocument) {
    document_member_ = name;
    document_at_ = at;
    // Each of the three document members has a bit in document_seen_. It is used here to refuse a
    // second one and in OnEnd to find one that is absent.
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
    if (kMembers[i].name == name) {
      m = static_cast<Member>(i);
      break;
    }
  }
  if (m == kMemberCount) {
    return Fail(at, ItemPointer() + "/" + PointerSegment(name),
                "unknown member");
  }
  // The place is stored before the checks because FailMember reads it. member_ stays set after
  // this call and decides how the value that follows is taken.
  item_.at[m] = at;
  member_ = m;
  const MemberSpec& spec = kMembers[m];
  if (item_.Has(m)) return FailMember(m, "duplicate member");
  // The first member fixes the kind of the item. After "key", an "id" is refused as not a member
  // of a key path item.
  if (item_.kind == Kind::kNone) item_.kind = spec.kind;
  if (spec.kind != item_.kind) {
    return FailMember(m,
                      std::string("not a member of ") + KindName(item_.kind));
  }
  if (spec.group != 0) {
    for (int i = 0; i < kMemberCount; ++i) {
      if (kMembers[i].group == spec.group &&
          item_.Has(static_cast<Member>(i))) {
        return FailMember(m, std::string("an item has only one of ") +
                                 GroupNames(spec.group));
      }
    }
  }
  // The bit is set only after the group has been searched, or a member with a group would find
  // itself there and be refused.
  item_.seen |= 1u << m;
  return true;
}

// Handles the start of an object or an array. The stack grows with each one accepted, and OnEnd
// takes it down again. started_ stays set after the document ends, so a second one is refused.
bool ItemPacker::OnStart(bool object) {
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
      // Called without a scalar, DocumentValue fails for each member and gives the message that
      // fits it.
      return DocumentValue();
    case Where::kItems:
      if (!object) {
        return Fail(Here(), ItemPointer(), "an item must be an object");
      }
      if (after_trailing_) {
        return Fail(Here(), ItemPointer(),
                    "nothing may follow the trailing bytes");
      }
      item_.Reset(Here());
      where_.push_back(Where::kItem);
      return true;
    case Where::kItem:
      // Of an item's members only "value" can hold an array or an object. The others give their
      // message from the table.
      if (member_ != kValue) {
        return FailMember(member_, kMembers[member_].expected);
      }
      if (object) {
        // An object is not refused yet, since "type" may come later and the message names the
        // type. It is noted and skipped, and ValueBytes refuses it once the item is complete.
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

bool ItemPacker::OnEnd() {
  const Where where = where_.back();
  if (where == Where::kSkip) {
    // Counts nesting inside a skipped value. For {"a":[1]} the depth goes 1, 2, 1, 0, and only the
    // last step leaves the skipping state.
    if (--skip_depth_ > 0) return true;
    where_.pop_back();
    if (where_.back() == Where::kValue) ++item_.texts;
    return true;
  }
  where_.pop_back();
  switch (where) {
    case Where::kItem: {
      const bool ok = EndItem();
      // The count goes up after EndItem, because the messages made there name the item by its
      // index, counted from 0.
      ++items_;
      return ok;
    }
    case Where::kDocument:
      // The members may come in any order, so that one is absent is known only when the document
      // closes.
      for (int bit = 0; bit < 3; ++bit) {
        if (!((document_seen_ >> bit) & 1)) {
          static constexpr const char* kNames[] = {"format", "version",
                                                   "items"};
          return Fail(
              Here(), "",
              std::string("the document has no \"") + kNames[bit] + "\"");
        }
      }
      return FlushOutput();
    default:
      return true;
  }
}

bool ItemPacker::NotADocument() {
  return Fail(
      Here(), "",
      "the document must be an object with " + std::string(kDocumentMembers));
}

// Checks the value of a document member. v is null when the value is an array or an object. A
// proper "items" array does not come here, as OnStart takes it, so "items" falls through to the
// failure at the end.
bool ItemPacker::DocumentValue(const Scalar* v) {
  if (document_member_ == "format") {
    if (v != nullptr && v->kind == Scalar::Kind::kString &&
        v->text == kItemsFormat) {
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

void ItemPacker::BadElement() {
  // Keeps the first bad element only. Callers must call this before they raise texts, so that the
  // count is still the element's index: for ["a", 7] it is 1.
  if (item_.bad_element == SIZE_MAX) item_.bad_element = item_.texts;
}

bool ItemPacker::OnScalar(const Scalar& v) {
  if (where_.empty()) return NotADocument();
  switch (where_.back()) {
    case Where::kDocument:
      return DocumentValue(&v);
    case Where::kItems:
      return Fail(Here(), ItemPointer(), "an item must be an object");
    case Where::kItem:
      return ItemMember(v);
    case Where::kValue:
      if (v.kind == Scalar::Kind::kString) {
        if (item_.value_texts.size() <= item_.texts) {
          item_.value_texts.emplace_back();
        }
        item_.value_texts[item_.texts].assign(v.text);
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

// Stores a scalar given to the member OnKey last accepted. Leaving the switch by break means a
// value of the wrong form and gives the member's message from the table; cases with a message of
// their own return it directly.
bool ItemPacker::ItemMember(const Scalar& v) {
  const Member m = member_;
  const bool text = v.kind == Scalar::Kind::kString;
  switch (m) {
    case kKey:
    case kName:
      if (!text) break;
      // A zero unit ends a string in the port file, so a name holding one would be cut there when
      // read back.
      if (v.text.find('\0') != std::string_view::npos) {
        return FailMember(m, "cannot hold U+0000");
      }
      if (!Utf8ToUtf16(v.text, &item_.text)) break;
      return true;
    case kKeyRaw:
    case kNameRaw:
      if (!text || !RawText(v.text, &item_.text)) break;
      if (item_.text.find(u'\0') != std::u16string::npos) {
        return FailMember(m, "cannot hold a 0 code unit");
      }
      return true;
    case kType:
      if (!text || !ParseTypeName(v.text, &item_.number[m])) break;
      return true;
    case kId:
    case kAttributes:
    case kUserType:
    case kTag:
    case kPointer:
      // The fields are 32 bits wide: 4294967295 is taken and 4294967296 is refused instead of
      // being cut down.
      if (v.kind != Scalar::Kind::kUnsigned || v.number > 0xFFFFFFFFu) break;
      item_.number[m] = static_cast<std::uint32_t>(v.number);
      return true;
    case kValue:
      // The value is kept in whatever form it came. Whether that form is right depends on "type",
      // which may come after it, so ValueBytes judges it at the end of the item.
      item_.value_kind = v.kind;
      item_.value_number = v.number;
      if (text) item_.value_text.assign(v.text);
      return true;
    case kValueRaw:
      // AppendFromHex adds to what is there, and Reset does not clear bytes.
      item_.bytes.clear();
      if (!text || !AppendFromHex(v.text, &item_.bytes)) break;
      return true;
    case kHidden:
    case kUnnamed:
      // Only true is accepted; to say the opposite the member is left out.
      if (v.kind != Scalar::Kind::kBoolean || !v.boolean) break;
      return true;
    case kTrailingBytes:
      item_.bytes.clear();
      // There have to be fewer bytes than an item code takes, since a reader would take a full
      // code's worth as the start of another item.
      if (!text || !AppendFromHex(v.text, &item_.bytes) ||
          item_.bytes.empty() || item_.bytes.size() >= kCodeSize) {
        break;
      }
      return true;
    case kErrorText:
      if (!text) break;
      item_.error = v.text;
      return true;
    case kMemberCount:
      break;
  }
  return FailMember(m, kMembers[m].expected);
}

bool ItemPacker::OnLongString(std::string_view kept, CutText cut) {
  // Only the hex members can stay in their cut form. If holding the cut characters failed, the
  // text goes the other way, where ForEach returns that failure.
  const bool hex_member = !where_.empty() && where_.back() == Where::kItem &&
                          (member_ == kValue || member_ == kValueRaw) &&
                          cut.failure().empty();
  if (!hex_member) {
    std::string whole;
    if (std::string r = cut.ForEach(
            kept, [&](std::string_view piece) { whole.append(piece); });
        !r.empty()) {
      return Fail(Here(), r);
    }
    return OnString(whole);
  }
  item_.long_member = member_;
  item_.long_kept.assign(kept);
  item_.long_cut = std::move(cut);
  // Raw bytes are hex digits whatever the type, so they are checked at once. For "value" the check
  // waits until the type is known, and it is marked as a string so that ValueBytes sees the right
  // kind.
  if (member_ == kValueRaw) {
    if (!LongTextIsHex()) return FailMember(kValueRaw, kBytesExpected);
    return true;
  }
  item_.value_kind = Scalar::Kind::kString;
  item_.value_number = 0;
  item_.value_text.clear();
  return true;
}

bool ItemPacker::LongTextIsHex() const {
  // Only the kept characters need to be looked at. The length has to be even over the whole text:
  // 6 kept and 5 cut make 11 digits, which is refused.
  for (char c : item_.long_kept) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
          (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // What was cut is hex digits alone.
  return item_.long_cut.size(item_.long_kept) % 2 == 0;
}

// Joins a cut value into value_text and then clears the marks of a long one, so that the rest of
// EndRecord treats it like a value that was never cut.
bool ItemPacker::MakeLongValueWhole() {
  item_.value_text.clear();
  if (std::string r = item_.long_cut.ForEach(
          item_.long_kept,
          [&](std::string_view piece) { item_.value_text.append(piece); });
      !r.empty()) {
    return Fail(item_.at[kValue], MemberPointer(kValue), r);
  }
  item_.long_member = kMemberCount;
  item_.long_kept.clear();
  item_.long_cut.Clear();
  return true;
}

// Must be called after the record's header is complete in out_. That is flushed first, because the
// value's bytes have to follow it and the buffer is then used for them.
bool ItemPacker::WriteLongValue() {
  if (!FlushOutput()) return false;
  // Two digits a byte, a piece at a time; a piece may end between the two.
  std::string bytes;
  bytes.reserve(kOutputBuffer);
  // Holds the first digit of a byte until its second comes, and -1 between bytes. With "4" at the
  // end of one piece and "F" at the start of the next, it carries the 4 over to make 0x4F.
  int high = -1;
  auto digit = [](char c) {
    // Setting bit 0x20 turns a capital letter into a small one, so 'B' and 'b' both give 11. Other
    // characters are kept out by the LongTextIsHex check made earlier.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  std::string r =
      item_.long_cut.ForEach(item_.long_kept, [&](std::string_view piece) {
        // ForEach cannot be stopped from inside, so after a failed write the pieces still to come
        // are passed over.
        if (write_failed_) return;
        for (char c : piece) {
          if (high < 0) {
            high = digit(c);
            continue;
          }
          bytes.push_back(static_cast<char>(high << 4 | digit(c)));
          high = -1;
          if (bytes.size() == kOutputBuffer) {
            out_.swap(bytes);
            (void)FlushOutput();
            bytes.clear();
            if (write_failed_) return;
          }
        }
      });
  if (write_failed_) return false;
  if (!r.empty())
    return Fail(item_.at[item_.long_member], MemberPointer(item_.long_member),
                r);
  // The bytes left over stay in out_, and the items after this one are added behind them.
  out_.swap(bytes);
  return true;
}

// Appends the bytes of "value" as the type asks for them and fails with a message that names the
// type. The four types written as a number or as text are dealt with in the switch; every other
// type takes hex digits.
bool ItemPacker::ValueBytes(std::uint32_t type, std::string* data) {
  // "a dword value must be ...": made only for a message.
  auto a = [type] {
    const std::string name = TypeName(type);
    return (name[0] == 'e' ? "an " : "a ") + name + " value ";
  };
  const bool text = item_.value_kind == Scalar::Kind::kString &&
                    !item_.value_array && !item_.value_nested;
  switch (type) {
    case DWORD_METADATA: {
      if (item_.value_array || item_.value_nested ||
          item_.value_kind != Scalar::Kind::kUnsigned ||
          item_.value_number > 0xFFFFFFFFu) {
        return FailMember(kValue, a() + std::string(kNumberExpected));
      }
      AppendDwordValue(static_cast<std::uint32_t>(item_.value_number), data);
      return true;
    }
    case STRING_METADATA:
    case EXPANDSZ_METADATA:
      if (!text) return FailMember(kValue, a() + "must be a string");
      if (!AppendTextValue(item_.value_text, data)) {
        return FailMember(kValue,
                          "cannot hold U+0000; give the bytes as "
                          "\"value-raw\"");
      }
      return true;
    case MULTISZ_METADATA:
      if (!item_.value_array) {
        return FailMember(kValue, a() + "must be an array of strings");
      }
      if (item_.bad_element != SIZE_MAX) {
        return Fail(
            item_.at[kValue],
            MemberPointer(kValue) + "/" + std::to_string(item_.bad_element),
            "must be a string");
      }
      if (std::size_t bad = 0; !AppendTextsValue(
              {item_.value_texts.data(), item_.texts}, data, &bad)) {
        return Fail(item_.at[kValue],
                    MemberPointer(kValue) + "/" + std::to_string(bad),
                    "cannot hold U+0000; give the bytes as \"value-raw\"");
      }
      return true;
  }
  // Nothing is appended for a long value. EndRecord works out its length from the number of
  // digits, and WriteLongValue writes it after the header.
  if (item_.long_member == kValue) {
    // Its bytes are made as they are written.
    if (!LongTextIsHex()) {
      return FailMember(kValue, a() + std::string(kBytesExpected));
    }
    return true;
  }
  if (!text || !AppendFromHex(item_.value_text, data)) {
    return FailMember(kValue, a() + std::string(kBytesExpected));
  }
  return true;
}

bool ItemPacker::EndItem() {
  if (item_.kind == Kind::kNone) {
    return Fail(item_.start, ItemPointer(),
                "an item needs \"key\", \"name\" or \"id\"");
  }
  // Marks where this item's bytes begin, so that a record refused halfway can be taken back out. A
  // long value may have flushed the buffer by then, and resizing a shorter out_ to start would
  // fill it with zeros, hence the comparison below.
  const std::size_t start = out_.size();
  switch (item_.kind) {
    case Kind::kKeyPath: {
      // A key added by hand is one item: the name item that makes it is
      // added here, unless the document says the file had none.
      std::u16string_view parent, name;
      const KeyNames::Need need = names_.KeyPath(item_.text, &parent, &name);
      if (need != KeyNames::Need::kNothing && !item_.Has(kUnnamed)) {
        // The order matters: the name item belongs under its parent, so the parent's key path goes
        // before it if asked for. With parent /A/B and name 1, the items are key /A/B, name 1 and
        // then the key path itself.
        if (need == KeyNames::Need::kParentName) {
          AppendStringItem(kKeyPathCode, parent, &out_);
        }
        AppendStringItem(kSubkeyNameCode, name, &out_);
        names_.Implied(item_.text);
      }
      AppendStringItem(kKeyPathCode, item_.text, &out_);
      break;
    }
    case Kind::kSubkeyName:
      names_.Name(item_.text);
      AppendStringItem(kSubkeyNameCode, item_.text, &out_);
      break;
    case Kind::kTrailing:
      out_ += item_.bytes;
      // From here on OnStart refuses any further item, since bytes after these would no longer be
      // at the end of the file.
      after_trailing_ = true;
      break;
    case Kind::kError:
      // A dump of a damaged file ends with such an item, so packing it fails here with the damage
      // that was found.
      return Fail(item_.start, ItemPointer(),
                  "the port file this was dumped from is damaged (" +
                      Shown(item_.error, 200) + ")");
    case Kind::kRecord:
      if (!EndRecord()) {
        // A long value's record has been passed on from its header: only
        // a write can fail it then, which ends the pack.
        if (out_.size() > start) out_.resize(start);
        return false;
      }
      break;
    case Kind::kNone:
      break;
  }
  return out_.size() < kOutputBuffer || FlushOutput();
}

bool ItemPacker::EndRecord() {
  // Only these two and one form of the value are required. The other fields count as 0 when they
  // are absent.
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
  // A long value of a type given as text is made whole, as any other.
  if (item_.long_member == kValue &&
      (record.dataType == DWORD_METADATA ||
       record.dataType == STRING_METADATA ||
       record.dataType == EXPANDSZ_METADATA ||
       record.dataType == MULTISZ_METADATA) &&
      !MakeLongValueWhole()) {
    return false;
  }
  if (item_.Has(kValueRaw)) {
    if (item_.long_member != kValueRaw) out_ += item_.bytes;
  } else if (!ValueBytes(record.dataType, &out_)) {
    return false;
  }
  const bool long_value = item_.long_member != kMemberCount;
  // A long value has added nothing to out_, so its length is half its digits: 2000 kept and
  // 4000000 cut make 2001000 bytes. Any other length is what out_ has grown by since the header.
  const std::uint64_t length =
      long_value ? item_.long_cut.size(item_.long_kept) / 2
                 : out_.size() - head - kCodeSize - kRecordHeaderSize;
  // The header's length field has 32 bits, so this is checked before the length is narrowed to fit
  // it.
  if (length > 0xFFFFFFFFu) {
    return FailMember(item_.Has(kValueRaw) ? kValueRaw : kValue,
                      "more than 4294967295 bytes");
  }
  record.dataLen = static_cast<std::uint32_t>(length);
  unsigned char* p = reinterpret_cast<unsigned char*>(out_.data()) + head;
  PutLe32(kRecordCode, p);
  EncodeRecordHeader(record, p + kCodeSize);
  // The pointer field is written by its offset once the rest of the header is encoded, and is 0 if
  // the document gives none.
  PutLe32(item_.Has(kPointer) ? item_.number[kPointer] : 0,
          p + kCodeSize + kDataPointerOffset);
  return !long_value || WriteLongValue();
}

}  // namespace mb
