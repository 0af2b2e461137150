// Buffered output to a port file that replaces its target only when
// complete.
//
// For a regular (or not yet existing) target, bytes go to a new file in the
// target's folder (mode 0600, or the old file's read and write bits), which
// Commit syncs and puts in the target's place with one rename. Until then
// the target is untouched. The new file has no name while it is written
// (O_TMPFILE); with no target yet it is linked straight to the target's
// name, so a process killed at any moment leaves nothing behind. Replacing
// a target takes a hidden name first, for the rename; where the file
// system cannot make unnamed files the new file is made under a hidden
// name for the whole export. A hidden name is the target's with this
// program's own infix (".NAME.mbport-new-XXXXXX", ".NAME.mbport-tmp-
// XXXXXX"), and the file carries a mark naming its target (an extended
// attribute, where the file system keeps them). A writer destroyed without
// a successful Commit removes its hidden file; one killed leaves it, and
// the next writer of the same target removes what writers of that target
// that are gone left behind (each holds a lock on its file while it
// lives). No other file is ever removed: not one of another target, not
// one of a name like a hidden one that lacks the mark. A target that is a
// symbolic link is followed, so the file it names is replaced. A target
// that exists and is not a regular file (a device, a FIFO, a pipe) is
// written directly.
#ifndef MBPORT_PORT_FILE_WRITER_H_
#define MBPORT_PORT_FILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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
  // Prepares to write to the open descriptor fd (standard output) directly,
  // through a descriptor of its own; fd stays open.
  [[nodiscard]] bool OpenDescriptor(int fd);

  // Buffers n bytes. Returns false when a flush that this write caused fell
  // short; the writer then refuses every later write. Inline, as an export
  // writes each item in two or three small pieces.
  [[nodiscard]] bool Write(const void* data, std::size_t n) {
    if (n < room_) {
      // An empty value's data may be null, which memcpy must not be given.
      if (n != 0) std::memcpy(buffer_.get() + (kBufferSize - room_), data, n);
      room_ -= n;
      return true;
    }
    return WriteThrough(data, n);
  }

  enum class CommitResult { kOk, kWriteFailed, kReplaceFailed };
  // Flushes, syncs, closes and puts the new file in the target's place.
  [[nodiscard]] CommitResult Commit();

  // Gives up: closes and removes the new file, leaving the target as it was.
  void Abandon();

  // Whether the target itself is written, not a new file (it is not a
  // regular file): then what was written stays written, even abandoned.
  bool direct() const { return direct_; }

  // For tests: what the real world would have to be arranged for.
  struct Faults {
    bool no_unnamed_files = false;  // as where there are no O_TMPFILE files
    bool no_marks = false;          // as where there are no extended attributes
    bool die_before_replace = false;  // _exit(1) once the new file has its
                                      // hidden name, before the rename
    // On a file system that keeps no marks, a file made under its hidden
    // name is a leftover only when older than this (its writer locks it an
    // instant after making it).
    int leftover_age_seconds = 10;
    // Runs just before the new file is renamed over the target, as another
    // process could then (another export into the same folder).
    std::function<void()> before_rename = nullptr;
  };
  static Faults& faults();

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  // A new file's bytes are handed to the disk every this many bytes, as
  // they are written, so that the sync at the commit has little left to do.
  static constexpr std::uint64_t kWriteBehind = 8 * 1024 * 1024;

  // Write's way when the bytes do not fit in what is left of the buffer,
  // or when the writer is not open or has failed.
  [[nodiscard]] bool WriteThrough(const void* data, std::size_t n);
  [[nodiscard]] bool Flush();
  // Makes the buffer's whole room available, allocating it the first time.
  void StartBuffer();
  void Fail() {
    failed_ = true;
    room_ = 0;
  }
  // Writes n bytes at data, then starts the disk's writing of what has
  // gone since the last start, once kWriteBehind bytes have.
  [[nodiscard]] bool WriteOut(const char* data, std::size_t n);
  // Gives the unnamed file a name: the target's own when there is no
  // target yet, else a fresh hidden one in temp_ for the rename.
  [[nodiscard]] bool LinkUnnamed();

  int fd_ = -1;
  bool failed_ = false;
  bool direct_ = false;   // writing the target itself
  bool unnamed_ = false;  // fd_ is an O_TMPFILE file not yet linked
  std::string target_;    // the file to replace, links followed
  std::string temp_;      // the new file's name, while it has one
  // kBufferSize bytes, from the first Open; the first kBufferSize - room_
  // of them are waiting to be written.
  std::unique_ptr<char[]> buffer_;
  // What the buffer can still take while the writer is open and has not
  // failed; 0 otherwise, so that Write's one test sends every call of a
  // closed or failed writer the slow way.
  std::size_t room_ = 0;
  std::uint64_t written_ = 0;  // bytes written to fd_
  std::uint64_t handed_ = 0;   // of which the disk was told to write
};

}  // namespace mb

#endif  // MBPORT_PORT_FILE_WRITER_H_
