// Fuzz input handed to code that opens files by name.
#ifndef MBPORT_FUZZ_FUZZ_INPUT_H_
#define MBPORT_FUZZ_FUZZ_INPUT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace mb {

// One in-memory regular file, reused for every input of the process; Put
// replaces its contents and returns a name that opens it from the start.
class FuzzInputFile {
 public:
  FuzzInputFile() : fd_(memfd_create("port-file", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    name_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  FuzzInputFile(const FuzzInputFile&) = delete;
  FuzzInputFile& operator=(const FuzzInputFile&) = delete;

  const std::string& Put(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) {
      std::abort();
    }
    return name_;
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace mb

#endif  // MBPORT_FUZZ_FUZZ_INPUT_H_
