// Port file bytes written through a 64 KiB buffer straight to a file, for
// the benchmarks' generator and read limits. A read limit's file is made
// the way an export makes its file: a new file, synced, then renamed over
// the target, so that the limit does what an export must.
#ifndef MBPORT_BENCH_PORT_SINK_H_
#define MBPORT_BENCH_PORT_SINK_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace mb::bench {

class PortSink {
 public:
  // Creates or truncates path, or with durable a new file beside it that
  // Close syncs and renames to path; ok() tells whether that worked.
  explicit PortSink(const std::string& path, bool durable = false);
  ~PortSink();
  PortSink(const PortSink&) = delete;
  PortSink& operator=(const PortSink&) = delete;

  void KeyPath(std::u16string_view path);
  void SubkeyName(std::u16string_view name);
  void Record(std::uint32_t identifier, std::uint32_t attributes,
              std::uint32_t user_type, std::uint32_t data_type,
              std::uint32_t data_tag, std::string_view value);
  // Port file bytes as they are, records already encoded.
  void Bytes(std::string_view bytes) { Append(bytes); }

  // Writes what is buffered and closes; false if any write failed.
  [[nodiscard]] bool Close();
  bool ok() const { return fd_ >= 0 && !failed_; }

 private:
  void StringItem(std::uint32_t code, std::u16string_view text);
  void Append(std::string_view bytes);
  void Flush();

  std::string path_;
  bool durable_;
  int fd_ = -1;
  bool failed_ = false;
  std::string buffer_;
  std::string scratch_;  // a string item's bytes, reused
};

}  // namespace mb::bench

#endif  // MBPORT_BENCH_PORT_SINK_H_
