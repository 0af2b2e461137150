/*
 * Reads a port file, or a stream such as a pipe, through one buffer. Open or Attach sets the
 * descriptor and resets the position, and Fill reloads the buffer once it is used up. offset_
 * counts the bytes handed out since the start; for a regular file, ReadBlock and Skip compare it
 * with size_ to refuse a length the file cannot hold before reading anything.
 */
#include "port/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mb {

PortFileReader::~PortFileReader() { Close(); }

bool PortFileReader::Open(const std::string& path) {
  Close();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A folder opens, but every read of it fails: that is no port file, and
  // must not pass for an empty one.
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    // Set after close, which could change errno itself.
    errno = EISDIR;
    return false;
  }
  Attach(fd);
  // Has to follow Attach, which clears it.
  owned_ = true;
  return true;
}

void PortFileReader::Attach(int fd) {
  fd_ = fd;
  owned_ = false;
  struct stat st;
  sized_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The size counts from the descriptor's current position: at 100 in a file of 250 bytes, size_
  // is 150 and start_ is 100.
  const off_t at = sized_ ? lseek(fd, 0, SEEK_CUR) : 0;
  size_ = sized_ && at >= 0 && st.st_size >= at
              ? static_cast<std::uint64_t>(st.st_size - at)
              : 0;
  start_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  buffer_.clear();
  pos_ = 0;
  offset_ = 0;
}

bool PortFileReader::Rewind() {
  if (fd_ < 0 || !sized_) return false;
  // Goes back to where reading began, which for an attached descriptor need not be the start of
  // the file.
  const off_t start = static_cast<off_t>(start_);
  if (lseek(fd_, start, SEEK_SET) != start) return false;
  buffer_.clear();
  pos_ = 0;
  offset_ = 0;
  return true;
}

void PortFileReader::Close() {
  // An attached descriptor stays open; it belongs to the caller.
  if (fd_ >= 0 && owned_) close(fd_);
  fd_ = -1;
}

bool PortFileReader::Fill() {
  if (fd_ < 0) return false;
  buffer_.resize(kBufferSize);
  ssize_t n;
  do {
    n = read(fd_, buffer_.data(), kBufferSize);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  pos_ = 0;
  // The end of the input and a read error look the same here: false, with an empty buffer.
  return n > 0;
}

std::size_t PortFileReader::ReadAcross(void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == buffer_.size() && !Fill()) break;
    const std::size_t take = std::min(n - done, buffer_.size() - pos_);
    std::memcpy(p + done, buffer_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  offset_ += done;
  return done;
}

bool PortFileReader::ReadBlock(std::size_t n, std::string* out) {
  out->clear();
  // The min keeps the subtraction from wrapping when more has been read than size_, as from a file
  // that grew: size 10 and offset 12 leave 0.
  if (sized_ && n > size_ - std::min(size_, offset_)) return false;
  // Room for it all at once where the file is known to hold it; from a pipe
  // a chunk at a time.
  if (sized_) out->reserve(n);
  while (out->size() < n) {
    // A huge n from a pipe thus costs at most one chunk of memory beyond what really arrives.
    const std::size_t chunk = std::min(n - out->size(), kBufferSize);
    const std::size_t start = out->size();
    out->resize(start + chunk);
    const std::size_t got = Read(out->data() + start, chunk);
    if (got < chunk) {
      // Trims *out to the bytes that arrived, which stay there although the result is false.
      out->resize(start + got);
      return false;
    }
  }
  return true;
}

bool PortFileReader::Skip(std::uint64_t n) {
  if (sized_ && n > size_ - std::min(size_, offset_)) return false;
  // Skipping by reading works on a pipe too and keeps offset_ in step.
  char chunk[4096];
  while (n > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof chunk));
    const std::size_t got = Read(chunk, want);
    n -= got;
    if (got < want) return false;
  }
  return true;
}

}  // namespace mb
