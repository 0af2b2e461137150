// UTF-16 text and its UTF-8 form at the program's edges.
//
// Inside the system every text is a std::u16string of 16-bit code units.
// Code units are kept exactly, so a text may hold a lone surrogate (a name
// the metabase stores as given); only the conversion to UTF-8 for output
// replaces such a unit with U+FFFD.
#ifndef MBPORT_PLATFORM_UTF_H_
#define MBPORT_PLATFORM_UTF_H_

#include <string>
#include <string_view>

namespace mb {

// Decodes strict UTF-8 (no overlong forms, no encoded surrogates, nothing
// above U+10FFFF). On invalid input returns false and leaves *out empty.
[[nodiscard]] bool Utf8ToUtf16(std::string_view in, std::u16string* out);

// Encodes UTF-16 as UTF-8; each lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view in);
// The same, appended to *out.
void AppendUtf8(std::u16string_view in, std::string* out);

// File names are bytes, not always UTF-8. DecodePathBytes reads them as
// UTF-8 where they are, and turns each byte that is not part of valid
// UTF-8 (always 0x80 or above) into a lone surrogate of its own, U+DC00 +
// the byte (U+DC80 to U+DCFF); EncodePathBytes
// turns such surrogates back into their bytes, so that any name survives
// the way through UTF-16 exactly. Shown to a user (Utf16ToUtf8), each such
// byte prints as U+FFFD.
std::u16string DecodePathBytes(std::string_view bytes);
std::string EncodePathBytes(std::u16string_view text);

// For literals and other text known to be ASCII or valid UTF-8 (tests,
// fixed messages). Invalid input yields U+FFFD in place of the bad bytes.
std::u16string U16(std::string_view utf8);

}  // namespace mb

#endif  // MBPORT_PLATFORM_UTF_H_
