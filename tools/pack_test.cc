/*
 * Tests that the JSON dump of a port file packs back into the bytes it came from, and that a
 * document which cannot be packed gives one exact line of error. ExpectRoundTrip takes bytes made
 * by Units, Fields and the port_bytes builders through DumpJson, which writes and dumps a
 * temporary file, then through Pack, and compares the result with the start. Pack and PackCut
 * supply the text through a read callback and gather the output through a write callback, so a
 * test chooses where reads split, which digits are held aside and when a write fails. Tests of
 * errors mostly start from handwritten JSON instead. The random tests have fixed seeds and build
 * the same input on every run.
 */
#include "tools/pack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "metabase/admin_base.h"
#include "platform/console.h"
#include "platform/utf.h"
#include "port/exporter.h"
#include "store/testing/test_metabase.h"
#include "tests/port_bytes.h"
#include "tests/temp_dir.h"
#include "tools/dump.h"
#include "tools/value_codec.h"

namespace mb {
namespace {

using port_bytes::KeyPath;
using port_bytes::RecordFields;
using port_bytes::RecordItem;
using port_bytes::SubkeyName;
using port_bytes::U32;

// The JSON document mbctl dump --json writes for bytes; *whole is false
// when the dump met damage.
std::string DumpJson(const std::string& bytes, bool show_secure, bool* whole) {
  // Declared before the reader, so the reader is destroyed first and the directory outlives it.
  TempDir dir;
  WriteFileOrDie(dir.File("f"), bytes);
  PortFileReader reader;
  // An EXPECT, since a function that returns a value cannot use ASSERT; a failed open is reported
  // and the dump is still tried.
  EXPECT_TRUE(reader.Open(dir.File("f")));
  std::string out, damage;
  *whole = DumpPortFileJson(
      reader, show_secure, [&](std::string_view text) { out += text; },
      &damage);
  return out;
}

// Packs a document given whole, read in pieces of piece bytes, the hex
// digits of a text beyond uncut held aside as the parser reads it; a write
// fails once it has been given fail_after bytes.
std::string PackCut(const std::string& json, std::string* out,
                    std::size_t piece, std::size_t uncut,
                    std::size_t fail_after = SIZE_MAX) {
  // Shared by every call of the read callback through its reference capture: it counts the bytes
  // of json already handed over.
  std::size_t at = 0;
  return PackItems(
      [&](char* buffer, std::size_t size) {
        // The smallest of the room in the buffer, the piece and what is left. At the end of json
        // the last of these is 0, and a read of 0 bytes is how the end of the input is told, so
        // piece must be at least 1. A document of 10 bytes in pieces of 7 is read as 7, 3 and 0.
        const std::size_t n = std::min({size, piece, json.size() - at});
        std::memcpy(buffer, json.data() + at, n);
        at += n;
        return n;
      },
      [&](std::string_view bytes) {
        // The total is tested before anything is appended, so a refused write leaves *out as it
        // was, and exactly fail_after bytes still fit. With a limit of 100, a write of 60 bytes
        // passes and a next one of 41 is refused, as 101 is over. The default of SIZE_MAX sets no
        // limit in practice.
        if (out->size() + bytes.size() > fail_after) {
          return std::string("disk full");
        }
        out->append(bytes);
        return std::string();
      },
      uncut);
}

// The same, every text held whole; returns the error, the bytes in *out.
std::string Pack(const std::string& json, std::string* out,
                 std::size_t piece = 7) {
  // Seven bytes a read, unless the caller says otherwise, puts the ends of reads inside names,
  // numbers and escapes. An uncut of 0 turns the holding aside off, which makes this the reference
  // that PackCut with other values is compared with.
  return PackCut(json, out, piece, 0);
}

// Expects dump --json then pack to give bytes back exactly.
void ExpectRoundTrip(const std::string& bytes) {
  // Starts false, so that the check below passes only if the dump reported a whole file. The dump
  // is asked to show secure values, because a hidden one cannot be packed.
  bool whole = false;
  const std::string json = DumpJson(bytes, true, &whole);
  ASSERT_TRUE(whole) << json;
  std::string packed;
  // An ASSERT here leaves only this helper: a test that calls it in a loop goes on with its next
  // case. The JSON is printed with the failure, as the bytes alone say little.
  ASSERT_EQ(Pack(json, &packed, 4096), "") << json;
  EXPECT_EQ(packed, bytes) << json;
}

// The bytes of UTF-16 text, low byte first, with a 0 unit after it unless terminated is false.
// U+00E9 becomes E9 00 00 00, and empty text becomes just the two 0 bytes of the terminator.
std::string Units(const std::u16string& text, bool terminated = true) {
  std::string out;
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  // The length is given because a plain "\0\0" literal would be taken as an empty string.
  return terminated ? out + std::string(2, '\0') : out;
}

// A record's fields with just the identifier and type set; the rest keep the defaults of
// RecordFields, and a test changes those it needs.
RecordFields Fields(std::uint32_t id, std::uint32_t type) {
  RecordFields f;
  f.identifier = id;
  f.dataType = type;
  return f;
}

TEST(PackTest, EveryFormRoundTrips) {
  const std::u16string lone_high(1, char16_t{0xD800});
  const std::u16string lone_low(1, char16_t{0xDC00});
  RecordFields secure = Fields(6, STRING_METADATA);
  secure.attributes = METADATA_SECURE;
  // Nonzero values in the pointer, user type and tag: a pack that dropped one of them would go
  // unnoticed if it were 0.
  RecordFields pointed = Fields(7, BINARY_METADATA);
  pointed.pointer = 0x12345678;
  pointed.userType = 9;
  pointed.dataTag = 77;
  // A multisz value is its texts, each with a terminator, and then one more terminator. The list
  // of "a", an empty text and U+1F600 therefore has two 0 units in a row before its end, and
  // reading that stopped at the first such pair would lose the last text. Units(u"") alone is the
  // empty list, while Units(u"a") alone lacks the closing terminator and so is not in the type's
  // form.
  const std::string cases[] = {
      "",
      KeyPath(u"/A/B") + RecordItem(Fields(7, BINARY_METADATA), "\x01\x02") +
          SubkeyName(u"1") + KeyPath(u"/A/B/1"),
      // Every type in its form.
      KeyPath(u"/T") + RecordItem(Fields(1, DWORD_METADATA), U32(42)) +
          RecordItem(Fields(2, STRING_METADATA), Units(u"h\u00e9 \"q\"\n")) +
          RecordItem(Fields(3, BINARY_METADATA), "") +
          RecordItem(Fields(4, EXPANDSZ_METADATA), Units(u"%T%")) +
          RecordItem(
              Fields(5, MULTISZ_METADATA),
              Units(u"a") + Units(u"") + Units(u"\U0001F600") + Units(u"")) +
          RecordItem(Fields(8, MULTISZ_METADATA), Units(u"")) +
          RecordItem(secure, Units(u"pw")) + RecordItem(pointed, "xy") +
          RecordItem(Fields(9, 0), "z") +
          RecordItem(Fields(10, 0xFFFFFFFF), "") +
          SubkeyName(u"\u00e9t\u00e9") + SubkeyName(u"\U0001F600"),
      // What the forms cannot carry, raw.
      KeyPath(u"/" + lone_high) + SubkeyName(lone_low + u"x") +
          RecordItem(Fields(1, DWORD_METADATA), "abc") +
          RecordItem(Fields(2, DWORD_METADATA), "abcde") +
          RecordItem(Fields(3, DWORD_METADATA), "") +
          RecordItem(Fields(4, STRING_METADATA), Units(u"no end", false)) +
          RecordItem(Fields(5, STRING_METADATA), Units(u"odd") + "!") +
          RecordItem(Fields(6, STRING_METADATA), "") +
          RecordItem(Fields(7, STRING_METADATA), Units(u"a") + Units(u"b")) +
          RecordItem(Fields(8, EXPANDSZ_METADATA), Units(lone_high)) +
          RecordItem(Fields(9, MULTISZ_METADATA), Units(u"a")) +
          RecordItem(Fields(10, MULTISZ_METADATA), Units(u"a", false)) +
          RecordItem(Fields(11, MULTISZ_METADATA), "") +
          RecordItem(Fields(12, MULTISZ_METADATA),
                     Units(lone_low) + Units(u"")),
      // A record before any key, a name alone, and bytes after the last
      // item.
      RecordItem(Fields(1, DWORD_METADATA), U32(1)) + "\x01",
      SubkeyName(u"n") + "\x00\x00\x00",
      KeyPath(u"") + KeyPath(u"/"),
  };
  // The trace gives the size of the failing case, which is enough to find it in the list above.
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    ExpectRoundTrip(bytes);
  }
}

TEST(PackTest, ValuesOutgrowingAnyStoreRoundTripInPieces) {
  // Longer than METADATA_MAX_DATA_LEN, so neither dump nor pack may turn down a value for being
  // more than a store could hold.
  std::string value(METADATA_MAX_DATA_LEN + 3, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Steps of 7 go through all 256 byte values before they repeat, as 7 and 256 share no factor:
    // 0, 7, 14 and on to 252, then 3. A piece lost or put in the wrong place then nearly always
    // changes the bytes.
    value[i] = static_cast<char>(i * 7);
  }
  // Neighbouring bytes of value differ by 7, so no two in a row are 0 and it holds no terminator.
  // As a string record it is therefore outside its type's form and tests the raw path at full
  // length, while the binary record tests the plain hex. The name after them shows that reading
  // goes on at the right place.
  ExpectRoundTrip(
      KeyPath(u"/Big") + RecordItem(Fields(1, BINARY_METADATA), value) +
      RecordItem(Fields(2, STRING_METADATA), value) + SubkeyName(u"x"));
}

// Random units, now and then a lone surrogate, never a 0.
std::u16string RandomText(std::mt19937& rng, std::size_t longest) {
  std::u16string out;
  // Counts rounds, not units: the pair for U+1F600 adds two, so a longest of 10 can give up to 20
  // units.
  const std::size_t n = rng() % (longest + 1);
  for (std::size_t i = 0; i < n; ++i) {
    switch (rng() % 8) {
      case 0:
        // Any unit from D800 to DFFF, high or low. By chance two of them, or one beside the pair
        // below, may form a valid character.
        out.push_back(static_cast<char16_t>(0xD800 + rng() % 0x800));
        break;
      case 1:
        out += u"\U0001F600";
        break;
      case 2:
        // The 1 keeps out a 0 unit, which would end the text early: the range is 1 to FFFF,
        // surrogates and control characters included.
        out.push_back(static_cast<char16_t>(1 + rng() % 0xFFFF));
        break;
      default:
        // Printable ASCII, 20 to 7E, with the quote and backslash that JSON has to escape.
        out.push_back(static_cast<char16_t>(0x20 + rng() % 0x5F));
    }
  }
  return out;
}

// Values of the type's form most of the time, and anything else now and
// then.
std::string RandomValue(std::mt19937& rng, std::uint32_t type) {
  // One value in five is 0 to 11 arbitrary bytes whatever the type: a dword that is not 4 bytes
  // long, a string of odd length or without its terminator. These lead to the raw form.
  if (rng() % 5 == 0) {
    std::string bytes(rng() % 12, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
  }
  switch (type) {
    case DWORD_METADATA:
      return U32(static_cast<std::uint32_t>(rng()));
    case STRING_METADATA:
    case EXPANDSZ_METADATA:
      return Units(RandomText(rng, 10));
    case MULTISZ_METADATA: {
      std::string out;
      // Zero to three texts, any of which may be empty. With none, only the closing terminator is
      // left, which is the empty list.
      for (std::uint32_t i = rng() % 4; i > 0; --i) {
        out += Units(RandomText(rng, 5));
      }
      return out + std::string(2, '\0');
    }
  }
  // Reached by binary, by type 0 and by types without a name, for which any bytes will do.
  std::string bytes(rng() % 20, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

TEST(PackTest, RandomFilesRoundTrip) {
  // The standard fixes the numbers mt19937 gives for a seed, and they are taken with % rather than
  // through a distribution, whose results differ between libraries. The file number in the trace
  // thus stands for the same file everywhere. An added or removed call of rng() changes everything
  // drawn after it.
  std::mt19937 rng(19);
  for (int file = 0; file < 300; ++file) {
    std::string bytes;
    // Up to 39 items in any order, so records come before any key and names stand between records.
    // About two in three are records.
    for (int item = static_cast<int>(rng() % 40); item > 0; --item) {
      switch (rng() % 6) {
        case 0:
          bytes += KeyPath(u"/" + RandomText(rng, 12));
          break;
        case 1:
          bytes += SubkeyName(RandomText(rng, 8));
          break;
        default: {
          // Five named types, 0, and any 32-bit number. The 7 that picks from this array below
          // must follow its length.
          const std::uint32_t types[] = {DWORD_METADATA,
                                         STRING_METADATA,
                                         BINARY_METADATA,
                                         EXPANDSZ_METADATA,
                                         MULTISZ_METADATA,
                                         0,
                                         static_cast<std::uint32_t>(rng())};
          RecordFields f;
          f.identifier = static_cast<std::uint32_t>(rng());
          // Mostly 0 to 7, which often sets the secure bit, 4, and one time in three any 32 bits,
          // so bits without a meaning have to survive too.
          f.attributes =
              rng() % 3 == 0 ? static_cast<std::uint32_t>(rng()) : rng() % 8;
          f.userType = rng() % 4;
          f.dataType = types[rng() % 7];
          // The tag and the pointer are 0 nine times in ten, so both the usual and the rare record
          // are met often.
          f.dataTag = rng() % 10 == 0 ? static_cast<std::uint32_t>(rng()) : 0;
          f.pointer = rng() % 10 == 0 ? static_cast<std::uint32_t>(rng()) : 0;
          bytes += RecordItem(f, RandomValue(rng, f.dataType));
        }
      }
    }
    // One file in eight ends with 1 to 3 stray bytes. That is too few for the four-byte code of
    // another item, so they count as trailing bytes and the dump is still whole; a fourth would be
    // read as an invalid code.
    if (rng() % 8 == 0) bytes += std::string(1 + rng() % 3, '\x05');
    SCOPED_TRACE("file " + std::to_string(file));
    ExpectRoundTrip(bytes);
  }
}

TEST(PackTest, RandomTreesExportedRoundTrip) {
  std::mt19937 rng(1919);
  for (int tree = 0; tree < 20; ++tree) {
    // A new store for each tree, holding just /R and what is added below it.
    TestMetabase fake;
    std::vector<std::u16string> keys = {u"/R"};
    fake.AddKeyDirect(u"/R");
    for (int i = 0; i < 60; ++i) {
      // A reference into keys, valid only until the push_back below, which may move the strings.
      // The new path is built before the vector grows, and after that the code uses keys.back()
      // and not parent.
      const std::u16string& parent = keys[rng() % keys.size()];
      if (rng() % 3 == 0) {
        // The "k" and a letter pass the filter below, so a name is not empty even if every random
        // unit after them is dropped.
        std::u16string name = u"k" + std::u16string(1, u'a' + rng() % 26);
        name += RandomText(rng, 4);
        // Names the store keeps: no '/' and no lone surrogate.
        std::u16string kept;
        for (char16_t u : name) {
          // Drops both halves of a pair as well as lone surrogates, so U+1F600 vanishes from a
          // name. In values RandomText is used as it comes.
          if (u != u'/' && (u < 0xD800 || u > 0xDFFF)) kept.push_back(u);
        }
        keys.push_back(parent + u"/" + kept);
        fake.AddKeyDirect(keys.back());
      } else {
        const auto type = static_cast<std::uint32_t>(1 + rng() % 5);
        // From 1 to 5000. Odd identifiers are secure and even ones are not: 7 is secure at each
        // draw, 8 at none, though the type may change between draws.
        const auto id = static_cast<std::uint32_t>(1 + rng() % 5000);
        // The same identifier is secure every time: the store keeps a
        // secure item from being replaced by one that is not.
        Item item{id,
                  id % 2 ? METADATA_SECURE : 0u,
                  static_cast<std::uint32_t>(rng() % 3),
                  type,
                  0,
                  RandomValue(rng, type)};
        fake.SetDataDirect(parent, item);
      }
    }
    TempDir dir;
    CapturingConsole console;
    // An empty result means success. Without an exported file there is nothing to compare, so a
    // failure ends the test.
    ASSERT_EQ(exportToFile(u"/R", U16(dir.File("t.dat")), console), u"");
    SCOPED_TRACE("tree " + std::to_string(tree));
    ExpectRoundTrip(ReadFileOrDie(dir.File("t.dat")));
  }
}

TEST(PackTest, ADamagedFileIsNotPackedBack) {
  // Starts true, so that the dump has to set it to false.
  bool whole = true;
  // The four bytes of 9 stand where the next item's code belongs. The dump still closes its
  // document, with an error item in the place of the damage, so the JSON parses and it is for pack
  // to refuse it.
  const std::string json = DumpJson(KeyPath(u"/A") + U32(9), true, &whole);
  EXPECT_FALSE(whole);
  EXPECT_EQ(json,
            "{\"format\":\"mbport-port-file\",\"version\":1,\"items\":[\n"
            "{\"key\":\"/A\"}\n"
            ",{\"error\":\"error at byte 10: invalid code 9\"}\n"
            "]}\n");
  std::string packed;
  // Column 2, because the dump puts the comma before each later item at the start of its line.
  EXPECT_EQ(Pack(json, &packed),
            "line 3, column 2, /items/1: the port file this was dumped from is "
            "damaged (error at byte 10: invalid code 9)");
}

TEST(PackTest, AHiddenValueIsNotPackedBack) {
  RecordFields secure = Fields(6, STRING_METADATA);
  secure.attributes = METADATA_SECURE;
  // Hiding a value is not damage: the dump must set whole to true although the secret is left out.
  bool whole = false;
  const std::string json = DumpJson(
      KeyPath(u"/A") + RecordItem(secure, Units(u"pw")), false, &whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(json,
            "{\"format\":\"mbport-port-file\",\"version\":1,\"items\":[\n"
            "{\"key\":\"/A\"}\n"
            ",{\"id\":6,\"type\":\"string\",\"attributes\":4,\"user-type\":0,"
            "\"tag\":0,\"hidden\":true}\n"
            "]}\n");
  std::string packed;
  EXPECT_EQ(Pack(json, &packed),
            "line 3, column 63, /items/1/hidden: the value of secure item #6 "
            "is hidden: dump the port file with --show-secure to pack it");
}

TEST(PackTest, EditedValuesTakeTheirTypesForm) {
  // Written as a person might edit it. The second record has its value before its type, so the
  // value must wait until the type is known; four of the records leave out their attributes; the
  // hex mixes upper and lower case; and 4294967295 is the largest dword.
  const std::string json =
      "{\"format\":\"mbport-port-file\",\"version\":1,\"items\":[\n"
      "{\"key\":\"/W\"},\n"
      "  {\"id\": 1, \"type\": \"dword\", \"value\": 4294967295},\n"
      "  {\"value\": \"caf\\u00e9\", \"type\": \"string\", \"id\": 2},\n"
      "  {\"id\": 3, \"type\": \"multisz\", \"value\": []},\n"
      "  {\"id\": 4, \"type\": \"binary\", \"value\": \"0AfF\", "
      "\"attributes\": "
      "5},\n"
      "  {\"id\": 5, \"type\": \"type-99\", \"value-raw\": \"\"}\n"
      "]}";
  std::string packed;
  ASSERT_EQ(Pack(json, &packed), "");
  RecordFields binary = Fields(4, BINARY_METADATA);
  binary.attributes = 5;
  // Attributes left out come back as the defaults in Fields, the empty array as one terminator,
  // and type-99 as the number 99.
  EXPECT_EQ(packed,
            KeyPath(u"/W") +
                RecordItem(Fields(1, DWORD_METADATA), U32(0xFFFFFFFF)) +
                RecordItem(Fields(2, STRING_METADATA), Units(u"caf\u00e9")) +
                RecordItem(Fields(3, MULTISZ_METADATA), std::string(2, '\0')) +
                RecordItem(binary, "\x0a\xff") + RecordItem(Fields(5, 99), ""));
}

// Malformed documents, each with the one line it gives.
TEST(PackTest, MalformedDocumentsNameTheirPlace) {
  // This opening is 50 characters long, which the columns below rest on: an item put right after
  // it starts at column 51 and its first member at column 52. After "id":1 and a comma, seven
  // characters, the next member is at column 59. Changing the opening moves nearly every expected
  // column.
  const std::string h = R"({"format":"mbport-port-file","version":1,"items":[)";
  // The document is a std::string because some cases hold a 0 byte, which a C string would end at;
  // those are built with an explicit length.
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"",
       "line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"{",
       "line 1, column 2: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
      {"[]",
       "line 1, column 1: the document must be an object with \"format\", "
       "\"version\" and \"items\""},
      {h + "]",
       "line 1, column 52: syntax error while parsing object - unexpected end "
       "of input; expected '}'"},
      {h + std::string("]}\0junk", 7),
       "line 1, column 53: a 0 byte, which a JSON document cannot hold"},
      {std::string("{\"format\":\"mb\0", 14),
       "line 1, column 14: a 0 byte, which a JSON document cannot hold"},
      {h + "]}}",
       "line 1, column 53: syntax error while parsing value - unexpected '}'; "
       "expected end of input"},
      {R"({"format":"mbport-port-file","version":2,"items":[]})",
       "line 1, column 30, /version: must be 1"},
      {R"({"format":"other","version":1,"items":[]})",
       "line 1, column 2, /format: must be \"mbport-port-file\""},
      {R"({"format":"mbport-port-file","version":1})",
       "line 1, column 41: the document has no \"items\""},
      {R"({"version":1,"items":[]})",
       "line 1, column 24: the document has no \"format\""},
      {R"({"format":"mbport-port-file","version":1,"items":{}})",
       "line 1, column 42, /items: must be an array of items"},
      {h + R"(],"extra":0})",
       "line 1, column 53, /extra: unknown member (the document has "
       "\"format\", \"version\" and \"items\")"},
      {R"({"format":"mbport-port-file","version":1,"format":"x","items":[]})",
       "line 1, column 42, /format: duplicate member"},
      {h + "1]}", "line 1, column 52, /items/0: an item must be an object"},
      {h + "{}]}",
       "line 1, column 51, /items/0: an item needs \"key\", \"name\" or "
       "\"id\""},
      {h + R"({"key":1}]})",
       "line 1, column 52, /items/0/key: must be a string"},
      {h + R"({"key":"/A","name":"B"}]})",
       "line 1, column 63, /items/0/name: not a member of a key path item"},
      {h + R"({"key":"/A","key-raw":"4100"}]})",
       "line 1, column 63, /items/0/key-raw: an item has only one of \"key\" "
       "and \"key-raw\""},
      {h + R"({"key":"/A","key":"/B"}]})",
       "line 1, column 63, /items/0/key: duplicate member"},
      {h + R"({"key-raw":"410"}]})",
       "line 1, column 52, /items/0/key-raw: must be hex digits, 4 for each "
       "UTF-16 code unit"},
      {h + R"({"key-raw":"0000"}]})",
       "line 1, column 52, /items/0/key-raw: cannot hold a 0 code unit"},
      {h + R"({"key":"a\u0000b"}]})",
       "line 1, column 52, /items/0/key: cannot hold U+0000"},
      {h + R"({"colour":"red"}]})",
       "line 1, column 52, /items/0/colour: unknown member"},
      {h + R"({"a/b~":"red"}]})",
       "line 1, column 52, /items/0/a~1b~0: unknown member"},
      {h + R"({"key":"/A",}]})",
       "line 1, column 63: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {h + R"({"key":"/A"},]})",
       "line 1, column 64: syntax error while parsing value - unexpected "
       "']'; expected '[', '{', or a literal"},
      {h + R"({"key":"/A"}{"key":"/B"}]})",
       "line 1, column 63: syntax error while parsing array - unexpected "
       "'{'; expected ']'"},
      {h + R"({"key":'/A'}]})",
       "line 1, column 58: syntax error while parsing value - invalid "
       "literal; last read: '\"key\":''"},
      {h + R"({"key":"/A)",
       "line 1, column 61: syntax error while parsing value - invalid "
       "string: missing closing quote; last read: '\"/A'"},
      {h + R"({"key":"/A\x"}]})",
       "line 1, column 62: syntax error while parsing value - invalid "
       "string: forbidden character after backslash; last read: '\"/A\\x'"},
      {h + R"({"key":"\ud800"}]})",
       "line 1, column 65: syntax error while parsing value - invalid "
       "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; "
       "last read: '\"\\ud800\"'"},
      {h + "{\"key\":\"/A\tB\"}]}",
       "line 1, column 61: syntax error while parsing value - invalid "
       "string: control character U+0009 (HT) must be escaped to \\u0009 or "
       "\\t; last read: '\"/A<U+0009>'"},
      {h + "{\"key\":\"/A\xff\"}]}",
       "line 1, column 61: syntax error while parsing value - invalid "
       "string: ill-formed UTF-8 byte; last read: '\"/A<FF>'"},
      {h + R"({"key":"/A"} // c)",
       "line 1, column 64: syntax error while parsing array - invalid "
       "literal; last read: '\"/A\"} /'; expected ']'"},
      {h + R"({"type":"dword","value":2}]})",
       "line 1, column 51, /items/0: a record needs \"id\""},
      {h + R"({"id":1,"value":2}]})",
       "line 1, column 51, /items/0: a record needs \"type\""},
      {h + R"({"id":1,"type":"dword"}]})",
       "line 1, column 51, /items/0: a record needs \"value\", \"value-raw\" "
       "or \"hidden\""},
      {h + R"({"id":-1,"type":"dword","value":2}]})",
       "line 1, column 52, /items/0/id: must be a number from 0 to "
       "4294967295"},
      {h + R"({"id":4294967296,"type":"dword","value":2}]})",
       "line 1, column 52, /items/0/id: must be a number from 0 to "
       "4294967295"},
      {h + R"({"id":1.5,"type":"dword","value":2}]})",
       "line 1, column 52, /items/0/id: must be a number from 0 to "
       "4294967295"},
      {h + R"({"id":"1","type":"dword","value":2}]})",
       "line 1, column 52, /items/0/id: must be a number from 0 to "
       "4294967295"},
      {h + R"({"id":1,"type":"word","value":2}]})",
       "line 1, column 59, /items/0/type: must be dword, string, expandsz, "
       "multisz, binary or type-N"},
      {h + R"({"id":1,"type":"type-07","value":"00"}]})",
       "line 1, column 59, /items/0/type: must be dword, string, expandsz, "
       "multisz, binary or type-N"},
      {h + R"({"id":1,"type":"dword","value":"2"}]})",
       "line 1, column 74, /items/0/value: a dword value must be a number "
       "from 0 to 4294967295"},
      {h + R"({"id":1,"type":"dword","value":4294967296}]})",
       "line 1, column 74, /items/0/value: a dword value must be a number "
       "from 0 to 4294967295"},
      {h + R"({"id":1,"type":"string","value":5}]})",
       "line 1, column 75, /items/0/value: a string value must be a string"},
      {h + R"({"id":1,"type":"expandsz","value":[]}]})",
       "line 1, column 77, /items/0/value: an expandsz value must be a "
       "string"},
      {h + R"({"id":1,"type":"string","value":"a\u0000"}]})",
       "line 1, column 75, /items/0/value: cannot hold U+0000; give the bytes "
       "as \"value-raw\""},
      {h + R"({"id":1,"type":"multisz","value":"a"}]})",
       "line 1, column 76, /items/0/value: a multisz value must be an array "
       "of strings"},
      {h + R"({"id":1,"type":"multisz","value":["a",2]}]})",
       "line 1, column 76, /items/0/value/1: must be a string"},
      {h + R"({"id":1,"type":"multisz","value":["a",["b"]]}]})",
       "line 1, column 76, /items/0/value/1: must be a string"},
      {h + R"({"id":1,"type":"binary","value":"abc"}]})",
       "line 1, column 75, /items/0/value: a binary value must be hex "
       "digits, 2 for each byte"},
      {h + R"({"id":1,"type":"binary","value":{"a":1}}]})",
       "line 1, column 75, /items/0/value: a binary value must be hex "
       "digits, 2 for each byte"},
      {h + R"({"id":1,"type":"binary","value-raw":"zz"}]})",
       "line 1, column 75, /items/0/value-raw: must be hex digits, 2 for "
       "each byte"},
      {h + R"({"id":1,"type":"binary","value":"00","value-raw":"00"}]})",
       "line 1, column 88, /items/0/value-raw: an item has only one of "
       "\"value\", \"value-raw\" and \"hidden\""},
      {h + R"({"id":1,"type":"string","hidden":false}]})",
       "line 1, column 75, /items/0/hidden: must be true"},
      {h + R"({"id":1,"type":"dword","value":2,"key":"/A"}]})",
       "line 1, column 84, /items/0/key: not a member of a record"},
      {h + R"({"trailing":"0000000000"}]})",
       "line 1, column 52, /items/0/trailing: must be hex digits of 1 to 3 "
       "bytes"},
      {h + R"({"trailing":"00"},{"key":"/A"}]})",
       "line 1, column 69, /items/1: nothing may follow the trailing bytes"},
      // Lines and columns count characters, on every line.
      {h + "\n{\"key\":\"/\u00e9\u00e9\"}\n,{\"id\":1,\"type\":\"dword\",\n"
           "  \"value\": true}]}",
       "line 4, column 3, /items/1/value: a dword value must be a number from "
       "0 to 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // One byte at a time splits every token and multi-byte character between reads, while 4096
    // covers each of these documents in one piece. The message must not depend on it. The packed
    // bytes are not compared, as some may be written before the mistake is met.
    for (std::size_t piece : {1, 4096}) {
      std::string packed;
      EXPECT_EQ(Pack(c.json, &packed, piece), c.error);
    }
  }
}

// However long a run of blanks between tokens, a message reads as it
// does for a short one, and names the same place; blanks in a text stay.
TEST(PackTest, LongRunsOfBlanksSayWhatTheWholeRunWould) {
  const std::string h = R"({"format":"mbport-port-file","version":1,"items":[)";
  const std::string run = "\n" + std::string(100000, ' ') + "\t\n \r\n" +
                          std::string(50, ' ') + "\t";
  // A message quotes the last 33 characters read: 31 spaces, the tab and the x. With a comma
  // before the x there are 30 spaces, for the same total.
  const std::string last_read =
      "last read: '..." + std::string(31, ' ') + "<U+0009>";
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {h + R"({"key":"/a"})" + run + "x",
       "line 4, column 52: syntax error while parsing array - invalid "
       "literal; " +
           last_read + "x'; expected ']'"},
      {h + R"({"key":"/a"})" + run + ",x",
       "line 4, column 53: syntax error while parsing value - invalid "
       "literal; last read: '..." +
           std::string(30, ' ') + "<U+0009>,x'"},
      {run + "]",
       "line 4, column 52: syntax error while parsing value - unexpected "
       "']'; expected '[', '{', or a literal"},
      {h + R"({"key":"/a"})" + run,
       "line 4, column 52: syntax error while parsing array - unexpected end "
       "of input; expected ']'"},
      {h + R"({"key":"/a")" + run + R"(,"bad":1}]})",
       "line 4, column 53, /items/0/bad: unknown member"},
      {h + R"({"key":"/a"})" + run + std::string(1, '\0'),
       "line 4, column 52: a 0 byte, which a JSON document cannot hold"},
      // A quote escaped in a text does not end it.
      {h + R"({"key":"/a\")" + std::string(300, ' ') + "\"}" + run + "q",
       "line 4, column 52: syntax error while parsing array - invalid "
       "literal; " +
           last_read + "q'; expected ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The run is far longer than either piece, so its blanks are spread over many reads.
    for (std::size_t piece : {1, 4096}) {
      std::string packed;
      EXPECT_EQ(Pack(c.json, &packed, piece), c.error);
    }
  }
  // Blanks inside a text are data: the key must keep all 300 spaces and the tab, while the runs
  // before the item, after it and after the document leave no trace.
  const std::u16string spaced = u"/a" + std::u16string(300, u' ') + u"\t";
  std::string packed;
  EXPECT_EQ(Pack(h + run + R"({"key":"/a)" + std::string(300, ' ') + R"(\t"})" +
                     run + "]}" + run,
                 &packed, 4096),
            "");
  EXPECT_EQ(packed, KeyPath(spaced));
}

// A text with long runs of hex digits reaches the parser with their
// middles held aside: every document packs to the same bytes, or fails
// with the same message, as when its texts are read whole.
TEST(PackTest, TextsCutAsTheyAreReadMeanWhatTheWholeTextsDo) {
  const std::string h = R"({"format":"mbport-port-file","version":1,"items":[)";
  // 999 digits, an odd number that cannot form whole bytes, for the mistakes; one more digit makes
  // the valid text. Both cases of the letters occur.
  std::string digits;
  for (int i = 0; i < 999; ++i)
    digits.push_back("0123456789abcdefABCDEF"[i % 22]);
  const std::string even = digits + "0";  // 1,000 digits, 500 bytes
  // Members in the order the dump writes them, with the type known before the value starts. The
  // value is given as JSON, quotes included, so that it can also be an array.
  auto record = [&](const std::string& type, const std::string& value) {
    return R"({"id":1,"type":")" + type + R"(","attributes":0,"user-type":0,)" +
           R"("tag":0,"value":)" + value + "}";
  };
  const std::string key = R"({"key":"/k"})";
  const std::string cases[] = {
      h + key + "," + record("binary", "\"" + even + "\"") + "," +
          record("binary", "\"" + even + even + "\"") + "]}",
      h + key + R"(,{"id":2,"type":"binary","value-raw":")" + even + "\"}]}",
      h + key + R"(,{"id":2,"type":"dword","value-raw":")" + even + "\"}]}",
      // What a store cannot keep either.
      h + key + "," + record("type-77", "\"" + even + "\"") + "]}",
      // Texts of other members and types are made whole.
      h + R"({"key":"/)" + even + R"("},{"name":")" + digits + "\"}]}",
      h + key + "," +
          record("string", "\"\\u00e9\\ud83d\\ude00\\n" + even + "\\t\\u20ac" +
                               digits + "\\\"x\"") +
          "]}",
      h + key + "," +
          record("multisz", "[\"" + even + "\",\"" + digits + "\"]") + "]}",
      h + key + "," + record("expandsz", "\"" + even + "\"") + "]}",
      // Mistakes.
      h + key + "," + record("binary", "\"" + digits + "\"") + "]}",
      h + key + "," + record("binary", "\"" + even + "g" + even + "\"") + "]}",
      h + key + R"(,{"id":2,"type":"binary","value-raw":")" + digits + "\"}]}",
      h + key + "," + record("dword", "\"" + even + "\"") + "]}",
      h + key + R"(,{"trailing":")" + even + "\"}]}",
      h + key + R"(,{")" + even + R"(":1}]})",
      h + key + "," + record("binary", "\"" + even + "\\x\"") + "]}",
      h + key + "," + record("binary", "\"" + even),
      h + key + "," + record("binary", "\"" + even + "\"") + "," +
          R"({"id":3,"type":"binary","value":")" + even +
          R"(","hidden":true}]})",
  };
  for (const std::string& json : cases) {
    // Skips the opening that every case shares and keeps the trace short.
    SCOPED_TRACE(json.substr(h.size(), 120));
    std::string whole, cut;
    // The result of reading the texts whole is the measure for both pieces, for the error as well
    // as the bytes.
    const std::string error = Pack(json, &whole, 4096);
    for (std::size_t piece : {1, 4096}) {
      // PackCut appends, so the bytes of the last round must go first.
      cut.clear();
      EXPECT_EQ(PackCut(json, &cut, piece, 8), error);
      // After a failure what was written is no port file, and a value made
      // as it is written goes out sooner.
      if (error.empty()) {
        EXPECT_EQ(cut, whole);
      }
    }
  }
  // Not a check that passes on nothing: the first document's bytes.
  std::string bytes, packed;
  // Both ways of reading could go wrong alike, so here the expected bytes are built without pack:
  // a value of 500 bytes, then one of 1,000.
  ASSERT_TRUE(AppendFromHex(even, &bytes));
  EXPECT_EQ(PackCut(cases[0], &packed, 4096, 8), "");
  EXPECT_EQ(packed,
            KeyPath(u"/k") +
                RecordItem({.identifier = 1, .dataType = 3}, bytes) +
                RecordItem({.identifier = 1, .dataType = 3}, bytes + bytes));
  // A write that fails while a value is made ends the pack with its text.
  for (std::size_t fail_after : {0, 100, 600}) {
    std::string part;
    EXPECT_EQ(PackCut(cases[0], &part, 4096, 8, fail_after), "disk full");
  }
}

TEST(PackTest, AFailedWriteEndsThePack) {
  const std::string json = R"({"format":"mbport-port-file","version":1,)"
                           R"("items":[{"key":"/A"}]})";
  std::size_t at = 0;
  // The text of the write's error comes back as it is, without a line and column, since the
  // document is not at fault.
  EXPECT_EQ(PackItems(
                [&](char* buffer, std::size_t size) {
                  const std::size_t n = std::min(size, json.size() - at);
                  std::memcpy(buffer, json.data() + at, n);
                  at += n;
                  return n;
                },
                [](std::string_view) { return std::string("disk full"); }),
            "disk full");
}

TEST(PackTest, AFailedPackLeavesTheTargetAsItWas) {
  TempDir dir;
  const std::string target = dir.File("out.dat");
  WriteFileOrDie(target, "old");
  // The first item is good and the second is not, so the mistake is met only after there is
  // something to write.
  WriteFileOrDie(dir.File("bad.json"),
                 R"({"format":"mbport-port-file","version":1,"items":[)"
                 R"({"key":"/A"},{"key":2}]})");
  PortFileReader reader;
  ASSERT_TRUE(reader.Open(dir.File("bad.json")));
  // The opening takes 50 characters, the first item 12 and the comma and brace 2, which puts the
  // second "key" at column 65.
  EXPECT_EQ(PackPortFile(reader, target),
            "line 1, column 65, /items/1/key: must be a string");
  // The old content must survive whole: neither emptied nor partly overwritten.
  EXPECT_EQ(ReadFileOrDie(target), "old");
  // The listing has just the two files the test made, so a failed pack may leave no temporary file
  // beside the target.
  EXPECT_EQ(ListDir(dir.path()), "bad.json out.dat");
}

}  // namespace
}  // namespace mb
