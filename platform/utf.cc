#include "platform/utf.h"

#include <cstdint>

namespace mb {
namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendCodePoint(char32_t c, std::u16string* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    // What is left fits in 20 bits, ten for each half: U+1F600 gives 0xF600, hence 0xD800 + 0x3D =
    // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Decodes one code point at in[*pos]; advances *pos past it. Returns false
// (with *pos unchanged) when the bytes there are not valid UTF-8.
bool DecodeOne(std::string_view in, size_t* pos, char32_t* c) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  size_t i = *pos;
  uint8_t b0 = byte(i);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    *c = b0;
    *pos = i + 1;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest value that needs len bytes. The check after the loop uses it to refuse
    // overlong forms: C0 AF decodes to 0x2F, below 0x80.
    len = 2, min = 0x80, *c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *c = b0 & 0x07;
  } else {
    return false;
  }
  // Callers keep *pos below in.size(), so the subtraction cannot wrap.
  if (in.size() - i < len) return false;
  for (size_t k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    *c = (*c << 6) | (b & 0x3F);
  }
  if (*c < min || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) {
    return false;
  }
  *pos = i + len;
  return true;
}

}  // namespace

bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  // UTF-8 takes at least one byte per UTF-16 unit, so this room is enough.
  out->reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    char32_t c;
    if (!DecodeOne(in, &pos, &c)) {
      out->clear();
      return false;
    }
    AppendCodePoint(c, out);
  }
  return true;
}

std::u16string DecodePathBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c;
    if (DecodeOne(bytes, &pos, &c)) {
      AppendCodePoint(c, &out);
    } else {
      // Only one byte is consumed, and decoding is tried again at the next: ED B2 80 becomes three
      // units, not one. ASCII bytes decode by themselves, so a byte that gets here is 0x80 or
      // above.
      out.push_back(
          static_cast<char16_t>(0xDC00 + static_cast<uint8_t>(bytes[pos++])));
    }
  }
  return out;
}

std::string EncodePathBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // i runs one past the last unit so that the final stretch is written by the same branch as the
  // others.
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool escaped =
        i < text.size() && text[i] >= 0xDC80 && text[i] <= 0xDCFF &&
        // A high surrogate before it makes a pair, not an escaped byte.
        !(i > 0 && IsHighSurrogate(text[i - 1]));
    if (i == text.size() || escaped) {
      out += Utf16ToUtf8(text.substr(start, i - start));
      if (escaped) out.push_back(static_cast<char>(text[i] - 0xDC00));
      start = i + 1;
    }
  }
  return out;
}

std::u16string U16(std::string_view utf8) {
  std::u16string out;
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c;
    if (!DecodeOne(utf8, &pos, &c)) {
      c = 0xFFFD;
      ++pos;
    }
    AppendCodePoint(c, &out);
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  AppendUtf8(in, &out);
  return out;
}

void AppendUtf8(std::u16string_view in, std::string* out_bytes) {
  std::string& out = *out_bytes;
  out.reserve(out.size() + in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Key paths are mostly ASCII: a run of it goes in at once.
    if (in[i] < 0x80) {
      size_t end = i + 1;
      while (end < in.size() && in[end] < 0x80) ++end;
      const size_t at = out.size();
      out.resize(at + (end - i));
      for (size_t k = i; k < end; ++k) {
        out[at + (k - i)] = static_cast<char>(in[k]);
      }
      // The loop's own ++i then lands on the first unit after the run.
      i = end - 1;
      continue;
    }
    char32_t c = in[i];
    if (IsHighSurrogate(in[i]) && i + 1 < in.size() &&
        IsLowSurrogate(in[i + 1])) {
      // Undoes the split in AppendCodePoint: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra ++i steps over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(in[i]) || IsLowSurrogate(in[i])) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

}  // namespace mb
