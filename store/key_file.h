// The key file: the keys that seal and open secure items, kept outside the
// store, so that a copy of the store (its file, a backup, a reader's view
// of a PostgreSQL database) does not open its secure values. Machines that
// share a store share one key file.
//
// The file is text, every line ended by a newline, and nothing else:
//
//   mbport-keys 1
//   key ID MATERIAL            one line a key, oldest first: the last seals
//
// ID is the key's identifier in 16 hex digits, MATERIAL its 32 bytes in 64
// hex digits; an identifier appears once; at most kMaxSealKeys keys. The
// file must be a regular file that neither its group nor others may read
// or write (mode 0600 or stricter): another mode is refused, saying so.
//
// A file read is outside input: every line is checked, and a message about
// it names the line, never what it holds. Writers replace the file whole:
// a new file beside it, synced, then moved over it (a first file is linked
// into place, so that two first writers do not overwrite each other), so a
// reader sees the old keys or the new ones, never a part. Two writers that
// add keys at once take turns on a lock of the file, so that neither's key
// is lost.
#ifndef MBPORT_STORE_KEY_FILE_H_
#define MBPORT_STORE_KEY_FILE_H_

#include <string>
#include <string_view>

#include "store/key_ring.h"
#include "store/key_source.h"

namespace mb {

class KeyFile final : public KeySource {
 public:
  explicit KeyFile(std::string path);

  [[nodiscard]] std::string Read(KeyRing* ring, bool* missing) override;
  // Makes the file, and the folders above it that are missing (mode
  // 0700), with one new key, unless a file is there by then.
  [[nodiscard]] std::string Create(KeyRing* ring) override;
  const std::string& shown() const override { return path_; }

  // Adds a new key, the newest, making the file when there is none;
  // *ring then holds every key of the file and *id the new one's.
  [[nodiscard]] std::string AddNewKey(KeyRing* ring, SealKeyId* id);

  // The keys of a key file's text as read, or one line saying what is
  // wrong with it (never what it holds), "line N: ..." when a line is.
  [[nodiscard]] static std::string Parse(std::string_view text, KeyRing* ring);

 private:
  // Create's work; *made is false when another process made the file
  // first.
  [[nodiscard]] std::string CreateFirst(KeyRing* ring, bool* made);
  // Reads the open file fd into *ring, its mode checked.
  [[nodiscard]] std::string ReadOpen(int fd, KeyRing* ring);
  // Writes ring as the file: with replace, over the one there; else only
  // if there is none (*exists set when there was one).
  [[nodiscard]] std::string Write(const KeyRing& ring, bool replace,
                                  bool* exists);
  std::string Failed(const std::string& what) const;

  std::string path_;
};

}  // namespace mb

#endif  // MBPORT_STORE_KEY_FILE_H_
