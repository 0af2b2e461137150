/*
 * Turns key rings into text files and back. Each operation that can fail returns an empty string
 * when it succeeds and otherwise one line saying what went wrong. A read passes from Read to
 * ReadOpen, which checks and loads the open file, and on to Parse, which fills the ring. Write
 * puts a ring into a new file beside the old and then moves or links it into place. AddNewKey
 * joins both under a lock taken before the read and held past the rename, so that writers at once
 * do not undo each other.
 */
#include "store/key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/secret_bytes.h"

namespace mb {
namespace {

constexpr std::string_view kFirstLine = "mbport-keys 1\n";
constexpr std::string_view kKeyWord = "key ";
// "key ", the identifier, a space, the material, the newline.
constexpr std::size_t kKeyLineSize = kKeyWord.size() + 16 + 1 + 64 + 1;
// With 256 keys of 86 bytes a line: 14 + 256 * 86 = 22030 bytes.
constexpr std::size_t kMaxFileSize =
    kFirstLine.size() + kMaxSealKeys * kKeyLineSize;

// The folder of path, "." for a bare name.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes folder and those above it that are missing, mode 0700.
bool MakeFolders(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  const std::string above = FolderOf(folder);
  // The recursion ends at "/" or ".", each of which FolderOf gives back as itself.
  if (above != folder && !MakeFolders(above)) return false;
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take just a part, so the rest goes round again.
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

KeyFile::KeyFile(std::string path) : path_(std::move(path)) {}

std::string KeyFile::Failed(const std::string& what) const {
  return "key file " + path_ + ": " + what;
}

std::string KeyFile::Parse(std::string_view text, KeyRing* ring) {
  ring->Clear();
  if (text.substr(0, kFirstLine.size()) != kFirstLine) {
    return "line 1 is not \"mbport-keys 1\", the first line of a key file";
  }
  std::size_t at = kFirstLine.size();
  unsigned char material[kSealKeySize];
  std::string failure;
  for (std::size_t line = 2; at < text.size() && failure.empty(); ++line) {
    const std::string where = "line " + std::to_string(line) + ": ";
    const std::string_view rest = text.substr(at);
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      failure = where + "it is not ended by a newline";
      break;
    }
    const std::string_view l = rest.substr(0, end);
    SealKeyId id = kNoSealKey;
    std::size_t hex_size = 0;
    // The length is checked first, as l[20] and the 64 digits from offset 21 need a line of 85
    // bytes: 4 + 16 + 1 + 64, the newline not counted. The conversion stops at a character that is
    // not a hex digit, so hex_size must come out as 32 too.
    if (l.size() + 1 != kKeyLineSize || l.substr(0, 4) != kKeyWord ||
        l[20] != ' ' || !ParseSealKeyId(l.substr(4, 16), &id) ||
        sodium_hex2bin(material, sizeof material, l.data() + 21, 64, nullptr,
                       &hex_size, nullptr) != 0 ||
        hex_size != kSealKeySize) {
      failure = where +
                "it is not \"key\", an identifier of 16 hex digits and a key "
                "of 64";
    } else if (ring->Find(id) != nullptr) {
      failure = where + "it holds key " + SealKeyIdText(id) + " a second time";
    } else if (ring->size() == kMaxSealKeys) {
      failure = where + "it holds more than " + std::to_string(kMaxSealKeys) +
                " keys";
    } else if (!ring->Add(id, material)) {
      failure = where + "no memory could be locked for its key";
    }
    at += end + 1;
  }
  // Failures in the loop set failure instead of returning, so that this wipe of the last key's
  // bytes is reached.
  sodium_memzero(material, sizeof material);
  if (failure.empty() && ring->empty()) failure = "it holds no key";
  if (!failure.empty()) ring->Clear();
  return failure;
}

// Checks fd, not the path, so that the type and mode are those of the very file whose bytes are
// read. The caller opens and closes it.
std::string KeyFile::ReadOpen(int fd, KeyRing* ring) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failed("it is not a regular file");
  // 066 is read and write for the group and for others: 0640 & 066 is 040 and refused, 0400 & 066
  // is 0 and accepted.
  if ((st.st_mode & 066) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    return "key file " + path_ + " has mode " + mode +
           ": its group or others may read or change it; chmod 600 " + path_;
  }
  SecretBytes text;
  // One byte more than the largest file, so that a longer one shows as got > kMaxFileSize without
  // being read to its end.
  if (!text.Resize(kMaxFileSize + 1))
    return Failed("no memory could be locked to read it");
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.chars() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Failed(std::string("cannot read it: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxFileSize) {
    return Failed("it is larger than a file of " +
                  std::to_string(kMaxSealKeys) + " keys");
  }
  text.Shrink(got);
  if (std::string r = Parse(text.view(), ring); !r.empty()) return Failed(r);
  return "";
}

std::string KeyFile::Read(KeyRing* ring, bool* missing) {
  ring->Clear();
  *missing = false;
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return "";
    }
    return Failed(std::string("cannot open it: ") + std::strerror(errno));
  }
  std::string r = ReadOpen(fd, ring);
  close(fd);
  return r;
}

std::string KeyFile::Write(const KeyRing& ring, bool replace, bool* exists) {
  *exists = false;
  const std::string folder = FolderOf(path_);
  if (!MakeFolders(folder)) {
    return Failed("cannot make its folder " + folder + ": " +
                  std::strerror(errno));
  }
  const std::size_t slash = path_.rfind('/');
  // Beside the target because rename and link do not cross file systems. For config/keys the name
  // is config/.keys.new- and six characters that mkostemp picks.
  std::string temp =
      folder + "/." +
      (slash == std::string::npos ? path_ : path_.substr(slash + 1)) +
      ".new-XXXXXX";
  // mkstemp makes the file 0600, for its owner alone.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return Failed("cannot make a new file in " + folder + ": " +
                  std::strerror(errno));
  }
  SecretBytes text;
  if (!text.Resize(kFirstLine.size() + ring.size() * kKeyLineSize)) {
    close(fd);
    unlink(temp.c_str());
    return Failed("no memory could be locked to write it");
  }
  std::memcpy(text.data(), kFirstLine.data(), kFirstLine.size());
  char* line = text.chars() + kFirstLine.size();
  for (std::size_t i = 0; i < ring.size(); ++i, line += kKeyLineSize) {
    // A line's 86 bytes: the word at 0, the identifier at 4, a space at 20, the digits at 21. The
    // digits and their ending 0 take 21 to 85, so the last line stays within the buffer.
    const std::string id = SealKeyIdText(ring.ids()[i]);
    std::memcpy(line, "key ", 4);
    std::memcpy(line + 4, id.data(), 16);
    line[20] = ' ';
    // 64 digits and the 0 sodium_bin2hex ends them with, which the newline
    // then replaces.
    sodium_bin2hex(line + 21, 65, ring.material(i), kSealKeySize);
    line[85] = '\n';
  }
  std::string failure;
  // Synced before it gets its name, so that a crash does not leave the name on a file whose bytes
  // were not stored.
  if (!WriteAll(fd, text.view()) || fsync(fd) != 0) {
    failure = Failed("cannot write a new file in " + folder + ": " +
                     std::strerror(errno));
  }
  close(fd);
  if (failure.empty()) {
    if (replace) {
      // rename replaces the name in one step; link below fails with EEXIST if the name is taken,
      // which is how the first of two creators wins.
      if (rename(temp.c_str(), path_.c_str()) != 0) {
        failure =
            Failed(std::string("cannot replace it: ") + std::strerror(errno));
      }
    } else if (link(temp.c_str(), path_.c_str()) != 0) {
      if (errno == EEXIST) {
        *exists = true;
      } else {
        failure =
            Failed(std::string("cannot make it: ") + std::strerror(errno));
      }
    }
  }
  // Once moved or linked into place, the name is the new file's, or
  // another's: this one goes.
  if (!replace || !failure.empty()) unlink(temp.c_str());
  if (failure.empty() && !*exists) {
    // The name itself is stored in the folder, which needs a sync of its own to outlast a crash.
    if (const int dir =
            open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
      if (fsync(dir) != 0) {
        failure = Failed(std::string("cannot sync its folder: ") +
                         std::strerror(errno));
      }
      close(dir);
    }
  }
  return failure;
}

std::string KeyFile::Create(KeyRing* ring) {
  bool made = false;
  return CreateFirst(ring, &made);
}

std::string KeyFile::CreateFirst(KeyRing* ring, bool* made) {
  *made = false;
  ring->Clear();
  SealKeyId id;
  if (!ring->AddNew(&id)) return Failed("no key could be made");
  bool exists = false;
  std::string r = Write(*ring, /*replace=*/false, &exists);
  if (!r.empty()) {
    ring->Clear();
    return r;
  }
  if (!exists) {
    *made = true;
    return "";
  }
  // Another process made the file first: its keys are the ones.
  bool missing = false;
  // Read clears the ring first, so the key made above, which was not put in the file, is dropped
  // for those that are there.
  r = Read(ring, &missing);
  if (r.empty() && missing) r = Failed("it went as it was made");
  return r;
}

std::string KeyFile::AddNewKey(KeyRing* ring, SealKeyId* id) {
  for (;;) {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      if (errno != ENOENT) {
        return Failed(std::string("cannot open it: ") + std::strerror(errno));
      }
      bool made = false;
      if (std::string r = CreateFirst(ring, &made); !r.empty()) return r;
      if (made) {
        *id = ring->newest();
        return "";
      }
      continue;  // made by another process meanwhile: a key is added to it
    }
    // The writers that add keys take turns on the lock of the file; a
    // file replaced while this one waited is locked again, as it is now.
    std::string r;
    // Two writers may open the same file and wait for its lock. The first renames a new file into
    // place; the second then holds a lock on the old one, whose inode is no longer the path's. It
    // starts over, as adding to the old keys would drop the first writer's key. The device is
    // compared too, since inode numbers are unique just within one.
    struct stat held, now;
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &held) != 0) {
      r = Failed(std::string("cannot lock it: ") + std::strerror(errno));
    } else if (stat(path_.c_str(), &now) != 0 || now.st_ino != held.st_ino ||
               now.st_dev != held.st_dev) {
      close(fd);
      continue;
    } else if (r = ReadOpen(fd, ring); r.empty()) {
      SealKeyId made;
      bool exists = false;
      if (!ring->AddNew(&made)) {
        r = Failed(ring->size() == kMaxSealKeys
                       ? "it holds " + std::to_string(kMaxSealKeys) +
                             " keys, the most a key file holds"
                       : std::string("no key could be made"));
      } else if (r = Write(*ring, /*replace=*/true, &exists); r.empty()) {
        *id = made;
      }
    }
    close(fd);  // which lets the lock go
    if (!r.empty()) ring->Clear();
    return r;
  }
}

}  // namespace mb
