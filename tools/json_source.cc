/*
 * Feeds a document to a JSON parser one character at a time, shortening long runs of blanks and
 * hex digits on the way. AtEnd does the reading: it refills the buffer and, once a run is long
 * enough, moves its rest into the ring, so it must return false before Current or Advance is used.
 * Advance takes from the ring first, then the buffer, and passes each character to Follow, whose
 * counts decide the next cut. raw_ may thus be ahead of shown_, the place that Last reports.
 */
#include "tools/json_source.h"

#include <algorithm>
#include <utility>

namespace mb {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHex(char c) { return HexValue(c) >= 0; }

}  // namespace

JsonSource::JsonSource(const JsonRead& read, std::size_t uncut_digits)
    : read_(read), uncut_digits_(uncut_digits) {}

bool JsonSource::AtEnd() {
  if (ring_at_ < ring_size_) return false;
  if (RawAtEnd()) return true;
  const char c = buffer_[pos_];
  if (!in_string_) {
    // Of 200 blanks, 64 have been taken by now; of the other 136, Squeeze drops 72 and keeps the
    // last 64.
    if (run_ >= kRunEnds && IsBlank(c)) Squeeze(IsBlank, nullptr);
  } else if (!escaped_ && unicode_digits_ == 0 && run_ >= uncut_digits_ &&
             IsHex(c)) {
    Squeeze(IsHex, &cut_);
  }
  return false;
}

// The caller has already tested the first character, hence the do-while. made_ does not change in
// here, as Follow is not called, so each piece is recorded at the same offset in the parser's
// text.
void JsonSource::Squeeze(bool (*same)(char), CutText* cut) {
  ring_at_ = ring_size_ = 0;
  std::size_t next = 0;  // in the ring
  std::string held;      // cut characters not yet passed on
  do {
    if (ring_size_ == kRunEnds) {
      if (cut != nullptr) {
        held.push_back(ring_[next].c);
        if (held.size() == 64 * 1024) {
          cut->Extend(static_cast<std::size_t>(made_), held.size());
          cut->Hold(held, HeldBytes::TemporaryFolder());
          held.clear();
        }
      }
    } else {
      ++ring_size_;
    }
    const char c = buffer_[pos_];
    RawAdvance();
    // The place is kept with the character because raw_ runs on to the end of the run before the
    // parser takes this one.
    ring_[next] = {c, raw_};
    next = (next + 1) % kRunEnds;
  } while (!RawAtEnd() && same(buffer_[pos_]));
  if (cut != nullptr && !held.empty()) {
    cut->Extend(static_cast<std::size_t>(made_), held.size());
    cut->Hold(held, HeldBytes::TemporaryFolder());
  }
  // Oldest first.
  std::rotate(ring_.begin(), ring_.begin() + (ring_size_ < kRunEnds ? 0 : next),
              ring_.begin() + ring_size_);
}

void JsonSource::Advance() {
  char c;
  if (ring_at_ < ring_size_) {
    c = ring_[ring_at_].c;
    shown_ = ring_[ring_at_++].place;
  } else {
    c = buffer_[pos_];
    RawAdvance();
    shown_ = raw_;
  }
  Follow(c);
}

void JsonSource::Follow(char c) {
  if (!in_string_) {
    if (c == '"') {
      in_string_ = true;
      escaped_ = high_surrogate_ = false;
      unicode_digits_ = 0;
      made_ = run_ = 0;
      // A cut not taken by now is lost, so TakeCut has to come before the next text opens.
      cut_.Clear();
    } else {
      run_ = IsBlank(c) ? run_ + 1 : 0;
    }
    return;
  }
  // The bytes the parser makes of the text: one a character, one an
  // escape, and a \u escape's code point in UTF-8 (a surrogate pair's
  // four at its second). What the parser refuses ends the document, so
  // it need not be counted right.
  if (unicode_digits_ > 0) {
    unicode_ =
        unicode_ * 16 + static_cast<std::uint32_t>(std::max(HexValue(c), 0));
    if (--unicode_digits_ == 0) {
      if (high_surrogate_) {
        high_surrogate_ = false;
        made_ += 4;
      } else if (unicode_ >= 0xD800 && unicode_ <= 0xDBFF) {
        high_surrogate_ = true;
      } else {
        made_ += unicode_ < 0x80 ? 1 : unicode_ < 0x800 ? 2 : 3;
      }
    }
    return;
  }
  if (escaped_) {
    escaped_ = false;
    if (c == 'u') {
      unicode_digits_ = 4;
      unicode_ = 0;
    } else {
      ++made_;
    }
    return;
  }
  if (c == '\\') {
    escaped_ = true;
    run_ = 0;
  } else if (c == '"') {
    in_string_ = false;
    // run_ counts blanks from here on, so the text's digits must not carry over.
    run_ = 0;
  } else {
    ++made_;
    run_ = IsHex(c) ? run_ + 1 : 0;
  }
}

CutText JsonSource::TakeCut() {
  CutText taken = std::move(cut_);
  cut_.Clear();
  return taken;
}

Position JsonSource::Last() const {
  // ended_ can be set while ring characters are still to be taken; until the last of them is,
  // shown_ holds the right place.
  if (ended_ && ring_at_ == ring_size_) return {raw_.line, raw_.column + 1};
  // The line count has already moved on, so the newline's own place is given instead.
  if (shown_.after_newline) return shown_.newline;
  return {shown_.line, shown_.column == 0 ? 1 : shown_.column};
}

void JsonSource::RawAdvance() {
  const unsigned char c = static_cast<unsigned char>(buffer_[pos_++]);
  if (c == 0 && !zero_) {
    // The parser takes a 0 byte for the end of the document.
    zero_ = true;
    zero_at_ = {raw_.line, raw_.column + 1};
  }
  if (c == '\n') {
    raw_.newline = {raw_.line, raw_.column + 1};
    ++raw_.line;
    raw_.column = 0;
    raw_.after_newline = true;
  } else {
    // Characters, not bytes: a UTF-8 sequence counts once.
    if ((c & 0xC0) != 0x80) ++raw_.column;
    raw_.after_newline = false;
  }
}

bool JsonSource::Refill() {
  if (ended_) return false;
  // A read of 0 bytes is the end, and read_ is not called again after it.
  size_ = read_(buffer_.data(), buffer_.size());
  pos_ = 0;
  ended_ = size_ == 0;
  return !ended_;
}

}  // namespace mb
