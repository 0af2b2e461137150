// The bytes of a JSON document as mbctl pack's parser takes them, a buffer
// at a time, with where the last character it took stands.
//
// The parser keeps the whole of a text, and every character since its
// last token for its messages, so the source gives it long runs only in
// part, in bounded memory whatever the document holds:
// - a run of blanks between tokens reaches it as its first and last
//   kRunEnds characters: its messages show no more than the last 40
//   characters read, so they say the same as with the whole run;
// - a run of hex digits in a text beyond the bytes of any value a store
//   keeps (kUncutDigits) reaches it as its first kUncutDigits and last
//   kRunEnds characters, and the characters between are held aside in a
//   CutText (tools/cut_text.h), which the text's reader takes.
// The places messages name are those of the document's characters.
#ifndef MBPORT_TOOLS_JSON_SOURCE_H_
#define MBPORT_TOOLS_JSON_SOURCE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/cut_text.h"
#include "tools/item_packer.h"
#include "tools/pack.h"

namespace mb {

class JsonSource : public Places {
 public:
  // The characters kept at each end of a long run.
  static constexpr std::size_t kRunEnds = 64;
  // The hex digits of a text given whole: a value of the most bytes a
  // store keeps, twice over.
  static constexpr std::size_t kUncutDigits = std::size_t{4} << 20;

  // uncut_digits: kUncutDigits, or fewer for tests.
  explicit JsonSource(const JsonRead& read,
                      std::size_t uncut_digits = kUncutDigits);
  JsonSource(const JsonSource&) = delete;
  JsonSource& operator=(const JsonSource&) = delete;

  // The iterator's view: whether the document ended, the character the
  // parser takes next, and taking it.
  bool AtEnd();
  const char& Current() const {
    return ring_at_ < ring_size_ ? ring_[ring_at_].c : buffer_[pos_];
  }
  void Advance();

  // What was cut from the text the parser took last, its bytes as the
  // parser gives them; taken, it is left empty for the next text.
  CutText TakeCut();

  // Whether a 0 byte was read, and where the first stands.
  bool zero() const { return zero_; }
  Position zero_at() const { return zero_at_; }

  Position Last() const override;

 private:
  // Where a character stands: that of the last one read, and of the last
  // newline read.
  struct Place {
    std::uint64_t line = 1, column = 0;
    Position newline;
    bool after_newline = false;
  };

  bool RawAtEnd() { return pos_ == size_ && !Refill(); }
  void RawAdvance();
  bool Refill();
  // Reads the rest of a long run whose class is blank or a hex digit, the
  // last kRunEnds of its characters into the ring, those before them
  // passed to cut (nullptr: dropped).
  void Squeeze(bool (*same)(char), CutText* cut);
  // Follows the parser through the document's texts: which character is
  // in one, and how many bytes of it the parser has made.
  void Follow(char c);

  const JsonRead& read_;
  const std::size_t uncut_digits_;
  std::array<char, 64 * 1024> buffer_;
  std::size_t pos_ = 0, size_ = 0;
  bool ended_ = false;
  Place raw_;    // of the last character read from the document
  Place shown_;  // of the last one the parser took
  bool zero_ = false;
  Position zero_at_;

  // The texts, as the parser reads them.
  bool in_string_ = false;
  bool escaped_ = false;         // the last character was an escape's '\'
  int unicode_digits_ = 0;       // of a \u escape, still to come
  std::uint32_t unicode_ = 0;    // its code unit so far
  bool high_surrogate_ = false;  // one came, its low one to follow
  std::uint64_t made_ = 0;       // the bytes of the text the parser made
  std::uint64_t run_ = 0;        // blanks outside a text, hex digits in one
  CutText cut_;

  // The last characters of a long run, for the parser to take in turn.
  struct Kept {
    char c;
    Place place;
  };
  std::array<Kept, kRunEnds> ring_;
  std::size_t ring_at_ = 0, ring_size_ = 0;
};

}  // namespace mb

#endif  // MBPORT_TOOLS_JSON_SOURCE_H_
