/*
 * Checks that HeldBytes gives back what it was given, below, at and above its bound, and that it
 * reports a folder it cannot use. A bound of 16 makes short texts reach the file. HoldAndPass
 * feeds a text made by Text in uneven pieces and gathers what PassOn returns, with its largest
 * piece.
 */
#include "tools/held_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/temp_dir.h"

namespace mb {
namespace {

// Holds text in pieces of the given sizes (cycled) and passes it on.
struct Passed {
  std::string failure;
  std::string text;
  std::size_t largest_piece = 0;
};
Passed HoldAndPass(HeldBytes& held, const std::string& text,
                   const std::vector<std::size_t>& pieces) {
  // At least one of the piece sizes has to be above 0, or the loop would not end. The last piece
  // may ask for more than is left, as substr stops at the end of the text.
  for (std::size_t at = 0, i = 0; at < text.size(); ++i) {
    const std::size_t n = pieces[i % pieces.size()];
    held.Append(std::string_view(text).substr(at, n));
    at += n;
  }
  Passed out;
  out.failure = held.PassOn([&](std::string_view piece) {
    out.text.append(piece);
    out.largest_piece = std::max(out.largest_piece, piece.size());
  });
  return out;
}

std::string Text(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // The pattern moves on every 26 letters (letter 0 is 'a', letter 26 is 'c'), so that blocks
    // lost or swapped are likely to show.
    out.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  }
  return out;
}

TEST(HeldBytesTest, PassesOnExactlyWhatWasHeldInOrder) {
  constexpr std::size_t kBound = 16;
  const struct {
    std::size_t size;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {0, {1}},      {5, {5}},          {15, {4, 1}},      {16, {16}},
      {17, {16, 1}}, {16 * 3 + 5, {7}}, {200, {0, 33, 1}}, {200, {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    HeldBytes held(dir.path(), kBound);
    const std::string text = Text(c.size);
    const Passed passed = HoldAndPass(held, text, c.pieces);
    EXPECT_EQ(passed.failure, "");
    EXPECT_EQ(held.failure(), "");
    EXPECT_EQ(passed.text, text);
    EXPECT_LE(passed.largest_piece, kBound);
    // The file that held the rest was never a name in the folder.
    EXPECT_EQ(ListDir(dir.path()), "");
  }
}

TEST(HeldBytesTest, BeyondMemoryNeedsTheFolderAndSaysWhyItCannot) {
  // The temporary folder is removed at the end of this statement, so the path leads nowhere.
  const std::string missing = TempDir().path() + "/gone";
  HeldBytes within(missing, 16);
  // 15 bytes stay one short of the bound, so the missing folder is not touched.
  const Passed small = HoldAndPass(within, Text(16 - 1), {3});
  EXPECT_EQ(small.failure, "");
  EXPECT_EQ(small.text, Text(15));

  HeldBytes beyond(missing, 16);
  const Passed large = HoldAndPass(beyond, Text(40), {3});
  const std::string why = "cannot keep a temporary file in " + missing +
                          " (creating it: No such file or directory)";
  EXPECT_EQ(beyond.failure(), why);
  EXPECT_EQ(large.failure, why);
  EXPECT_EQ(large.text, "");  // nothing of it is shown
}

}  // namespace
}  // namespace mb
