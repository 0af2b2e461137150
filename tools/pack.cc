#include "tools/pack.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "port/file_writer.h"
#include "tools/item_packer.h"
#include "tools/json_source.h"
#include "tools/pack_lines.h"

namespace mb {
namespace {

using Json = nlohmann::json;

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
  bool string(Json::string_t& v) {
    CutText cut = source_.TakeCut();
    if (cut.cut()) return packer_.OnLongString(v, std::move(cut));
    return packer_.OnString(v);
  }
  bool binary(Json::binary_t&) { return packer_.OnNull(); }
  bool start_object(std::size_t) { return packer_.OnStart(true); }
  bool start_array(std::size_t) { return packer_.OnStart(false); }
  bool end_object() { return packer_.OnEnd(); }
  bool end_array() { return packer_.OnEnd(); }
  bool key(Json::string_t& name) {
    CutText cut = source_.TakeCut();
    if (!cut.cut()) return packer_.OnKey(name);
    // No member has such a name: it is made whole for the message only.
    std::string whole;
    if (std::string r = cut.ForEach(
            name, [&](std::string_view piece) { whole.append(piece); });
        !r.empty()) {
      return packer_.Fail(source_.Last(), r);
    }
    return packer_.OnKey(whole);
  }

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

std::string PackItems(const JsonRead& read, const PortWrite& write,
                      std::size_t uncut_digits) {
  JsonSource source(
      read, uncut_digits != 0 ? uncut_digits : JsonSource::kUncutDigits);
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
