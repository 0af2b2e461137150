/*
 * Checks the record and string readers at their limits: values around the largest size, files that
 * end early, and strings that straddle the reader's buffer. FromFile and FromPipe run the same
 * bytes through ReadPortRecord from the two kinds of source and bring back the result, the record
 * and the reader's place. Record cases are built from Header plus raw data, so a header can claim
 * a length its data does not have.
 */
#include "port/item_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/port_bytes.h"
#include "tests/temp_dir.h"

namespace mb {
namespace {

using port_bytes::RecordItem;
using port_bytes::U32;

// A record item whose header says length but whose data is what follows.
std::string Header(std::uint32_t length) {
  // Seven 32-bit numbers, 28 bytes in all: the identifier 7 comes first, the length fifth and the
  // data tag 9 last.
  return U32(7) + U32(4) + U32(2) + U32(3) + U32(length) + U32(0) + U32(9);
}

// Reads one record from bytes, as a regular file or through a pipe.
struct Read {
  RecordRead result;
  Item record;
  std::uint32_t length;
  std::uint64_t offset;  // where the reader stands afterwards
};

Read FromFile(const std::string& bytes) {
  TempDir dir;
  WriteFileOrDie(dir.File("f"), bytes);
  PortFileReader file;
  EXPECT_TRUE(file.Open(dir.File("f")));
  Read r;
  r.result = ReadPortRecord(file, &r.record, &r.length);
  r.offset = file.offset();
  return r;
}

Read FromPipe(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A pipe holds a limited amount, so writing a large value blocks until the reader drains it.
  // Writing from the reading thread would hang.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Closing the write end is what gives the reader its end of file; the cut-short cases would
    // otherwise wait for more bytes.
    close(fds[1]);
  });
  PortFileReader file;
  file.Attach(fds[0]);
  Read r;
  r.result = ReadPortRecord(file, &r.record, &r.length);
  r.offset = file.offset();
  // The read end stays open until the writer is done, as a write to a pipe without a reader raises
  // SIGPIPE.
  writer.join();
  close(fds[0]);
  return r;
}

TEST(ReadPortRecordTest, HoldsNoValueLargerThanAStoreKeeps) {
  const std::string largest(METADATA_MAX_DATA_LEN, 'v');
  const std::string over(METADATA_MAX_DATA_LEN + 1, 'w');
  struct Case {
    const char* what;
    std::string bytes;
    RecordRead result;
    std::string value;
    std::uint32_t length;
    std::uint64_t file_offset;  // a pipe is read to its end when cut short
  };
  const Case cases[] = {
      {"the largest value", Header(METADATA_MAX_DATA_LEN) + largest + "next",
       RecordRead::kComplete, largest, METADATA_MAX_DATA_LEN,
       28 + largest.size()},
      {"one byte more: passed over", Header(METADATA_MAX_DATA_LEN + 1) + over,
       RecordRead::kValueTooLarge, "", METADATA_MAX_DATA_LEN + 1,
       28 + over.size()},
      {"longer than the file", Header(50 << 20) + "short",
       RecordRead::kCutShort, "", 50 << 20, 28},
      {"the header cut short", Header(4).substr(0, 27), RecordRead::kCutShort,
       "", 0, 27},
      {"an empty value", Header(0) + "x", RecordRead::kComplete, "", 0, 28},
  };
  for (const Case& c : cases) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pipe ? ", from a pipe" : ""));
      const Read r = pipe ? FromPipe(c.bytes) : FromFile(c.bytes);
      EXPECT_EQ(r.result, c.result);
      EXPECT_EQ(r.record.value, c.value);
      EXPECT_EQ(r.length, c.length);
      if (c.result != RecordRead::kCutShort || !pipe) {
        EXPECT_EQ(r.offset, c.file_offset);
      }
      // Of the cut-short cases, the one declaring 50 << 20 bytes has a whole header, so its fields
      // are filled in. The other stops at byte 27 of 28 and leaves them unset.
      if (c.result != RecordRead::kCutShort || c.length == 50u << 20) {
        EXPECT_EQ(r.record.identifier, 7u);
        EXPECT_EQ(r.record.dataTag, 9u);
      }
    }
  }
}

TEST(ReadPortRecordTest, AValuePassedOverGoesToTheStoreAsOneItRefuses) {
  Item record{7, 4, 2, 3, 9, ""};
  const METADATA_RECORD stored = StoreRecord(record, RecordRead::kValueTooLarge,
                                             METADATA_MAX_DATA_LEN + 1);
  EXPECT_EQ(stored.dataLen, METADATA_MAX_DATA_LEN + 1);
  EXPECT_EQ(stored.data, nullptr);
  EXPECT_EQ(stored.identifier, 7u);
  record.value = "abc";
  const METADATA_RECORD held = StoreRecord(record, RecordRead::kComplete, 3);
  EXPECT_EQ(held.dataLen, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data), 3), "abc");
}

// Strings are scanned where the reader buffered them: one that starts at
// any byte near the end of its 64 KiB buffer, even or odd, is read whole,
// and the reader stands right after its terminator; one with no
// terminator is cut short.
TEST(ReadPortStringTest, ReadsAStringThatCrossesTheBuffersEnd) {
  const std::u16string text = u"W3SVC/1/Root/\u00e9t\u00e9-\U0001F600-name";
  std::string units;
  for (char16_t unit : text) {
    units += static_cast<char>(unit & 0xFF);
    units += static_cast<char>(unit >> 8);
  }
  const std::string after = "next";
  // The text is 24 units, 48 bytes, or 50 with its terminator. The first lead, 65485, ends the
  // string one byte before the buffer's 65536; the last, 65537, starts it one byte after. The
  // leads between put the split at each byte of the string and terminator.
  for (std::size_t lead = 64 * 1024 - 2 * text.size() - 3;
       lead <= 64 * 1024 + 1; ++lead) {
    SCOPED_TRACE(lead);
    for (bool terminated : {true, false}) {
      TempDir dir;
      WriteFileOrDie(dir.File("f"),
                     std::string(lead, 'x') + units +
                         (terminated ? std::string(2, '\0') + after : ""));
      PortFileReader file;
      ASSERT_TRUE(file.Open(dir.File("f")));
      std::string skipped;
      ASSERT_TRUE(file.ReadBlock(lead, &skipped));
      std::u16string read;
      ASSERT_EQ(ReadPortString(file, &read), terminated);
      if (!terminated) continue;
      EXPECT_EQ(read, text);
      EXPECT_EQ(file.offset(), lead + units.size() + 2);
      std::string rest;
      // Reading what follows shows that the terminator was consumed, and nothing beyond it.
      ASSERT_TRUE(file.ReadBlock(after.size(), &rest));
      EXPECT_EQ(rest, after);
    }
  }
}

}  // namespace
}  // namespace mb
