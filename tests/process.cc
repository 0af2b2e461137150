/*
 * Starts programs with fork and execve and collects their output and exit status for the tests.
 * Every launch goes through one helper that merges the environment and redirects output; the
 * callers differ in where that output goes and in who waits. Output is read from pipes with poll
 * until the program closes them, and only then is the program reaped. One runner drives its
 * program with ptrace instead, to kill it at a chosen system call.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mb {
namespace {

// Strings and pointer arrays are built before fork, so the child makes only system calls between
// fork and exec. args and envp borrow from argv and environment, which must not change once the
// pointers are taken.
pid_t Spawn(const std::string& program, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, int out_fd, int err_fd,
            bool traced = false) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const std::string& entry : env) {
    // The name keeps its "=", so an entry for "PATH=" replaces that variable and leaves "PATHEXT="
    // alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment,
                  [&](const std::string& e) { return e.starts_with(name); });
    environment.push_back(entry);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 gives copies without the close-on-exec flag, so 1 and 2 survive the exec though the
    // descriptors passed in were opened with O_CLOEXEC.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // The program gets standard input, output and error alone: descriptors
    // the test run inherited (a build tool's, a job server's) would count
    // against a limit a test sets, and are none of the program's business.
    close_range(3, ~0u, 0);
    if (traced) {
      // Stopped until the tracer is ready; the exec stops it again.
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);
    }
    execve(program.c_str(), args.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the test, which exit would run and flush a second time.
    _exit(127);
  }
  return pid;
}

bool IsInputOrOutput(long number) {
  switch (number) {
    case SYS_read:
    case SYS_pread64:
    case SYS_readv:
    case SYS_preadv:
    case SYS_preadv2:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_sendto:
    case SYS_sendmsg:
      return true;
  }
  return false;
}

}  // namespace

int RunKilledAtCall(const std::string& program,
                    const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, std::uint64_t kill_at,
                    std::uint64_t* calls) {
  *calls = 0;
  // A sanitizer build's leak check stops the program's threads with ptrace
  // at its exit, which a traced program cannot: it is left out.
  std::vector<std::string> environment = env;
  const char* asan = getenv("ASAN_OPTIONS");
  // Added last, so Spawn drops an ASAN_OPTIONS entry from env in its favour. With "a=1" set in the
  // test's own environment the program gets "a=1:detect_leaks=0".
  environment.push_back(std::string("ASAN_OPTIONS=") +
                        (asan != nullptr ? std::string(asan) + ":" : "") +
                        "detect_leaks=0");
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid =
      Spawn(program, argv, environment, null, null, /*traced=*/true);
  close(null);
  int status = 0;
  // This first stop is the child's own SIGSTOP, raised before the exec. Options can be set only on
  // a stopped tracee, and the signal is dropped because signal_to_pass starts at 0.
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) std::abort();
  // The child dies with the test, should the test die first.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
  int signal_to_pass = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass) != 0) break;
    signal_to_pass = 0;
    if (waitpid(pid, &status, 0) != pid) std::abort();
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    // PTRACE_O_TRACESYSGOOD sets bit 0x80 in system call stops, which tells them from a real
    // SIGTRAP.
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info;
      // A call stops the program twice, at entry and at exit; only the entry counts. The increment
      // stands last, so it runs just for calls that passed the other tests. With kill_at 3 the
      // third such entry kills; with 0 the count, already 1 at its first test, never matches.
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid,
                 reinterpret_cast<void*>(sizeof info), &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY &&
          IsInputOrOutput(static_cast<long>(info.entry.nr)) &&
          ++*calls == kill_at) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
    } else if (sig != SIGTRAP && !(status >> 16)) {
      // Bits above 16 of the status mark a ptrace event such as the exec. A signal held back here
      // reaches the program only if the next PTRACE_SYSCALL hands it on.
      signal_to_pass = sig;  // the program's own, not the tracer's
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// pid must be a child not yet reaped. The loop repeats a wait that a signal interrupted.
int WaitProcess(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ProcessEnded(pid_t pid, int* exit_code) {
  int status = 0;
  // A true result has reaped the child, so pid must not be waited for again.
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

pid_t StartProcess(const std::string& program,
                   const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = Spawn(program, argv, env, null, null);
  close(null);
  return pid;
}

pid_t StartProcessWithOutput(const std::string& program,
                             const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, int* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = Spawn(program, argv, env, fds[1], null);
  close(null);
  // With the test's copy of the writing end left open, a reader would never see the end of the
  // output.
  close(fds[1]);
  *out = fds[0];
  return pid;
}

bool WaitForLine(int fd, const std::string& line) {
  const std::string wanted = line + "\n";
  std::string read_so_far;
  char c;
  while (!read_so_far.ends_with(wanted)) {
    // One byte at a time, so that nothing after the line is taken from fd and later readers still
    // find it.
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    read_so_far.push_back(c);
  }
  return true;
}

ProcessResult RunProcess(const std::string& program,
                         const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = Spawn(program, argv, env, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  ProcessResult result;
  // Both pipes are watched together: reading one to its end first could leave the program blocked
  // on the other once that is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a closed output is no longer reported.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  result.exit_code = WaitProcess(pid);
  return result;
}

PipedProcess::PipedProcess(const std::string& program,
                           const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  pid_ = Spawn(program, argv, env, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  fds_[0] = out[0];
  fds_[1] = err[0];
}

PipedProcess::~PipedProcess() {
  // Stop sets pid_ to -1, and kill with -1 would signal every process the test may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitProcess(pid_);
  }
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

bool PipedProcess::Pump(int ms) {
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  // With both closed, poll would have nothing to watch and a negative ms would wait forever.
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  int ready;
  while ((ready = poll(fds, 2, ms)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return false;
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(fds_[i], buffer, sizeof buffer);
    if (n > 0) {
      // An interrupted read leaves the descriptor open for the next call; end of file or another
      // error closes it, and the -1 is what OutputOpen and the Await loops look at.
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return true;
}

namespace {
// Counts newlines, so an unfinished last line is left out: "a\nb" holds one.
std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}
}  // namespace

const std::string& PipedProcess::AwaitOutLines(std::size_t n) {
  // Pump also drains standard error, so the program cannot stall on it while the test waits for
  // standard output.
  while (Lines(out_) < n && fds_[0] >= 0 && Pump(-1)) {
  }
  return out_;
}

const std::string& PipedProcess::AwaitErrLines(std::size_t n) {
  while (Lines(err_) < n && fds_[1] >= 0 && Pump(-1)) {
  }
  return err_;
}

bool PipedProcess::AwaitAnyOutput(int ms) { return Pump(ms); }

int PipedProcess::Stop(int sig) {
  kill(pid_, sig);
  // Reads on until both pipes close, since the program may still write while it handles sig and
  // must not block before it can exit.
  while (Pump(-1)) {
  }
  const int code = WaitProcess(pid_);
  // Keeps the destructor from signalling a pid that is already reaped and may belong to another
  // process.
  pid_ = -1;
  return code;
}

}  // namespace mb
