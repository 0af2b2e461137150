// Buffered reads of a port file, bounded by what the file really holds.
#ifndef MBPORT_PORT_FILE_READER_H_
#define MBPORT_PORT_FILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace mb {

class PortFileReader {
 public:
  PortFileReader() = default;
  ~PortFileReader();
  PortFileReader(const PortFileReader&) = delete;
  PortFileReader& operator=(const PortFileReader&) = delete;

  // Opens path (the file system's bytes) for reading. Returns false when it
  // cannot be opened or names a folder.
  [[nodiscard]] bool Open(const std::string& path);
  // Reads from an open descriptor that the reader does not own.
  void Attach(int fd);

  // Reads up to n bytes into out; fewer only at the end of the file or on
  // an error. Returns the count read.
  [[nodiscard]] std::size_t Read(void* out, std::size_t n) {
    // The fields of a port file are a few bytes each: most reads are
    // served from the buffer here, without a call.
    if (n <= buffer_.size() - pos_) {
      std::memcpy(out, buffer_.data() + pos_, n);
      pos_ += n;
      offset_ += n;
      return n;
    }
    return ReadAcross(out, n);
  }

  // The bytes read ahead and not consumed yet, refilled first when none
  // are: empty only at the end of the file or on an error. Valid until
  // the next call; Consume says how many were used.
  std::string_view Buffered() {
    if (pos_ == buffer_.size()) Fill();
    return std::string_view(buffer_).substr(pos_);
  }
  // Consumes the first n bytes of what Buffered gave.
  void Consume(std::size_t n) {
    pos_ += n;
    offset_ += n;
  }

  // Replaces *out with exactly n bytes. Returns false when fewer remain. A
  // regular file is refused at once when n is more than it still holds;
  // from a pipe the bytes are taken in chunks, so memory grows only with
  // what really arrives.
  [[nodiscard]] bool ReadBlock(std::size_t n, std::string* out);

  // Passes over exactly n bytes, holding none of them: false when fewer
  // remain (a regular file is refused at once, a pipe read to its end).
  [[nodiscard]] bool Skip(std::uint64_t n);

  // Whether Rewind can go back: a regular file, not a pipe.
  bool seekable() const { return sized_; }
  // Goes back to where reading started, to read the same bytes again.
  // Returns false, reading on where it stood, when that cannot be done.
  [[nodiscard]] bool Rewind();

  // Bytes consumed so far.
  std::uint64_t offset() const { return offset_; }
  // The bytes a regular file held from where reading started; 0 when that
  // is not known (a pipe).
  std::uint64_t size() const { return sized_ ? size_ : 0; }

  void Close();

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Read of more than the buffer holds.
  std::size_t ReadAcross(void* out, std::size_t n);
  // Refills the buffer; false at the end of the file or on an error.
  bool Fill();

  int fd_ = -1;
  bool owned_ = false;
  bool sized_ = false;  // a regular file: size_ is known
  std::uint64_t size_ = 0;
  std::uint64_t start_ = 0;  // where reading started in a regular file
  std::uint64_t offset_ = 0;
  std::string buffer_;
  std::size_t pos_ = 0;  // next unread byte in buffer_
};

}  // namespace mb

#endif  // MBPORT_PORT_FILE_READER_H_
