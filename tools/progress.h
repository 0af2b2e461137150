// A progress line for long work, on a terminal: what is done so far and its
// rate, redrawn at most a few times a second and erased at the end.
//
// Nothing is drawn before the first interval has passed, so short work
// shows nothing at all. When the program's own output goes to the same
// terminal, Erase before printing a line keeps the two apart; the next
// redraw flushes that output first.
#ifndef MBPORT_TOOLS_PROGRESS_H_
#define MBPORT_TOOLS_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mb {

// Whether progress belongs on descriptor fd: it is a terminal that takes
// control sequences (TERM set, and not "dumb") and the user did not ask for
// quiet.
[[nodiscard]] bool ProgressWanted(int fd, bool quiet);

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Receives what to write to the terminal, control sequences included.
  using Sink = std::function<void(std::string_view)>;

  enum class Unit { kBytes, kKeys };

  // A progress that draws nothing.
  Progress() = default;
  // Draws to sink, timed by clock. before_draw runs ahead of every redraw
  // (mbctl flushes its standard output there).
  Progress(Sink sink, Clock clock, std::function<void()> before_draw = {});
  // Erases what is drawn.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts counting again for a new stage of the work, e.g. "plan" or
  // "restore: writing"; total is the amount expected, 0 when unknown.
  void Start(std::string label, Unit unit, std::uint64_t total = 0);
  // The amount done so far in the current stage. Cheap: the clock is read
  // only every so many calls.
  void Update(std::uint64_t done);
  // Removes the line, if one is drawn; the next redraw draws it again.
  void Erase();
  bool drawn() const { return drawn_; }

  // The line as drawn, for tests: e.g. "plan: 12.0 of 94.0 MiB, 3.1 MiB/s".
  static std::string Line(std::string_view label, Unit unit, std::uint64_t done,
                          std::uint64_t total, double seconds);

 private:
  static constexpr std::chrono::milliseconds kInterval{250};
  static constexpr unsigned kCallsPerClockRead = 256;

  Sink sink_;
  Clock clock_;
  std::function<void()> before_draw_;
  std::string label_;
  Unit unit_ = Unit::kKeys;
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point started_, next_draw_;
  unsigned calls_ = 0;
  bool drawn_ = false;
};

}  // namespace mb

#endif  // MBPORT_TOOLS_PROGRESS_H_
