// The mbport command line: checks its arguments, runs one transfer
// operation and prints its result as the last line.
#ifndef MBPORT_CLI_DRIVER_H_
#define MBPORT_CLI_DRIVER_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"

namespace mb {

// A transfer operation: (metabase_key, port_file) to a result text. Its
// progress lines go to text, which outlives the call.
using TransferOperation = std::function<std::u16string(
    const std::u16string& key, const std::u16string& file, Console& text)>;

struct Transfers {
  TransferOperation importFromFile;
  TransferOperation exportToFile;
};

// Runs mbport. args are the process's arguments as typed (UTF-8; the port
// file name may be any bytes, carried as platform/utf.h's DecodePathBytes
// says), argument 0 included; framework_ok is what the start-up reported.
// Prints the result text and a newline to out and returns the exit status: the
// number of UTF-16 code units printed (so 1 on success), 255 when that exceeds
// 255 or the print failed. When the port file is standard output itself, the
// operation's lines and the result go to err instead, so that the data is
// never mixed with text; the status is counted the same way.
int RunMbport(const std::vector<std::string>& args, bool framework_ok,
              const Transfers& transfers, Console& out, Console& err);

}  // namespace mb

#endif  // MBPORT_CLI_DRIVER_H_
