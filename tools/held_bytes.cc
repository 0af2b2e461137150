/*
 * Gathers bytes in memory_ and moves them to an unnamed file each time the bound is reached.
 * PassOn gives back the file first and then memory_, which holds what came last. The first failure
 * is kept for good: it drops what memory holds, and Append and PassOn do nothing from then on but
 * report it.
 */
#include "tools/held_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace mb {

HeldBytes::HeldBytes(std::string folder, std::size_t bound)
    : folder_(std::move(folder)), bound_(bound == 0 ? 1 : bound) {}

HeldBytes::~HeldBytes() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HeldBytes::TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

void HeldBytes::Fail(const char* what) {
  if (!failure_.empty()) return;
  failure_ = "cannot keep a temporary file in " + folder_ + " (" + what + ": " +
             std::strerror(errno) + ")";
  memory_.clear();
  memory_.shrink_to_fit();
}

void HeldBytes::Spill() {
  if (fd_ < 0) {
    // Never linked where another process could open it.
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These two errors are how open tells that the file system or the kernel has no O_TMPFILE. A
    // named file is then made and its name removed at once; other errors, such as a missing
    // folder, are reported as they are.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
      std::string name = folder_ + "/mbctl-output-XXXXXX";
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ < 0) return Fail("creating it");
  }
  const char* p = memory_.data();
  std::size_t left = memory_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return Fail("writing it");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  memory_.clear();
}

void HeldBytes::Append(std::string_view text) {
  if (!failure_.empty()) return;
  while (!text.empty()) {
    // There is room for at least one byte here, because the bound is at least 1 and a full memory_
    // is emptied before the loop goes on.
    const std::size_t room = bound_ - memory_.size();
    const std::size_t n = text.size() < room ? text.size() : room;
    memory_.append(text.substr(0, n));
    text.remove_prefix(n);
    if (memory_.size() == bound_) {
      Spill();
      if (!failure_.empty()) return;
    }
  }
}

std::string HeldBytes::PassOn(
    const std::function<void(std::string_view)>& write) {
  if (!failure_.empty()) return failure_;
  if (fd_ >= 0) {
    // Reading to the end leaves the file offset at the end again, so a later Spill still adds
    // after what is there.
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
      Fail("reading it back");
      return failure_;
    }
    std::vector<char> buffer(bound_);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Fail("reading it back");
        return failure_;
      }
      if (n == 0) break;
      write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  write(memory_);
  return "";
}

}  // namespace mb
