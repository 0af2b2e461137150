/*
 * Encodes key paths, subkey names and records as port file items and gathers them in a buffer that
 * goes to the file when full. Item methods return nothing: a failed write sets a flag that Close
 * reports, so a caller must call Close to learn the outcome.
 */
#include "bench/port_sink.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "metabase/admin_base.h"
#include "port/port_format.h"

namespace mb::bench {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

}  // namespace

PortSink::PortSink(const std::string& path, bool durable)
    : path_(path),
      durable_(durable),
      fd_(open((durable ? path + ".new" : path).c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
  buffer_.reserve(kBufferSize);
}

PortSink::~PortSink() { (void)Close(); }

void PortSink::KeyPath(std::u16string_view path) {
  StringItem(kKeyPathCode, path);
}

void PortSink::SubkeyName(std::u16string_view name) {
  StringItem(kSubkeyNameCode, name);
}

void PortSink::StringItem(std::uint32_t code, std::u16string_view text) {
  scratch_.clear();
  AppendStringItem(static_cast<PortCode>(code), text, &scratch_);
  Append(scratch_);
}

void PortSink::Record(std::uint32_t identifier, std::uint32_t attributes,
                      std::uint32_t user_type, std::uint32_t data_type,
                      std::uint32_t data_tag, std::string_view value) {
  METADATA_RECORD record;
  record.identifier = identifier;
  record.attributes = attributes;
  record.userType = user_type;
  record.dataType = data_type;
  record.dataTag = data_tag;
  record.dataLen = static_cast<std::uint32_t>(value.size());
  scratch_.clear();
  AppendRecordItemHead(record, &scratch_);
  Append(scratch_);
  Append(value);
}

void PortSink::Append(std::string_view bytes) {
  // A piece larger than the buffer is still taken whole: 100,000 bytes first flush what is held,
  // then grow the buffer until the next flush.
  if (buffer_.size() + bytes.size() > kBufferSize) Flush();
  buffer_.append(bytes);
}

void PortSink::Flush() {
  std::size_t done = 0;
  while (fd_ >= 0 && done < buffer_.size()) {
    const ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n <= 0) {
      failed_ = true;
      break;
    }
    // write may take only part of the bytes, so the loop resumes after those done.
    done += static_cast<std::size_t>(n);
  }
  // Cleared after a failure too, so unwritten bytes are dropped while failed_ stays set.
  buffer_.clear();
}

bool PortSink::Close() {
  if (fd_ < 0) return false;
  Flush();
  // Synced before the rename, so path never names a file whose bytes may not be on disk.
  if (durable_ && fsync(fd_) != 0) failed_ = true;
  if (close(fd_) != 0) failed_ = true;
  // Makes the destructor's Close a no-op after an explicit one; a second call returns false.
  fd_ = -1;
  if (durable_ && !failed_) {
    failed_ = rename((path_ + ".new").c_str(), path_.c_str()) != 0;
    const std::size_t slash = path_.rfind('/');
    // "out/a" gives "out/", and a bare "a" gives "."; syncing that directory makes the rename
    // itself durable.
    const std::string folder =
        slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)fsync(dir);
      close(dir);
    }
  }
  return !failed_;
}

}  // namespace mb::bench
