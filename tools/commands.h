// mbctl's commands: one function each, from the parsed command line to an
// outcome, with their output through Output.
#ifndef MBPORT_TOOLS_COMMANDS_H_
#define MBPORT_TOOLS_COMMANDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/progress.h"
#include "tools/store_connection.h"

namespace mb {

// The exit status of a command line mbctl cannot take.
inline constexpr int kUsageStatus = 2;

// The command line, as typed (UTF-8); which fields a command reads is its
// own business.
struct Invocation {
  std::string location;                         // the store
  std::uint32_t wait_ms = kDefaultWriteWaitMs;  // for another writer
  bool quiet = false;
  bool show_secure = false;
  bool replace = false;
  bool json = false;   // --json: output as a JSON document
  bool value = false;  // get --value: the value alone
  std::string path;    // PATH or KEY; empty for the root where optional
  std::string file;    // a port file, or pack's JSON; "-" is standard input
  std::string target;  // the port file pack writes ("-": standard output),
                       // or diff's second operand
  std::string id;
  bool has_id = false;
  std::string type;
  std::vector<std::string> values;
  std::string attributes = "0";
  std::string user_type = "0";
  std::string action;  // key's: new or list
  std::string since;   // a revision, with its identity or not
  bool has_since = false;
  bool identity = false;              // rev --identity
  bool restart_if_rewritten = false;  // watch --restart-if-rewritten
};

// How a command ended: its exit status, and for a failure the one line
// for standard error (without the "mbctl: " that goes before it).
struct Outcome {
  int status = 0;
  std::string error;
};

// Standard output, a line at a time, and the progress line on standard
// error (when that is a terminal and quiet is not set). A drawn progress
// line is erased before output that goes to the same terminal.
class Output {
 public:
  explicit Output(bool quiet);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Line(std::string_view line);
  // Text as it is, for output made of whole lines already.
  void Text(std::string_view text);
  Progress& progress() { return progress_; }
  // Erases the progress line and flushes standard output; false when the
  // output could not be written.
  [[nodiscard]] bool Finish();

 private:
  bool erase_before_lines_;
  Progress progress_;
};

using Command = Outcome (*)(const Invocation&, Output&);

Outcome AddCommand(const Invocation& in, Output& out);
Outcome RmCommand(const Invocation& in, Output& out);
Outcome LsCommand(const Invocation& in, Output& out);
Outcome SetCommand(const Invocation& in, Output& out);
Outcome GetCommand(const Invocation& in, Output& out);
Outcome UnsetCommand(const Invocation& in, Output& out);
Outcome TreeCommand(const Invocation& in, Output& out);
// Every item of the subtree, one a line with its key's path in front.
Outcome FindCommand(const Invocation& in, Output& out);
// Exits 0 when in.path and in.target (each a key or a port file) hold the
// same, 1 when they differ, 2 when one cannot be read.
Outcome DiffCommand(const Invocation& in, Output& out);
Outcome DumpCommand(const Invocation& in, Output& out);
Outcome PackCommand(const Invocation& in, Output& out);
Outcome PlanCommand(const Invocation& in, Output& out);
Outcome RestoreCommand(const Invocation& in, Output& out);
// Exits 0 with one line when the store is sound; 1 with a line per problem
// (the first 20) and their count, or on a failure.
[[nodiscard]] Outcome CheckCommand(const Invocation& in, Output& out);
// Prints the store's newest revision: 0 before any change.
Outcome RevCommand(const Invocation& in, Output& out);
Outcome UpgradeCommand(const Invocation& in, Output& out);
Outcome KeyCommand(const Invocation& in, Output& out);
Outcome RekeyCommand(const Invocation& in, Output& out);
// Prints a line per committed change at in.path or below until SIGINT or
// SIGTERM, which end it with exit 0; exits 1 when the store no longer holds
// the history asked for.
Outcome WatchCommand(const Invocation& in, Output& out);

}  // namespace mb

#endif  // MBPORT_TOOLS_COMMANDS_H_
