// printf-style formatting of the system's messages over UTF-16 text.
//
// Only the two conversions the messages use exist: %s takes a text and %d a
// signed decimal number; %% is a literal percent sign. Messages are written
// with their format strings as they read, e.g.
//   Format(u"onData(%s,%d) failed (%s)", {path, index, inner}).
#ifndef MBPORT_PLATFORM_FORMAT_H_
#define MBPORT_PLATFORM_FORMAT_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mb {

class FormatArg {
 public:
  FormatArg(std::u16string_view text) : text_(text), is_number_(false) {}
  FormatArg(const std::u16string& text) : text_(text), is_number_(false) {}
  FormatArg(const char16_t* text) : text_(text), is_number_(false) {}
  FormatArg(std::int64_t n) : number_(n), is_number_(true) {}
  FormatArg(std::int32_t n) : number_(n), is_number_(true) {}
  FormatArg(std::uint32_t n) : number_(n), is_number_(true) {}

  bool is_number() const { return is_number_; }
  std::u16string_view text() const { return text_; }
  std::int64_t number() const { return number_; }

 private:
  std::u16string_view text_;
  std::int64_t number_ = 0;
  bool is_number_;
};

// Arguments are consumed in order. A conversion without an argument, or one
// whose argument is of the other kind, is a programming error: it aborts.
std::u16string Format(std::u16string_view format,
                      std::initializer_list<FormatArg> args);

// The decimal form of n as UTF-16.
std::u16string DecimalText(std::int64_t n);

}  // namespace mb

#endif  // MBPORT_PLATFORM_FORMAT_H_
