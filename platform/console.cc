#include "platform/console.h"

#include <climits>
#include <cstdio>

#include "platform/utf.h"

namespace mb {
namespace {

class StdioConsole : public Console {
 public:
  int Print(std::u16string_view text) override {
    const std::string bytes = Utf16ToUtf8(text);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      return -1;
    }
    return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
  }
  bool Flush() override { return std::fflush(stdout) == 0; }
};

}  // namespace

Console& StdoutConsole() {
  static StdioConsole* console = new StdioConsole;  // Lives until exit.
  return *console;
}

int CapturingConsole::Print(std::u16string_view text) {
  text_.append(text);
  return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
}

}  // namespace mb
