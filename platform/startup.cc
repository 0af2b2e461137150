/*
 * Prepares the standard descriptors, the SIGPIPE disposition and the buffer of standard output,
 * stopping at the first step that fails.
 */
#include "platform/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace mb {

bool InitApplicationFramework() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free descriptor, so with those below fd already open it should
    // return fd itself.
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return false;
  return std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16) == 0;
}

}  // namespace mb
