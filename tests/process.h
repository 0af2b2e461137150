// Runs a built program as a user would, for end-to-end tests.
#ifndef MBPORT_TESTS_PROCESS_H_
#define MBPORT_TESTS_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace mb {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv as its arguments, argument 0 included,
// and extra environment entries "NAME=value" added; waits for it.
ProcessResult RunProcess(const std::string& program,
                         const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// Starts the program with its output going to /dev/null; returns its pid.
pid_t StartProcess(const std::string& program,
                   const std::vector<std::string>& argv,
                   const std::vector<std::string>& env = {});

// Waits for pid; returns its exit code, or 128 + signal.
int WaitProcess(pid_t pid);

// Returns true, with *exit_code set as WaitProcess sets it, when pid has
// ended; false while it runs.
bool ProcessEnded(pid_t pid, int* exit_code);

}  // namespace mb

#endif  // MBPORT_TESTS_PROCESS_H_
