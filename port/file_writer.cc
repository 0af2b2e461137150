#include "port/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

namespace mb {
namespace {

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from path to the name of the file they lead to,
// which may not exist yet. Gives up (returning path as it stands) after a
// bounded number of links, as the system does.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) break;
    link.resize(static_cast<size_t>(n));
    path = link[0] == '/' ? link : DirName(path) + "/" + link;
  }
  return path;
}

constexpr size_t kRandomPart = 6;

// The two ways a new file is named beside its target, the program's own
// infix between the target's name and a random part. ".NAME.mbport-new-
// XXXXXX": an unnamed file, named only to be renamed over the target,
// locked and marked before it got the name. ".NAME.mbport-tmp-XXXXXX": a
// file made under its name where there are no unnamed files, locked and
// marked an instant after it was made.
constexpr std::string_view kLinkedInfix = ".mbport-new-";
constexpr std::string_view kMadeInfix = ".mbport-tmp-";

// The mark on the file itself, where the file system keeps extended
// attributes: its value is the name of the target the file was made for.
// A file that merely has a name like a new file's carries no such mark.
constexpr const char* kMarkAttribute = "user.mbport.new-file-for";

// The hidden name of a new file beside target, before its random part;
// the target's name is shortened where needed so that the whole fits.
std::string HiddenName(const std::string& target, std::string_view infix) {
  const std::string prefix = ".";
  const size_t room = NAME_MAX - prefix.size() - infix.size() - kRandomPart;
  return DirName(target) + "/" + prefix + BaseName(target).substr(0, room) +
         std::string(infix);
}

// Whether name is one a writer gives a new file for target (either way),
// and which.
bool IsHiddenName(std::string_view name, const std::string& target,
                  bool* made) {
  for (const std::string_view infix : {kLinkedInfix, kMadeInfix}) {
    const std::string hidden = BaseName(HiddenName(target, infix));
    if (name.size() != hidden.size() + kRandomPart ||
        !name.starts_with(hidden)) {
      continue;
    }
    for (char c : name.substr(hidden.size())) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    *made = infix == kMadeInfix;
    return true;
  }
  return false;
}

// Marks the new file fd for target. Where the file system keeps no
// extended attributes there is no mark, and the name alone tells.
void Mark(int fd, const std::string& target) {
  if (PortFileWriter::faults().no_marks) return;
  const std::string name = BaseName(target);
  (void)fsetxattr(fd, kMarkAttribute, name.data(), name.size(), 0);
}

enum class MarkFound { kForTarget, kNone, kNotKept };

// What mark the open file fd carries for target.
MarkFound ReadMark(int fd, const std::string& target) {
  if (PortFileWriter::faults().no_marks) return MarkFound::kNotKept;
  const std::string name = BaseName(target);
  std::string value(name.size() + 1, '\0');
  const ssize_t n = fgetxattr(fd, kMarkAttribute, value.data(), value.size());
  if (n < 0) return errno == ENOTSUP ? MarkFound::kNotKept : MarkFound::kNone;
  value.resize(static_cast<size_t>(n));
  return value == name ? MarkFound::kForTarget : MarkFound::kNone;
}

// Removes from target's folder the new files that writers of target left
// when they were killed, and nothing else: only a regular file of this
// user under a new file's name for target, that carries the mark for
// target (or, on a file system that keeps no marks, is older than a writer
// needs to lock a file it made under its name), that no writer holds a
// lock on (a writer locks its file before it marks it, and holds the lock
// to the end), and that is still under that name.
void RemoveLeftovers(const std::string& target) {
  DIR* dir = opendir(DirName(target).c_str());
  if (dir == nullptr) return;
  const int dir_fd = dirfd(dir);
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(dir)) {
    bool made = false;
    if (!IsHiddenName(entry->d_name, target, &made)) continue;
    const int fd =
        openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const MarkFound mark = ReadMark(fd, target);
      const bool ours =
          mark == MarkFound::kForTarget ||
          (mark == MarkFound::kNotKept &&
           (!made || now - held.st_mtime >=
                         PortFileWriter::faults().leftover_age_seconds));
      if (ours &&
          fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        (void)unlinkat(dir_fd, entry->d_name, 0);
      }
    }
    close(fd);
  }
  closedir(dir);
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t written = write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

PortFileWriter::Faults& PortFileWriter::faults() {
  static Faults faults;
  return faults;
}

PortFileWriter::~PortFileWriter() { Abandon(); }

bool PortFileWriter::Open(const std::string& target) {
  if (target.empty()) return false;
  // What the name leads to decides, before its links are read: a link's
  // text need not be a path (/proc/self/fd/1 reads as "pipe:[N]").
  struct stat st;
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    direct_ = true;
    fd_ = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) return false;
    StartBuffer();
    return true;
  }
  target_ = FollowLinks(target);
  // Refused here, not after the whole export, when the new file could not
  // get the target's name.
  if (BaseName(target_).size() > NAME_MAX || target_.size() >= PATH_MAX) {
    return false;
  }
  RemoveLeftovers(target_);
  fd_ = faults().no_unnamed_files
            ? -1
            : open(DirName(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                   0600);
  if (fd_ >= 0) {
    unnamed_ = true;
  } else {
    // No unnamed files here (or no folder, which mkstemp reports too).
    temp_ = HiddenName(target_, kMadeInfix) + std::string(kRandomPart, 'X');
    fd_ = mkstemp(temp_.data());  // O_EXCL, mode 0600
    if (fd_ < 0) {
      temp_.clear();
      return false;
    }
  }
  // Held until the file is closed: while it is, no other writer takes the
  // file for a leftover. Locked before it is marked, so that a marked file
  // without a lock is one whose writer is gone.
  (void)flock(fd_, LOCK_EX | LOCK_NB);
  Mark(fd_, target_);
  // A port file may hold secure items: a new one is for its owner alone,
  // and one that replaces a file keeps only that file's read and write
  // bits (never its execute, set-id or sticky bits).
  if (exists && fchmod(fd_, st.st_mode & 0666) != 0) {
    Abandon();
    return false;
  }
  StartBuffer();
  return true;
}

bool PortFileWriter::OpenDescriptor(int fd) {
  direct_ = true;
  fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) return false;
  StartBuffer();
  return true;
}

void PortFileWriter::StartBuffer() {
  if (buffer_ == nullptr) buffer_ = std::make_unique<char[]>(kBufferSize);
  room_ = kBufferSize;
}

bool PortFileWriter::WriteThrough(const void* data, std::size_t n) {
  if (failed_ || fd_ < 0 || !Flush()) return false;
  if (n >= kBufferSize) {
    if (!WriteOut(static_cast<const char*>(data), n)) Fail();
    return !failed_;
  }
  std::memcpy(buffer_.get(), data, n);
  room_ -= n;
  return true;
}

bool PortFileWriter::Flush() {
  const std::size_t used = kBufferSize - room_;
  if (used > 0 && !WriteOut(buffer_.get(), used)) {
    Fail();
    return false;
  }
  room_ = kBufferSize;
  return true;
}

bool PortFileWriter::WriteOut(const char* data, std::size_t n) {
  if (!WriteAll(fd_, data, n)) return false;
  written_ += n;
  // Only a new file: a device or FIFO written directly has no pages to
  // hand over. A failure here is the commit's sync's to report.
  if (!direct_ && written_ - handed_ >= kWriteBehind) {
    (void)sync_file_range(fd_, static_cast<off64_t>(handed_),
                          static_cast<off64_t>(written_ - handed_),
                          SYNC_FILE_RANGE_WRITE);
    handed_ = written_;
  }
  return true;
}

PortFileWriter::CommitResult PortFileWriter::Commit() {
  if (failed_ || fd_ < 0 || !Flush()) {
    Abandon();
    return CommitResult::kWriteFailed;
  }
  // Devices and FIFOs may not support syncing; that is not a write failure.
  const bool synced =
      fsync(fd_) == 0 || (direct_ && (errno == EINVAL || errno == EROFS));
  if (!synced) {
    Abandon();
    return CommitResult::kWriteFailed;
  }
  if (unnamed_ && !LinkUnnamed()) {
    Abandon();
    return CommitResult::kReplaceFailed;
  }
  // The lock that tells other writers the new file is no leftover stays,
  // on a second descriptor of the file, until the file has the target's
  // name: their clean-up would remove it otherwise.
  const int lock = direct_ || temp_.empty() ? -1 : dup(fd_);
  const bool closed = close(fd_) == 0;
  fd_ = -1;
  room_ = 0;
  if (!closed) {
    if (lock >= 0) close(lock);
    Abandon();
    return CommitResult::kWriteFailed;
  }
  if (direct_) return CommitResult::kOk;
  if (faults().before_rename) faults().before_rename();
  const bool renamed =
      temp_.empty() || rename(temp_.c_str(), target_.c_str()) == 0;
  if (lock >= 0) close(lock);
  if (!renamed) {
    Abandon();
    return CommitResult::kReplaceFailed;
  }
  temp_.clear();
  // Make the rename itself durable. The target is already replaced, so a
  // folder that cannot be synced is not reported as a failed export.
  const int dir = open(DirName(target_).c_str(), O_RDONLY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return CommitResult::kOk;
}

bool PortFileWriter::LinkUnnamed() {
  unnamed_ = false;
  // Linking through /proc needs no privilege; AT_EMPTY_PATH is the way
  // when /proc is not mounted.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  auto link_as = [&](const std::string& name) {
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
               AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    return errno == ENOENT &&
           linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
  };
  // No target yet: the new file simply gets its name, at once.
  if (link_as(target_)) return true;
  if (errno != EEXIST) return false;
  std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                          static_cast<unsigned>(std::random_device{}()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%0*x", static_cast<int>(kRandomPart),
                  static_cast<unsigned>(random() & 0xFFFFFF));
    temp_ = HiddenName(target_, kLinkedInfix) + suffix;
    if (link_as(temp_)) {
      if (faults().die_before_replace) _exit(1);
      return true;
    }
    temp_.clear();
    if (errno != EEXIST) return false;
  }
  return false;
}

void PortFileWriter::Abandon() {
  // An unnamed file vanishes with its descriptor.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  unnamed_ = false;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  room_ = 0;
}

}  // namespace mb
