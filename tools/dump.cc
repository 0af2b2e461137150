#include "tools/dump.h"

#include <algorithm>

#include "metabase/admin_base.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "port/item_reader.h"
#include "port/port_format.h"
#include "tools/json_form.h"
#include "tools/key_names.h"
#include "tools/render.h"

namespace mb {
namespace {

// How much of a value too large for any store is read and written at once.
constexpr std::size_t kValuePiece = 64 * 1024;

// Writes the record whose value, declared_length bytes, is next in file
// and larger than any store keeps, a piece at a time, as hex digits. False
// when the file ends first (the item is closed all the same).
bool StreamLargeValue(PortFileReader& file, const Item& head,
                      std::uint32_t pointer, std::uint32_t declared_length,
                      JsonLines& doc) {
  // A regular file that cannot hold it is refused before anything of it
  // is written, as a reader of items refuses it.
  if (file.size() != 0 &&
      declared_length > file.size() - std::min(file.size(), file.offset())) {
    return false;
  }
  std::string& line = doc.Start();
  AppendRecordHead(head, pointer, &line);
  line += FormOf(head.dataType, "") == ValueForm::kHex ? ",\"value\":\""
                                                       : ",\"value-raw\":\"";
  std::string piece;
  bool whole = true;
  for (std::uint32_t left = declared_length; left > 0 && whole;) {
    const std::uint32_t n =
        static_cast<std::uint32_t>(std::min<std::size_t>(left, kValuePiece));
    whole = file.ReadBlock(n, &piece);
    AppendHex(piece, &line);
    doc.Flush();
    left -= n;
  }
  line += "\"}";
  doc.Finish();
  return whole;
}

}  // namespace

bool DumpPortFile(PortFileReader& file, bool show_secure,
                  const std::function<void(const std::string&)>& line) {
  std::uint64_t keys = 0, records = 0;
  std::string damage;
  const PortRead read = ForEachPortItem(
      file,
      [&](const PortItem& item) {
        const std::string where = std::to_string(item.offset) + " ";
        if (item.code == kRecordCode) {
          ++records;
          // A value larger than any store keeps is not read into memory.
          const std::string shown =
              item.value_held ? RenderItem(item.record, show_secure)
                              : RenderItemFields(item.record) + " (" +
                                    std::to_string(item.data_length) +
                                    " bytes: more than a store keeps)";
          line(where + "record " + shown +
               " tag=" + std::to_string(item.record.dataTag));
        } else {
          const bool key = item.code == kKeyPathCode;
          keys += key;
          line(where + (key ? "key " : "name ") + Escaped(item.text));
        }
        return true;
      },
      &damage);
  if (read == PortRead::kDamaged) {
    line(damage);
    return false;
  }
  line(Counted(keys, "key") + ", " + Counted(records, "record") + ", " +
       Counted(file.offset(), "byte"));
  return true;
}

}  // namespace mb

namespace mb {

bool DumpPortFileJson(PortFileReader& file, bool show_secure,
                      const std::function<void(std::string_view)>& write,
                      std::string* damage) {
  JsonLines doc(write);
  doc.Begin(ItemsHead());
  Item record;
  std::u16string text;
  std::string problem;
  std::uint64_t at = 0;
  // Marks the key path items the file names no key for, which pack would
  // otherwise name.
  KeyNames names;
  // Read here rather than through ReadPortItem: this keeps what a reader
  // of items passes over (the data pointer field, bytes after the last
  // item, a value larger than any store keeps), so that the document
  // carries every byte of the file.
  while (problem.empty()) {
    at = file.offset();
    unsigned char code_bytes[kCodeSize];
    const std::size_t got = file.Read(code_bytes, sizeof code_bytes);
    if (got < sizeof code_bytes) {
      if (got > 0) {
        std::string& line = doc.Start();
        line += "{\"trailing\":\"";
        AppendHex(std::string_view(reinterpret_cast<char*>(code_bytes), got),
                  &line);
        line += "\"}";
        doc.Finish();
      }
      break;
    }
    const std::uint32_t code = GetLe32(code_bytes);
    if (code == kKeyPathCode || code == kSubkeyNameCode) {
      if (!ReadPortString(file, &text)) {
        problem = code == kKeyPathCode ? "key path cut short"
                                       : "subkey name cut short";
      } else if (code == kKeyPathCode) {
        std::u16string_view parent, name;
        doc.Key(text, names.KeyPath(text, &parent, &name) !=
                          KeyNames::Need::kNothing);
      } else {
        names.Name(text);
        doc.Name(text);
      }
      continue;
    }
    if (code != kRecordCode) {
      problem = "invalid code " + std::to_string(code);
      continue;
    }
    unsigned char header[kRecordHeaderSize];
    if (file.Read(header, sizeof header) < sizeof header) {
      problem = "record header cut short";
      continue;
    }
    METADATA_RECORD fields;
    DecodeRecordHeader(header, &fields);
    record.identifier = fields.identifier;
    record.attributes = fields.attributes;
    record.userType = fields.userType;
    record.dataType = fields.dataType;
    record.dataTag = fields.dataTag;
    const std::uint32_t pointer = GetLe32(header + kDataPointerOffset);
    const bool hidden = (fields.attributes & METADATA_SECURE) && !show_secure;
    bool read = true;
    if (fields.dataLen <= METADATA_MAX_DATA_LEN) {
      read = file.ReadBlock(fields.dataLen, &record.value);
      if (read) doc.Record(record, pointer, show_secure);
    } else if (hidden) {
      record.value.clear();
      read = file.Skip(fields.dataLen);
      if (read) doc.Record(record, pointer, show_secure);
    } else {
      read = StreamLargeValue(file, record, pointer, fields.dataLen, doc);
    }
    if (!read) {
      problem = "record data (" + std::to_string(fields.dataLen) +
                " bytes) runs past the end of the file";
    }
  }
  if (problem.empty()) {
    doc.End(kItemsTail);
    return true;
  }
  *damage = "error at byte " + std::to_string(at) + ": " + problem;
  std::string& line = doc.Start();
  line += "{\"error\":";
  AppendJsonUtf8(*damage, &line);
  line += "}";
  doc.Finish();
  doc.End(kItemsTail);
  return false;
}

}  // namespace mb
