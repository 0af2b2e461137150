/*
 * Expands message formats in one pass, checking each argument's kind against its conversion.
 */
#include "platform/format.h"

#include <cstdlib>
#include <string>

namespace mb {

std::u16string DecimalText(std::int64_t n) {
  // Digits and the minus sign are ASCII, so widening each char gives valid UTF-16.
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string Format(std::u16string_view format,
                      std::initializer_list<FormatArg> args) {
  std::u16string out;
  out.reserve(format.size() + 64);
  const FormatArg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no conversion after it and is copied as it stands.
    if (format[i] != u'%' || i + 1 == format.size()) {
      out.push_back(format[i]);
      continue;
    }
    const char16_t conversion = format[++i];
    if (conversion == u'%') {
      out.push_back(u'%');
      continue;
    }
    // The end test comes first, so next is never read past the last argument.
    if (next == args.end() || (conversion != u's' && conversion != u'd') ||
        next->is_number() != (conversion == u'd')) {
      std::abort();
    }
    if (conversion == u's') {
      out.append(next->text());
    } else {
      out.append(DecimalText(next->number()));
    }
    ++next;
  }
  if (next != args.end()) std::abort();
  return out;
}

}  // namespace mb
