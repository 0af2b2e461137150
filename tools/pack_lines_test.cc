#include "tools/pack_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "metabase/admin_base.h"
#include "port/file_reader.h"
#include "tests/port_bytes.h"
#include "tests/temp_dir.h"
#include "tools/dump.h"
#include "tools/json_form.h"

namespace mb {
namespace {

using port_bytes::KeyPath;
using port_bytes::RecordFields;
using port_bytes::RecordItem;
using port_bytes::SubkeyName;
using port_bytes::U32;

const std::string kHead = ItemsHead() + "\n";

std::string DumpJson(const std::string& bytes) {
  TempDir dir;
  WriteFileOrDie(dir.File("f"), bytes);
  PortFileReader reader;
  EXPECT_TRUE(reader.Open(dir.File("f")));
  std::string out, damage;
  EXPECT_TRUE(DumpPortFileJson(
      reader, true, [&](std::string_view text) { out += text; }, &damage));
  return out;
}

// Reads json in pieces of at most piece bytes, from *at on.
JsonRead From(const std::string& json, std::size_t* at,
              std::size_t piece = SIZE_MAX) {
  return [&json, at, piece](char* buffer, std::size_t size) {
    const std::size_t n = std::min({size, piece, json.size() - *at});
    std::memcpy(buffer, json.data() + *at, n);
    *at += n;
    return n;
  };
}

PortWrite Into(std::string* out) {
  return [out](std::string_view bytes) {
    out->append(bytes);
    return std::string();
  };
}

// PackLines over json, read in pieces of piece bytes; the bytes written go
// to *out.
LinesRead Quick(const std::string& json, std::string* out,
                std::size_t piece = 4096) {
  std::size_t at = 0;
  std::string error;
  const LinesRead r = PackLines(From(json, &at, piece), Into(out), &error);
  EXPECT_EQ(error, "");
  return r;
}

// PackItems over json: the full reading alone.
std::string Full(const std::string& json, std::string* out) {
  std::size_t at = 0;
  return PackItems(From(json, &at), Into(out));
}

// mbctl pack of json from a file, into a target that held "old": returns
// the error, the target's bytes in *out.
std::string PackFile(const std::string& json, std::string* out) {
  TempDir dir;
  WriteFileOrDie(dir.File("in.json"), json);
  WriteFileOrDie(dir.File("out.dat"), "old");
  PortFileReader reader;
  EXPECT_TRUE(reader.Open(dir.File("in.json")));
  const std::string error = PackPortFile(reader, dir.File("out.dat"));
  *out = ReadFileOrDie(dir.File("out.dat"));
  // Nothing is left beside the target, whatever happened.
  EXPECT_EQ(ListDir(dir.path()), "in.json out.dat");
  return error;
}

std::string Units(const std::u16string& text) {
  std::string out;
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out + std::string(2, '\0');
}

RecordFields Fields(std::uint32_t id, std::uint32_t type) {
  RecordFields f;
  f.identifier = id;
  f.dataType = type;
  return f;
}

// Port files of every form the dump writes, and the largest value a store
// keeps.
std::vector<std::string> Files() {
  RecordFields full = Fields(7, BINARY_METADATA);
  full.attributes = 5;
  full.userType = 9;
  full.dataTag = 77;
  full.pointer = 0x12345678;
  std::string largest(METADATA_MAX_DATA_LEN, '\0');
  for (std::size_t i = 0; i < largest.size(); ++i) {
    largest[i] = static_cast<char>(i * 7);
  }
  return {
      "",
      KeyPath(u"/T") + RecordItem(Fields(1, DWORD_METADATA), U32(42)) +
          RecordItem(Fields(2, STRING_METADATA),
                     Units(u"h\u00e9 \"q\"\\\n\t\u0001/")) +
          RecordItem(Fields(3, EXPANDSZ_METADATA), Units(u"%T%")) +
          RecordItem(Fields(4, MULTISZ_METADATA),
                     Units(u"a") + Units(u"\U0001F600") + Units(u"")) +
          RecordItem(Fields(5, MULTISZ_METADATA), Units(u"")) +
          RecordItem(full, "xy") + RecordItem(Fields(9, 0xFFFFFFFF), "") +
          SubkeyName(u"\u00e9t\u00e9") + KeyPath(u"/T/\u00e9t\u00e9"),
      // Raw forms.
      KeyPath(u"/" + std::u16string(1, char16_t{0xD800})) +
          SubkeyName(std::u16string(1, char16_t{0xDC00})) +
          RecordItem(Fields(1, DWORD_METADATA), "abc") +
          RecordItem(Fields(2, STRING_METADATA), "odd") + "\x01\x02",
      KeyPath(u"/Big") + RecordItem(Fields(1, BINARY_METADATA), largest),
  };
}

TEST(PackLinesTest, TakesWhatDumpWrites) {
  for (const std::string& bytes : Files()) {
    SCOPED_TRACE(bytes.size());
    const std::string json = DumpJson(bytes);
    for (std::size_t piece : {1, 4096, 1 << 20}) {
      if (piece == 1 && json.size() > 4096) continue;
      std::string packed;
      EXPECT_EQ(Quick(json, &packed, piece), LinesRead::kPacked);
      EXPECT_EQ(packed, bytes);
    }
  }
}

// Other framings of the same items: those the quick reading takes give its
// bytes, and the rest, left to the full reading, give the same.
// A '-' in a string is no sign: a line with one and a 0 is still taken.
TEST(PackLinesTest, TakesADashInAStringBesideAZero) {
  const std::string json =
      kHead +
      "{\"key\":\"/T-0\"}\n"
      ",{\"id\":0,\"type\":\"type-0\",\"attributes\":0,\"user-type\":0,"
      "\"tag\":0,\"value\":\"\"}\n"
      "]}\n";
  std::string quick, full;
  EXPECT_EQ(Quick(json, &quick), LinesRead::kPacked);
  EXPECT_EQ(Full(json, &full), "");
  EXPECT_EQ(quick, full);
}

TEST(PackLinesTest, ReframedDocumentsPackToTheSameBytes) {
  for (const std::string& bytes : Files()) {
    SCOPED_TRACE(bytes.size());
    const std::string json = DumpJson(bytes);
    const auto parsed = nlohmann::ordered_json::parse(json);
    // Commas at the ends of lines instead of their starts.
    std::string trailing = kHead;
    std::string_view rest(json);
    rest.remove_prefix(kHead.size());
    for (std::size_t end; (end = rest.find('\n')) != rest.size() - 1;) {
      std::string_view line = rest.substr(0, end);
      if (line.starts_with(',')) {
        trailing.insert(trailing.size() - 1, ",");
        line.remove_prefix(1);
      }
      trailing.append(line).push_back('\n');
      rest.remove_prefix(end + 1);
    }
    trailing += rest;
    std::string quick;
    EXPECT_EQ(Quick(trailing, &quick), LinesRead::kPacked) << trailing;
    EXPECT_EQ(quick, bytes);

    const std::string others[] = {parsed.dump(), parsed.dump(2),
                                  parsed.dump(-1, ' ', true), json + "\n"};
    for (const std::string& other : others) {
      std::string ignored, packed;
      EXPECT_EQ(Quick(other, &ignored), LinesRead::kGivenUp)
          << other.substr(0, 200);
      EXPECT_EQ(PackFile(other, &packed), "");
      EXPECT_EQ(packed, bytes);
    }
  }
}

// Documents the quick reading gives up, mistakes in the middle of a long
// file among them: mbctl pack names each as the full reading alone does,
// and leaves the target as it was.
TEST(PackLinesTest, WhatItGivesUpIsPackedOrRefusedAsBefore) {
  // Enough items ahead of each mistake that the quick reading has written
  // some of the port file when it meets it.
  std::string items = "{\"key\":\"/A\"}\n";
  for (int i = 0; i < 2000; ++i) {
    items += ",{\"id\":" + std::to_string(i) +
             ",\"type\":\"binary\",\"attributes\":0,\"user-type\":0,"
             "\"tag\":0,\"value\":\"00112233445566778899\"}\n";
  }
  const std::string doc = kHead + items;
  struct Case {
    std::string json;
    std::string error;  // the full reading's; empty: none
  };
  const Case cases[] = {
      // Mistakes on an item's line, with the place today's pack names.
      {doc + ",{\"id\":1,\"type\":\"dword\",\"value\":\"5\"}\n]}\n",
       "line 2003, column 25, /items/2001/value: a dword value must be a "
       "number from 0 to 4294967295"},
      {doc + ",{\"id\":6,\"type\":\"string\",\"attributes\":4,\"user-type\":0,"
             "\"tag\":0,\"hidden\":true}\n]}\n",
       "line 2003, column 63, /items/2001/hidden: the value of secure item #6 "
       "is hidden: dump the port file with --show-secure to pack it"},
      {doc + ",{\"error\":\"error at byte 10: invalid code 9\"}\n]}\n",
       "line 2003, column 2, /items/2001: the port file this was dumped from "
       "is damaged (error at byte 10: invalid code 9)"},
      {doc + ",{\"key\":\"/B\",}\n]}\n", ""},
      {doc + ",{\"key\":\"/B\"} x\n]}\n", ""},
      {doc + ",{\"key\":\"/B\"}}\n]}\n", ""},
      {doc + ",{\"key\":\"/B\",\"key\":\"/C\"}\n]}\n", ""},
      {doc + ",{\"key\":\"/B\",\"name\":\"C\"}\n]}\n", ""},
      {doc + ",{\"colour\":\"red\"}\n]}\n", ""},
      {doc + ",{\"key\":null}\n]}\n", ""},
      {doc + ",{\"key\":true}\n]}\n", ""},
      {doc + ",{\"key\":\"a\\u0000b\"}\n]}\n", ""},
      {doc + ",{\"key\":\"\\udc00\"}\n]}\n", ""},
      {doc + ",{\"key\":\"\\ud800\"}\n]}\n", ""},
      {doc + ",{\"key\":\"\\ud800\\u0041\"}\n]}\n", ""},
      {doc + ",{\"key\":\"\\u12g4\"}\n]}\n", ""},
      {doc + ",{\"key\":\"a\tb\"}\n]}\n", ""},
      {doc + ",{\"key\":\"a\x01"
             "b\"}\n]}\n",
       ""},
      {doc + std::string(",{\"key\":\"a\0b\"}\n]}\n", 18), ""},
      {doc + ",{\"key\":\"\xff\"}\n]}\n", ""},
      {doc + ",{\"key\":\"\xed\xb0\x80\"}\n]}\n", ""},
      {doc + ",{\"id\":1.5,\"type\":\"dword\",\"value\":2}\n]}\n", ""},
      {doc + ",{\"id\":-1,\"type\":\"dword\",\"value\":2}\n]}\n", ""},
      // -0 has a sign, as every negative number has: refused by both
      // readings alike, wherever it stands.
      {doc + ",{\"id\":-0,\"type\":\"dword\",\"value\":2}\n]}\n",
       "line 2003, column 3, /items/2001/id: must be a number from 0 to "
       "4294967295"},
      {doc + ",{\"id\":7,\"type\":\"dword\",\"value\":-0}\n]}\n",
       "line 2003, column 25, /items/2001/value: a dword value must be a "
       "number from 0 to 4294967295"},
      {doc + ",{\"id\":1e2,\"type\":\"dword\",\"value\":2}\n]}\n", ""},
      {doc + ",{\"id\":01,\"type\":\"dword\",\"value\":2}\n]}\n", ""},
      {doc + ",{\"id\":18446744073709551616,\"type\":\"dword\",\"value\":2}\n"
             "]}\n",
       ""},
      {doc + ",{\"id\":4294967296,\"type\":\"dword\",\"value\":2}\n]}\n", ""},
      {doc + ",{\"id\":1,\"type\":\"binary\",\"value\":{\"a\":1}}\n]}\n", ""},
      {doc + ",{\"id\":1,\"type\":\"binary\",\"value\":\"0g\"}\n]}\n", ""},
      {doc + ",{\"id\":1,\"type\":\"multisz\",\"value\":[\"a\",2]}\n]}\n", ""},
      {doc + ",{\"id\":1,\"type\":\"multisz\",\"value\":[\"a\",[\"b\"]]}\n]}\n",
       ""},
      {doc + ",{\"value\":1,\"type\":\"dword\"}\n]}\n", ""},
      {doc + ",{\"trailing\":\"00\"}\n,{\"key\":\"/B\"}\n]}\n", ""},
      {doc + ",[1]\n]}\n", ""},
      {doc + ",1\n]}\n", ""},
      // Framings the quick reading does not take.
      {doc + "{\"key\":\"/B\"}\n]}\n", ""},
      {doc + ",,{\"key\":\"/B\"}\n]}\n", ""},
      {doc + ",{\"key\":\"/B\"},\n]}\n", ""},
      {doc + ",{\"key\":\"/B\",\n\"x\":1}\n]}\n", ""},
      {doc + "]}\nx", ""},
      {doc + "]", ""},
      {doc, ""},
      {kHead + ",{\"key\":\"/B\"}\n]}\n", ""},
      {R"({"format":"mbport-port-file","version":2,"items":[)"
       "\n]}\n",
       "line 1, column 30, /version: must be 1"},
      // Valid, and given up only at the very end.
      {doc + "]}\n\n", ""},
      {doc + "]}\n ", ""},
      {doc + ",{\"key\":\"/B\"}\n]}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(doc.size() < c.json.size() ? doc.size() : 0));
    std::string quick;
    const LinesRead r = Quick(c.json, &quick);
    if (c.json.starts_with(doc) && c.json.size() > doc.size() + 3) {
      // The quick reading gave up after writing.
      EXPECT_NE(quick, "");
    }
    std::string full, packed;
    const std::string error = Full(c.json, &full);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(PackFile(c.json, &packed), error);
    if (error.empty()) {
      EXPECT_EQ(packed, full);
      // Valid documents the quick reading can still take.
      if (r == LinesRead::kPacked) {
        EXPECT_EQ(quick, full);
      }
    } else {
      EXPECT_EQ(r, LinesRead::kGivenUp);
      EXPECT_EQ(packed, "old");
    }
  }
}

TEST(PackLinesTest, LinesTooLongAreLeftToTheFullReading) {
  const std::string bytes =
      KeyPath(u"/A") +
      RecordItem(Fields(1, BINARY_METADATA), std::string(kLongestLine, 'x'));
  const std::string json = DumpJson(bytes);
  std::string quick, packed;
  EXPECT_EQ(Quick(json, &quick), LinesRead::kGivenUp);
  EXPECT_EQ(PackFile(json, &packed), "");
  EXPECT_EQ(packed, bytes);
}

TEST(PackLinesTest, AFailedWriteEndsThePack) {
  const std::string json = DumpJson(KeyPath(u"/A"));
  std::size_t at = 0;
  std::string error;
  EXPECT_EQ(
      PackLines(
          From(json, &at),
          [](std::string_view) { return std::string("disk full"); }, &error),
      LinesRead::kWriteFailed);
  EXPECT_EQ(error, "disk full");
}

}  // namespace
}  // namespace mb
