// How soon mbctl watch prints a change: a watcher of /Bench runs as its own
// process; this one makes small writes to /Bench, one at a time, each after
// the watcher has gone back to waiting, and times each from the moment its
// commit begins (CloseKey is called) to the moment the watcher's line for
// it arrives through a pipe. Prints the median, the 90th percentile and
// the largest, in milliseconds, as one line.
//
// usage: mbwatchbench --mbctl PATH --db LOCATION [--writes N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metabase/admin_base.h"
#include "platform/com.h"
#include "store/registration.h"

namespace mb {
namespace {

using Clock = std::chrono::steady_clock;

int Fail(const std::string& why) {
  std::fprintf(stderr, "mbwatchbench: %s\n", why.c_str());
  return 1;
}

// One write of one item to /Bench, committed; *commit_began is when
// CloseKey was called.
bool Write(std::uint32_t value, Clock::time_point* commit_began) {
  void* out = nullptr;
  if (CoCreateInstance(CLSID_MSAdminBase, nullptr, CLSCTX_INPROC_SERVER,
                       IID_IMSAdminBase, &out) < 0) {
    return false;
  }
  auto* base = static_cast<IMSAdminBase*>(out);
  METADATA_HANDLE h = 0;
  unsigned char bytes[4];
  std::memcpy(bytes, &value, 4);
  METADATA_RECORD r{1, 0, 0, DWORD_METADATA, sizeof bytes, bytes, 0};
  bool ok = base->OpenKey(METADATA_MASTER_ROOT_HANDLE, u"",
                          METADATA_PERMISSION_WRITE, 10000, &h) >= 0;
  if (ok) {
    const HRESULT added = base->AddKey(h, u"/Bench");
    ok = added >= 0 || (static_cast<std::uint32_t>(added) & 0xFFFF) == 183;
  }
  ok = ok && base->SetData(h, u"/Bench", &r) >= 0;
  *commit_began = Clock::now();
  ok = ok && base->CloseKey(h) >= 0;
  base->Release();
  return ok;
}

// Reads one line from fd within timeout; false at its end or on time-out.
bool ReadLine(int fd, std::string* pending, std::string* line, int timeout_ms) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (const std::size_t nl = pending->find('\n'); nl != std::string::npos) {
      *line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending->append(buffer, static_cast<std::size_t>(n));
  }
}

int Main(int argc, char** argv) {
  std::string mbctl, db;
  int writes = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mbctl") {
      mbctl = argv[i + 1];
    } else if (flag == "--db") {
      db = argv[i + 1];
    } else if (flag == "--writes") {
      writes = std::atoi(argv[i + 1]);
    }
  }
  if (mbctl.empty() || db.empty() || writes < 1) {
    return Fail("usage: mbwatchbench --mbctl PATH --db LOCATION [--writes N]");
  }
  if (CoInitialize(nullptr) < 0) return Fail("no COM runtime");
  RegisterMetabaseStore(db);
  Clock::time_point began;
  if (!Write(0, &began)) return Fail("cannot write the store " + db);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return Fail("no pipe");
  const pid_t watcher = fork();
  if (watcher == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl(mbctl.c_str(), "mbctl", "--db", db.c_str(), "watch", "/Bench",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string pending, line;
  // Until the watcher has started, a write may come before it: write until
  // it prints one.
  std::uint32_t value = 1;
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    if (!Write(value++, &began)) return Fail("cannot write the store");
    started = ReadLine(pipe_fds[0], &pending, &line, 100);
  }
  if (!started) return Fail("the watcher prints nothing");
  // Drain what the warm-up left.
  while (ReadLine(pipe_fds[0], &pending, &line, 300)) {
  }

  std::vector<double> ms;
  for (int i = 0; i < writes; ++i) {
    usleep(30 * 1000);  // the watcher is waiting again
    if (!Write(value++, &began)) return Fail("cannot write the store");
    if (!ReadLine(pipe_fds[0], &pending, &line, 10000)) {
      return Fail("the watcher printed no line for write " +
                  std::to_string(i + 1));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began)
                     .count());
  }
  kill(watcher, SIGTERM);
  int status = 0;
  waitpid(watcher, &status, 0);
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))];
  };
  std::printf("%d writes: median %.1f ms, p90 %.1f ms, max %.1f ms\n", writes,
              at(0.5), at(0.9), ms.back());
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  CoUninitialize();
  return clean ? 0 : Fail("the watcher did not end cleanly");
}

}  // namespace
}  // namespace mb

int main(int argc, char** argv) { return mb::Main(argc, argv); }
