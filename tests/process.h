// Runs a built program as a user would, for end-to-end tests.
#ifndef MBPORT_TESTS_PROCESS_H_
#define MBPORT_TESTS_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

// Runs the program as RunProcess does, its output going to /dev/null,
// stopped by the test at each system call that reads, writes, sends or
// receives (read, write and their p-, v- and pv- forms, sendto, sendmsg,
// recvfrom, recvmsg), and killed with SIGKILL just as it makes the one
// numbered kill_at (from 1), before that call has done anything; with
// kill_at 0 it runs to its end. *calls is set to the number of such calls
// it began. Returns its exit code, or 128 + SIGKILL when it was killed.
// Kills placed this way fall at the same point of the program's work
// however loaded the machine is.
int RunKilledAtCall(const std::string& program,
                    const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, std::uint64_t kill_at,
                    std::uint64_t* calls);

// Starts the program with its standard output going to a pipe whose
// reading end *out is set to, its standard error to /dev/null; returns its
// pid.
pid_t StartProcessWithOutput(const std::string& program,
                             const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, int* out);

// Reads from fd until what was read ends with line and a newline, for a
// program that says it is ready; false if fd ends first.
bool WaitForLine(int fd, const std::string& line);

// A program running in the background with its standard output and error
// going to pipes the test reads while it runs: waits for its output are
// waits for what it writes, never for a time. The object owns the program:
// destroying it kills the program (SIGKILL) if it still runs, and reaps it.
class PipedProcess {
 public:
  PipedProcess(const std::string& program, const std::vector<std::string>& argv,
               const std::vector<std::string>& env = {});
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // Read until standard output (error) holds at least n lines, or until the
  // program closed it; return all of it read so far.
  const std::string& AwaitOutLines(std::size_t n);
  const std::string& AwaitErrLines(std::size_t n);
  // Reads what the program writes for at most ms milliseconds, returning
  // as soon as anything came or both outputs closed; true if either grew or
  // closed. For a test that must nudge the program until it shows
  // something: it paces the nudges, and asserts nothing about time.
  bool AwaitAnyOutput(int ms);
  // Sends sig, reads both outputs to their end and reaps the program;
  // returns its exit code, or 128 + signal. Once only.
  int Stop(int sig);

  // Whether standard output is still open: the program may write more.
  bool OutputOpen() const { return fds_[0] >= 0; }
  // What was read so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits at most ms (forever when negative) for either output, appends
  // what is there; false when both are closed or nothing came.
  bool Pump(int ms);

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // reading ends of standard output and error
  std::string out_;
  std::string err_;
};

// Waits for pid; returns its exit code, or 128 + signal.
int WaitProcess(pid_t pid);

// Returns true, with *exit_code set as WaitProcess sets it, when pid has
// ended; false while it runs.
bool ProcessEnded(pid_t pid, int* exit_code);

}  // namespace mb

#endif  // MBPORT_TESTS_PROCESS_H_
