/*
 * Draws a single status line that is rewritten in place. Start opens a stage and fixes its start
 * time. Update then passes two gates, a call count and a time interval, before it builds the text
 * with Line and hands it to the sink. drawn_ records whether a line is on the terminal, so Erase
 * writes only when there is something to clear.
 */
#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace mb {
namespace {

// "\r" back to the line's start, then clear to its end.
constexpr std::string_view kEraseLine = "\r\033[K";

// Bytes are shown in MiB with one decimal, keys as whole numbers, so 1572864 bytes give "1.5".
std::string Amount(Progress::Unit unit, double amount) {
  char text[32];
  if (unit == Progress::Unit::kBytes) {
    std::snprintf(text, sizeof text, "%.1f", amount / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.0f", amount);
  }
  return text;
}

}  // namespace

bool ProgressWanted(int fd, bool quiet) {
  if (quiet || isatty(fd) != 1) return false;
  // The line is redrawn with control sequences, which a terminal that says
  // it is dumb (or says nothing) does not take.
  const char* term = std::getenv("TERM");
  // The null test has to come first, as a string_view must not be built from a null pointer.
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

Progress::Progress(Sink sink, Clock clock, std::function<void()> before_draw)
    : sink_(std::move(sink)),
      clock_(std::move(clock)),
      before_draw_(std::move(before_draw)) {}

// This may call the sink, so whatever the sink refers to must outlive the object.
Progress::~Progress() { Erase(); }

// A line left by the previous stage stays on screen, and drawn_ stays set, until the next redraw
// or Erase.
void Progress::Start(std::string label, Unit unit, std::uint64_t total) {
  if (!sink_) return;
  label_ = std::move(label);
  unit_ = unit;
  total_ = total;
  started_ = clock_();
  next_draw_ = started_ + kInterval;
  calls_ = 0;
}

void Progress::Update(std::uint64_t done) {
  // The sink is tested first, so a default-made object never calls its empty clock.
  if (!sink_ || ++calls_ % kCallsPerClockRead != 0) return;
  const auto now = clock_();
  if (now < next_draw_) return;
  // Counted from now and not from the missed time, so a long pause is not followed by a burst of
  // redraws.
  next_draw_ = now + kInterval;
  if (before_draw_) before_draw_();
  const std::chrono::duration<double> elapsed = now - started_;
  std::string text(kEraseLine);
  text += Line(label_, unit_, done, total_, elapsed.count());
  sink_(text);
  drawn_ = true;
}

void Progress::Erase() {
  if (!drawn_) return;
  sink_(kEraseLine);
  drawn_ = false;
}

std::string Progress::Line(std::string_view label, Unit unit,
                           std::uint64_t done, std::uint64_t total,
                           double seconds) {
  const bool bytes = unit == Unit::kBytes;
  std::string line(label);
  line += ": ";
  line += Amount(unit, static_cast<double>(done));
  if (total > 0) {
    line += " of ";
    line += Amount(unit, static_cast<double>(total));
  }
  line += bytes ? " MiB" : " keys";
  // Guards the division; with no time elapsed the rate is left out.
  if (seconds > 0) {
    line += ", ";
    line += Amount(unit, static_cast<double>(done) / seconds);
    line += bytes ? " MiB/s" : " keys/s";
  }
  return line;
}

}  // namespace mb
