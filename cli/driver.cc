#include "cli/driver.h"

#include <new>

#include "metabase/status.h"
#include "platform/format.h"
#include "platform/utf.h"

namespace mb {
namespace {

constexpr int kMaxExitStatus = 255;

// The result text; *text is where the operation printed, and where the
// result goes too.
std::u16string Result(const std::vector<std::string>& args,
                      const Transfers& transfers, Console& err,
                      Console** text) {
  const std::u16string program = args.empty() ? u"" : U16(args[0]);
  const std::u16string usage =
      program +
      u" -[i|e] metabase_key port_file\n\t-i - import from a file\n\t-e - "
      u"export to a file";
  if (args.size() != 4 || args[1].size() < 2 || args[1][0] != '-') {
    return usage;
  }
  const TransferOperation* operation = nullptr;
  if (args[1][1] == 'i') operation = &transfers.importFromFile;
  if (args[1][1] == 'e') operation = &transfers.exportToFile;
  if (operation == nullptr) return usage;

  std::u16string key;
  if (!Utf8ToUtf16(args[2], &key)) {
    return u"The metabase key is not valid UTF-8";
  }
  // A file name is bytes: whatever is not UTF-8 in it is carried through.
  const std::u16string file = DecodePathBytes(args[3]);
  if (NamesStandardOutput(args[3])) *text = &err;
  try {
    return (*operation)(key, file, **text);
  } catch (const std::bad_alloc&) {
    // Nothing the operation held is left behind: its resources unwind.
    return statusText(StatusFromError(ERROR_NOT_ENOUGH_MEMORY));
  }
}

}  // namespace

int RunMbport(const std::vector<std::string>& args, bool framework_ok,
              const Transfers& transfers, Console& out, Console& err) {
  Console* text = &out;
  const std::u16string result = framework_ok
                                    ? Result(args, transfers, err, &text)
                                    : u"Fatal Error: MFC initialization failed";
  const int printed = text->Print(result + u"\n");
  const bool flushed = text->Flush();
  if (!flushed || printed < 0 || printed > kMaxExitStatus) {
    return kMaxExitStatus;
  }
  return printed;
}

}  // namespace mb
