#include "platform/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/utf.h"

namespace mb {
namespace {

class StdioConsole : public Console {
 public:
  explicit StdioConsole(std::FILE* file) : file_(file) {}
  int Print(std::u16string_view text) override {
    bytes_.clear();
    AppendUtf8(text, &bytes_);
    if (std::fwrite(bytes_.data(), 1, bytes_.size(), file_) != bytes_.size()) {
      return -1;
    }
    return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
  }
  bool Flush() override { return std::fflush(file_) == 0; }

 private:
  std::FILE* file_;
  std::string bytes_;  // storage reused for the UTF-8 form of each text
};

}  // namespace

Console& StdoutConsole() {
  static StdioConsole* console = new StdioConsole(stdout);  // Lives until exit.
  return *console;
}

Console& StderrConsole() {
  static StdioConsole* console = [] {
    // A line per key may come this way: not a write for each.
    (void)std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
    return new StdioConsole(stderr);  // Lives until exit.
  }();
  return *console;
}

bool NamesStandardOutput(const std::string& path) {
  struct stat named, out;
  return stat(path.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

int CapturingConsole::Print(std::u16string_view text) {
  text_.append(text);
  return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
}

}  // namespace mb
