/*
 * Checks the JSON written for single records and names, the type name and hex parsers, and whole
 * dumps. The record tests build a value's stored bytes with Units, wrap them in an item with
 * Record, and compare the line whole or, through ValueOf, from its value on. The dump tests write
 * port bytes to a temporary file, open a PortFileReader on it and collect the pieces
 * DumpPortFileJson passes on, so commas and line breaks are compared too.
 */
#include "tools/json_form.h"

#include <gtest/gtest.h>

#include <string>

#include "metabase/admin_base.h"
#include "tests/port_bytes.h"
#include "tests/temp_dir.h"
#include "tools/dump.h"

namespace mb {
namespace {

using port_bytes::KeyPath;
using port_bytes::RecordFields;
using port_bytes::RecordItem;
using port_bytes::SubkeyName;
using port_bytes::U32;

// Gives the UTF-16LE bytes of text, low byte first: U+20AC becomes ac 20. The closing 0 unit is
// two more bytes; terminated = false leaves them out, to make a value the string form cannot
// carry.
std::string Units(const std::u16string& text, bool terminated = true) {
  std::string out;
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return terminated ? out + std::string(2, '\0') : out;
}

std::string Record(std::uint32_t type, const std::string& value,
                   std::uint32_t attributes = 0, bool show_secure = false) {
  // Identifier 9, user type 1 and tag 0 are fixed and show up in the expected records; the pointer
  // passed below is 0, so no pointer member is written.
  Item item{9, attributes, 1, type, 0, value};
  std::string out;
  AppendRecordItem(item, 0, show_secure, &out);
  return out;
}

std::string ValueOf(std::uint32_t type, const std::string& value) {
  const std::string item = Record(type, value);
  // The search text has no closing quote, so it finds "value-raw" as well as "value". An item with
  // a hidden value has neither, and substr would throw; the attributes are 0 here, so the value is
  // shown.
  return item.substr(item.find(",\"value"));
}

TEST(JsonFormTest, EachTypeInItsForm) {
  EXPECT_EQ(Record(DWORD_METADATA, U32(7)),
            "{\"id\":9,\"type\":\"dword\",\"attributes\":0,\"user-type\":1,"
            "\"tag\":0,\"value\":7}");
  EXPECT_EQ(ValueOf(DWORD_METADATA, U32(4294967295u)),
            ",\"value\":4294967295}");
  EXPECT_EQ(ValueOf(STRING_METADATA, Units(u"a\"\\/\n\x01\u00e9\u20ac")),
            ",\"value\":\"a\\\"\\\\/\\n\\u0001\u00e9\u20ac\"}");
  EXPECT_EQ(ValueOf(EXPANDSZ_METADATA, Units(u"%\U0001F600%")),
            ",\"value\":\"%\U0001F600%\"}");
  EXPECT_EQ(ValueOf(STRING_METADATA, Units(u"")), ",\"value\":\"\"}");
  // The 0 units end "a", the empty text and the list, in that order, so the array has two texts.
  // One 0 unit alone, below, is the empty list, while no bytes at all is a value written raw.
  EXPECT_EQ(ValueOf(MULTISZ_METADATA, Units(u"a") + Units(u"") + Units(u"")),
            ",\"value\":[\"a\",\"\"]}");
  EXPECT_EQ(ValueOf(MULTISZ_METADATA, Units(u"")), ",\"value\":[]}");
  EXPECT_EQ(ValueOf(BINARY_METADATA, std::string("\x00\xab\xff", 3)),
            ",\"value\":\"00abff\"}");
  EXPECT_EQ(ValueOf(BINARY_METADATA, ""), ",\"value\":\"\"}");
  EXPECT_EQ(ValueOf(0, "\x01"), ",\"value\":\"01\"}");
  EXPECT_EQ(Record(77, ""),
            "{\"id\":9,\"type\":\"type-77\",\"attributes\":0,\"user-type\":1,"
            "\"tag\":0,\"value\":\"\"}");
}

TEST(JsonFormTest, WhatTheFormCannotCarryIsRaw) {
  const std::u16string lone(1, char16_t{0xDBFF});
  struct Case {
    std::uint32_t type;
    std::string value;
    std::string json;
  };
  // Each value breaks a rule of its form. "a" with its 0 unit and one more byte is 5 bytes, an odd
  // length; a MULTISZ of 61 00 00 00 ends its text but not its list.
  const Case cases[] = {
      {DWORD_METADATA, "abc", ",\"value-raw\":\"616263\"}"},
      {DWORD_METADATA, "", ",\"value-raw\":\"\"}"},
      {DWORD_METADATA, "abcde", ",\"value-raw\":\"6162636465\"}"},
      {STRING_METADATA, Units(u"ab", false), ",\"value-raw\":\"61006200\"}"},
      {STRING_METADATA, "a", ",\"value-raw\":\"61\"}"},
      {STRING_METADATA, Units(u"a") + "b", ",\"value-raw\":\"6100000062\"}"},
      {STRING_METADATA, Units(u"a") + Units(u""),
       ",\"value-raw\":\"610000000000\"}"},
      {STRING_METADATA, "", ",\"value-raw\":\"\"}"},
      {EXPANDSZ_METADATA, Units(lone), ",\"value-raw\":\"ffdb0000\"}"},
      {MULTISZ_METADATA, Units(u"a"), ",\"value-raw\":\"61000000\"}"},
      {MULTISZ_METADATA, Units(lone) + Units(u""),
       ",\"value-raw\":\"ffdb00000000\"}"},
      {MULTISZ_METADATA, "", ",\"value-raw\":\"\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FormOf(c.type, c.value), ValueForm::kRaw);
    EXPECT_EQ(ValueOf(c.type, c.value), c.json);
  }
}

TEST(JsonFormTest, SecureValuesAreHiddenUnlessShown) {
  EXPECT_EQ(Record(STRING_METADATA, Units(u"pw"), METADATA_SECURE),
            "{\"id\":9,\"type\":\"string\",\"attributes\":4,\"user-type\":1,"
            "\"tag\":0,\"hidden\":true}");
  EXPECT_EQ(Record(STRING_METADATA, Units(u"pw"), METADATA_SECURE, true),
            "{\"id\":9,\"type\":\"string\",\"attributes\":4,\"user-type\":1,"
            "\"tag\":0,\"value\":\"pw\"}");
}

TEST(JsonFormTest, NamesWithALoneSurrogateAreRaw) {
  std::string out;
  AppendNameMember("key", u"/\u00e9", &out);
  EXPECT_EQ(out, "\"key\":\"/\u00e9\"");
  out.clear();
  // Units 0061 and dc00 give the bytes 61 00 00 dc. No 0 unit follows, unlike in a raw value,
  // which keeps the one it holds.
  AppendNameMember("name", std::u16string(u"a") + char16_t{0xDC00}, &out);
  EXPECT_EQ(out, "\"name-raw\":\"610000dc\"");
}

TEST(JsonFormTest, TypeNames) {
  std::uint32_t type = 0;
  for (auto [name, expected] : {std::pair{"dword", DWORD_METADATA},
                                {"string", STRING_METADATA},
                                {"binary", BINARY_METADATA},
                                {"expandsz", EXPANDSZ_METADATA},
                                {"multisz", MULTISZ_METADATA},
                                {"type-0", 0u},
                                {"type-4294967295", 4294967295u}}) {
    EXPECT_TRUE(ParseTypeName(name, &type)) << name;
    EXPECT_EQ(type, expected) << name;
  }
  // Near misses: wrong case, no number, a leading 0, a sign, 2^32, which is one past the largest
  // 32-bit type, and a letter after the digits.
  for (const char* name : {"", "DWORD", "type-", "type-01", "type--1",
                           "type-+1", "type-4294967296", "type-1x"}) {
    EXPECT_FALSE(ParseTypeName(name, &type)) << name;
  }
}

TEST(JsonFormTest, Hex) {
  std::string out = "x";
  EXPECT_TRUE(AppendFromHex("00aBfF", &out));
  EXPECT_EQ(out, std::string("x\x00\xab\xff", 4));
  // An odd count, a letter that is no digit and a blank are refused, and out keeps the 4 bytes it
  // had.
  for (const char* bad : {"0", "0g", " 0"}) {
    EXPECT_FALSE(AppendFromHex(bad, &out)) << bad;
    EXPECT_EQ(out.size(), 4u);
  }
}

// The 76-byte example as mbctl dump --json writes it.
TEST(JsonFormTest, DumpOfTheSeventySixByteExample) {
  RecordFields f;
  f.identifier = 7;
  f.attributes = 1;
  f.userType = 2;
  // A key path takes a 4-byte code, 2 bytes a unit and a 0 unit, so /A/B is 14 bytes; with the
  // record's 36, the name's 8 and the last path's 18 that makes 76.
  const std::string bytes = KeyPath(u"/A/B") +
                            RecordItem(f, "\x01\x02\x03\x04") +
                            SubkeyName(u"1") + KeyPath(u"/A/B/1");
  ASSERT_EQ(bytes.size(), 76u);
  TempDir dir;
  WriteFileOrDie(dir.File("f"), bytes);
  PortFileReader reader;
  ASSERT_TRUE(reader.Open(dir.File("f")));
  std::string out, damage;
  EXPECT_TRUE(DumpPortFileJson(
      reader, false, [&](std::string_view text) { out += text; }, &damage));
  EXPECT_EQ(out,
            "{\"format\":\"mbport-port-file\",\"version\":1,\"items\":[\n"
            "{\"key\":\"/A/B\"}\n"
            ",{\"id\":7,\"type\":\"binary\",\"attributes\":1,\"user-type\":2,"
            "\"tag\":0,\"value\":\"01020304\"}\n"
            ",{\"name\":\"1\"}\n"
            ",{\"key\":\"/A/B/1\"}\n"
            "]}\n");
}

TEST(JsonFormTest, DumpKeepsTheDataPointerAndTrailingBytes) {
  RecordFields f;
  f.identifier = 1;
  f.pointer = 5;
  const std::string bytes = KeyPath(u"/A") + RecordItem(f, "") + "\x01\x02";
  TempDir dir;
  WriteFileOrDie(dir.File("f"), bytes);
  PortFileReader reader;
  ASSERT_TRUE(reader.Open(dir.File("f")));
  std::string out, damage;
  EXPECT_TRUE(DumpPortFileJson(
      reader, false, [&](std::string_view text) { out += text; }, &damage));
  EXPECT_EQ(out,
            "{\"format\":\"mbport-port-file\",\"version\":1,\"items\":[\n"
            "{\"key\":\"/A\"}\n"
            ",{\"id\":1,\"type\":\"binary\",\"attributes\":0,\"user-type\":0,"
            "\"tag\":0,\"pointer\":5,\"value\":\"\"}\n"
            ",{\"trailing\":\"0102\"}\n"
            "]}\n");
}

TEST(JsonFormTest, DumpDamageIsTheLastItem) {
  struct Case {
    std::string bytes;
    std::string damage;
  };
  const std::string key = KeyPath(u"/A/B");
  // The offset is where the damaged item starts: 0 when the first path itself is cut, else 14, the
  // length of the /A/B item. Cutting the record to 33 bytes leaves its header whole and its 4 data
  // bytes incomplete.
  const Case cases[] = {
      {key.substr(0, 8), "error at byte 0: key path cut short"},
      {key + U32(1) + "abc", "error at byte 14: record header cut short"},
      {key + RecordItem({}, "abcd").substr(0, 33),
       "error at byte 14: record data (4 bytes) runs past the end of the "
       "file"},
      {key + U32(2), "error at byte 14: subkey name cut short"},
      {key + U32(9), "error at byte 14: invalid code 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    TempDir dir;
    WriteFileOrDie(dir.File("f"), c.bytes);
    PortFileReader reader;
    ASSERT_TRUE(reader.Open(dir.File("f")));
    std::string out, damage;
    EXPECT_FALSE(DumpPortFileJson(
        reader, false, [&](std::string_view text) { out += text; }, &damage));
    EXPECT_EQ(damage, c.damage);
    // The error item takes a comma when an item came before it and none when it is the first, as
    // with the path cut at byte 8. Either way the document is closed.
    EXPECT_TRUE(out.ends_with(",{\"error\":\"" + c.damage + "\"}\n]}\n") ||
                out.ends_with("[\n{\"error\":\"" + c.damage + "\"}\n]}\n"))
        << out;
  }
}

}  // namespace
}  // namespace mb
