// Where progress lines and result lines go.
//
// Text is UTF-16 inside and UTF-8 on the way out. The count that Print
// returns is in UTF-16 code units, the unit in which the system measures
// its texts (a printed line's count decides the exit status).
#ifndef MBPORT_PLATFORM_CONSOLE_H_
#define MBPORT_PLATFORM_CONSOLE_H_

#include <string>
#include <string_view>

namespace mb {

class Console {
 public:
  virtual ~Console() = default;
  // Writes text; returns its length in code units, or a negative value when
  // the output cannot take it.
  [[nodiscard]] virtual int Print(std::u16string_view text) = 0;
  // Pushes buffered output out; returns false when that fails.
  [[nodiscard]] virtual bool Flush() = 0;
};

// Standard output, fully buffered by the C library.
Console& StdoutConsole();
// Standard error, fully buffered from its first use: only Flush, or a full
// buffer, writes it out.
Console& StderrConsole();

// Whether path (the file system's bytes) names the file that standard output
// writes to: the same pipe, terminal, device or file, by whatever name
// (/dev/stdout, /proc/self/fd/1, the file's own path).
[[nodiscard]] bool NamesStandardOutput(const std::string& path);

// Keeps everything printed, for tests.
class CapturingConsole : public Console {
 public:
  int Print(std::u16string_view text) override;
  bool Flush() override { return true; }
  const std::u16string& text() const { return text_; }

 private:
  std::u16string text_;
};

}  // namespace mb

#endif  // MBPORT_PLATFORM_CONSOLE_H_
