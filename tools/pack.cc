#include "tools/pack.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "port/file_writer.h"
#include "tools/item_packer.h"
#include "tools/pack_lines.h"

namespace mb {
namespace {

using Json = nlohmann::json;

// The document's bytes, a buffer at a time, and where the last character
// read stands. The parser takes them through JsonIterator.
//
// A run of blanks between tokens reaches the parser as its first and last
// kKeptBlanks characters only: the parser keeps every character since its
// last token for its messages, which show no more than the last 40 of
// them, so a run of any length costs it no memory and says the same. The
// places messages name are still those of the document's characters.
class JsonSource : public Places {
 public:
  explicit JsonSource(const JsonRead& read) : read_(read) {}
  JsonSource(const JsonSource&) = delete;
  JsonSource& operator=(const JsonSource&) = delete;

  bool AtEnd() {
    if (kept_ < kept_count_) return false;
    if (RawAtEnd()) return true;
    if (in_string_ || blanks_ < kKeptBlanks || !IsBlank(buffer_[pos_])) {
      return false;
    }
    // A long run: the blanks after its first ones are read, and only the
    // last ones kept, each with its place.
    kept_ = kept_count_ = 0;
    std::size_t next = 0;  // in the ring
    do {
      const char c = buffer_[pos_];
      RawAdvance();
      ring_[next] = {c, raw_};
      next = (next + 1) % kKeptBlanks;
      if (kept_count_ < kKeptBlanks) ++kept_count_;
    } while (!RawAtEnd() && IsBlank(buffer_[pos_]));
    // Oldest first.
    std::rotate(ring_.begin(),
                ring_.begin() + (kept_count_ < kKeptBlanks ? 0 : next),
                ring_.begin() + kept_count_);
    return false;
  }
  const char& Current() const {
    return kept_ < kept_count_ ? ring_[kept_].c : buffer_[pos_];
  }
  void Advance() {
    if (kept_ < kept_count_) {
      shown_ = ring_[kept_++].place;
      return;
    }
    const char c = buffer_[pos_];
    RawAdvance();
    shown_ = raw_;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      blanks_ = 0;
    } else if (c == '"') {
      in_string_ = true;
      blanks_ = 0;
    } else {
      blanks_ = IsBlank(c) ? blanks_ + 1 : 0;
    }
  }

  // Whether a 0 byte was read, and where the first stands.
  bool zero() const { return zero_; }
  Position zero_at() const { return zero_at_; }

  Position Last() const override {
    if (ended_ && kept_ == kept_count_) return {raw_.line, raw_.column + 1};
    if (shown_.after_newline) return shown_.newline;
    return {shown_.line, shown_.column == 0 ? 1 : shown_.column};
  }

 private:
  // Enough for every message to read as it would with the whole run.
  static constexpr std::size_t kKeptBlanks = 64;

  // Where a character stands: that of the last one read, and of the last
  // newline read.
  struct Place {
    std::uint64_t line = 1, column = 0;
    Position newline;
    bool after_newline = false;
  };

  static bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  bool RawAtEnd() { return pos_ == size_ && !Refill(); }
  void RawAdvance() {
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

  bool Refill() {
    if (ended_) return false;
    size_ = read_(buffer_.data(), buffer_.size());
    pos_ = 0;
    ended_ = size_ == 0;
    return !ended_;
  }

  const JsonRead& read_;
  std::array<char, 64 * 1024> buffer_;
  std::size_t pos_ = 0, size_ = 0;
  bool ended_ = false;
  Place raw_;    // of the last character read from the document
  Place shown_;  // of the last one the parser took
  // Outside strings: the blanks just read; in one, whether the last
  // character was an escape's backslash.
  bool in_string_ = false, escaped_ = false;
  std::size_t blanks_ = 0;
  // The last blanks of a long run, for the parser to take in turn.
  struct Kept {
    char c;
    Place place;
  };
  std::array<Kept, kKeptBlanks> ring_;
  std::size_t kept_ = 0, kept_count_ = 0;
  bool zero_ = false;
  Position zero_at_;
};

// An input iterator over a JsonSource; a default-made one is the end.
class JsonIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  JsonIterator() = default;
  explicit JsonIterator(JsonSource* source) : source_(source) {}

  reference operator*() const { return source_->Current(); }
  JsonIterator& operator++() {
    source_->Advance();
    return *this;
  }
  JsonIterator operator++(int) {
    JsonIterator before = *this;
    source_->Advance();
    return before;
  }
  friend bool operator==(const JsonIterator& a, const JsonIterator& b) {
    return a.AtEnd() == b.AtEnd();
  }

 private:
  bool AtEnd() const { return source_ == nullptr || source_->AtEnd(); }

  JsonSource* source_ = nullptr;
};

constexpr std::string_view kZeroByte =
    "a 0 byte, which a JSON document cannot hold";

// The parser's SAX interface, passed on to an ItemPacker.
class Sax {
 public:
  Sax(JsonSource& source, ItemPacker& packer)
      : source_(source), packer_(packer) {}

  bool null() { return packer_.OnNull(); }
  bool boolean(bool v) { return packer_.OnBoolean(v); }
  bool number_integer(Json::number_integer_t) {
    return packer_.OnOtherNumber();
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return packer_.OnUnsigned(v);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return packer_.OnOtherNumber();
  }
  bool string(Json::string_t& v) { return packer_.OnString(v); }
  bool binary(Json::binary_t&) { return packer_.OnNull(); }
  bool start_object(std::size_t) { return packer_.OnStart(true); }
  bool start_array(std::size_t) { return packer_.OnStart(false); }
  bool end_object() { return packer_.OnEnd(); }
  bool end_array() { return packer_.OnEnd(); }
  bool key(Json::string_t& name) { return packer_.OnKey(name); }

  // A document that holds a 0 byte, which JSON does not allow, and which
  // the parser takes for the document's end.
  bool ZeroByte() { return packer_.Fail(source_.zero_at(), kZeroByte); }

  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& e) {
    if (source_.zero()) return ZeroByte();
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: "
    // goes: the place is said the way every other message says it.
    if (what.starts_with("[json.exception.")) {
      if (std::size_t end = what.find("] "); end != std::string::npos) {
        what.erase(0, end + 2);
      }
    }
    if (what.starts_with("parse error")) {
      if (std::size_t end = what.find(": "); end != std::string::npos) {
        what.erase(0, end + 2);
      }
    }
    const std::string quoted = "'" + token + "'";
    if (std::size_t at = what.find(quoted); at != std::string::npos) {
      what.replace(at, quoted.size(), "'" + Shown(token) + "'");
    }
    return packer_.Fail(source_.Last(), what);
  }

 private:
  JsonSource& source_;
  ItemPacker& packer_;
};

}  // namespace

std::string PackItems(const JsonRead& read, const PortWrite& write) {
  JsonSource source(read);
  ItemPacker packer(&source, write);
  Sax sax(source, packer);
  const bool ok = Json::sax_parse(JsonIterator(&source), JsonIterator(), &sax,
                                  nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (ok && !source.zero()) return "";
  if (ok) (void)sax.ZeroByte();
  return packer.error().empty() ? "the document cannot be read"
                                : packer.error();
}

std::string PackPortFile(PortFileReader& json, const std::string& target) {
  // errno, where the failure set it, says why.
  auto failed = [&](const char* what) {
    std::string out =
        std::string(what) + " " + (target.empty() ? "standard output" : target);
    if (errno != 0) out += std::string(" (") + std::strerror(errno) + ")";
    return out;
  };
  const JsonRead read = [&](char* buffer, std::size_t size) {
    return json.Read(buffer, size);
  };
  // At most two goes: the quick reading of the document, then, where it
  // gave the document up, the full one from the start into a new file.
  for (bool quick = true;; quick = false) {
    PortFileWriter writer;
    errno = 0;
    if (!(target.empty() ? writer.OpenDescriptor(STDOUT_FILENO)
                         : writer.Open(target))) {
      return failed("cannot write");
    }
    const PortWrite write = [&](std::string_view bytes) -> std::string {
      return writer.Write(bytes.data(), bytes.size()) ? ""
                                                      : failed("cannot write");
    };
    std::string error;
    // The quick reading may give up after writing part of the file: only
    // where that part can be taken back, and the document read again.
    if (quick && !writer.direct() && json.seekable()) {
      switch (PackLines(read, write, &error)) {
        case LinesRead::kPacked:
          break;
        case LinesRead::kWriteFailed:
          writer.Abandon();
          return error;
        case LinesRead::kGivenUp:
          writer.Abandon();
          errno = 0;
          if (!json.Rewind()) {
            return "cannot read the document again (" +
                   std::string(std::strerror(errno)) + ")";
          }
          continue;
      }
    } else {
      error = PackItems(read, write);
      if (!error.empty()) {
        writer.Abandon();
        return error;
      }
    }
    switch (writer.Commit()) {
      case PortFileWriter::CommitResult::kOk:
        return "";
      case PortFileWriter::CommitResult::kWriteFailed:
        return failed("cannot write");
      case PortFileWriter::CommitResult::kReplaceFailed:
        return failed("cannot replace");
    }
    return failed("cannot write");
  }
}

}  // namespace mb
