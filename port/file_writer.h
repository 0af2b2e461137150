// Buffered output to a port file that replaces its target only when
// complete.
//
// For a regular (or not yet existing) target, bytes go to a new file in the
// target's folder (mode 0600, or the old file's read and write bits), which
// Commit syncs
// and puts in the target's place with one rename. Until then the target is
// untouched. The new file has no name while it is written (O_TMPFILE), so
// a process killed half way leaves nothing behind; where the file system
// cannot make unnamed files it is created exclusively under a hidden name
// beside the target, and a writer destroyed without a successful Commit
// removes it. A target that is a symbolic link is followed, so the file it
// names is replaced. A target that exists and is not a regular file (a
// device, a FIFO) is written directly.
#ifndef MBPORT_PORT_FILE_WRITER_H_
#define MBPORT_PORT_FILE_WRITER_H_

#include <cstddef>
#include <string>

namespace mb {

class PortFileWriter {
 public:
  PortFileWriter() = default;
  ~PortFileWriter();
  PortFileWriter(const PortFileWriter&) = delete;
  PortFileWriter& operator=(const PortFileWriter&) = delete;

  // Prepares to write target (a path in the file system's bytes). Returns
  // false when no file can be opened for it.
  [[nodiscard]] bool Open(const std::string& target);

  // Buffers n bytes. Returns false when a flush that this write caused fell
  // short; the writer then refuses every later write.
  [[nodiscard]] bool Write(const void* data, std::size_t n);

  enum class CommitResult { kOk, kWriteFailed, kReplaceFailed };
  // Flushes, syncs, closes and puts the new file in the target's place.
  [[nodiscard]] CommitResult Commit();

  // Gives up: closes and removes the new file, leaving the target as it was.
  void Abandon();

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  [[nodiscard]] bool Flush();
  // Gives the unnamed file a name: the target's own when there is no
  // target yet, else a fresh hidden one in temp_ for the rename.
  [[nodiscard]] bool LinkUnnamed();

  int fd_ = -1;
  bool failed_ = false;
  bool direct_ = false;   // writing the target itself
  bool unnamed_ = false;  // fd_ is an O_TMPFILE file not yet linked
  std::string target_;    // the file to replace, links followed
  std::string temp_;      // the new file's name, while it has one
  std::string buffer_;
};

}  // namespace mb

#endif  // MBPORT_PORT_FILE_WRITER_H_
