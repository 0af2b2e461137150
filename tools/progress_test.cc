/*
 * Tests the progress line with a hand-moved clock and a sink that collects the text, so timing and
 * control sequences can be compared exactly. The tests of ProgressWanted use a real
 * pseudo-terminal and a pipe instead, because the answer depends on the descriptor and on TERM.
 */
#include "tools/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "tests/scoped_env.h"

namespace mb {
namespace {

using std::chrono::milliseconds;

// Both functions capture this, so a Progress made from them has to be destroyed before the
// fixture, as a local variable in a test is.
class ProgressTest : public ::testing::Test {
 protected:
  Progress::Clock Clock() {
    return [this] { return std::chrono::steady_clock::time_point(now_); };
  }
  Progress::Sink Sink() {
    return [this](std::string_view text) { drawn_ += text; };
  }
  // Calls Update often enough for the clock to be read once.
  void Update(Progress& progress, std::uint64_t done) {
    // 256 must match the private kCallsPerClockRead. Start resets the call count, so whole batches
    // of 256 read the clock on their last call.
    for (int i = 0; i < 256; ++i) progress.Update(done);
  }

  milliseconds now_{1000};
  std::string drawn_;
};

TEST_F(ProgressTest, DrawsAtMostEveryIntervalAndErasesAtTheEnd) {
  int flushes = 0;
  {
    Progress progress(Sink(), Clock(), [&] { ++flushes; });
    progress.Start("plan", Progress::Unit::kBytes, 8 << 20);
    // No time has passed since Start, and the first draw is due 250 ms after it.
    Update(progress, 1 << 20);
    EXPECT_EQ(drawn_, "");  // short work shows nothing
    now_ += milliseconds(500);
    // 2 MiB in 0.5 s is 4.0 MiB/s. The clock is at 1500 ms, so the next draw is due at 1750.
    Update(progress, 2 << 20);
    EXPECT_EQ(drawn_, "\r\033[Kplan: 2.0 of 8.0 MiB, 4.0 MiB/s");
    EXPECT_TRUE(progress.drawn());
    now_ += milliseconds(100);  // within the interval: not redrawn
    Update(progress, 3 << 20);
    EXPECT_EQ(flushes, 1);
    // The clock is now at 1800 ms, past 1750. The rate covers the whole stage: 4 MiB in 0.8 s is
    // 5.0 MiB/s.
    now_ += milliseconds(200);
    drawn_.clear();
    Update(progress, 4 << 20);
    EXPECT_EQ(drawn_, "\r\033[Kplan: 4.0 of 8.0 MiB, 5.0 MiB/s");
    EXPECT_EQ(flushes, 2);

    // A line of output in between: erased once, drawn again later.
    drawn_.clear();
    progress.Erase();
    progress.Erase();
    EXPECT_EQ(drawn_, "\r\033[K");
    EXPECT_FALSE(progress.drawn());
    drawn_.clear();
  }
  EXPECT_EQ(drawn_, "");  // nothing drawn any more: nothing to erase
}

TEST_F(ProgressTest, DestructionErasesADrawnLine) {
  {
    Progress progress(Sink(), Clock());
    progress.Start("tree", Progress::Unit::kKeys);
    now_ += milliseconds(1000);
    Update(progress, 1500);
    EXPECT_EQ(drawn_, "\r\033[Ktree: 1500 keys, 1500 keys/s");
  }
  EXPECT_TRUE(drawn_.ends_with("keys/s\r\033[K"));
}

TEST_F(ProgressTest, EachStageCountsFromItsOwnStart) {
  Progress progress(Sink(), Clock());
  progress.Start("restore: checking", Progress::Unit::kBytes, 2 << 20);
  now_ += milliseconds(1000);
  Update(progress, 2 << 20);
  // The new stage starts at 2000 ms, so its first draw is due at 2250.
  progress.Start("restore: writing", Progress::Unit::kBytes, 2 << 20);
  drawn_.clear();
  now_ += milliseconds(100);
  Update(progress, 1 << 20);
  EXPECT_EQ(drawn_, "");  // a new stage waits its first interval again
  // At 2500 ms the stage is 0.5 s old, giving 2.0 MiB/s. Measured from the first stage's start it
  // would be 0.7.
  now_ += milliseconds(400);
  Update(progress, 1 << 20);
  EXPECT_EQ(drawn_, "\r\033[Krestore: writing: 1.0 of 2.0 MiB, 2.0 MiB/s");
}

TEST(ProgressLineTest, Forms) {
  using U = Progress::Unit;
  EXPECT_EQ(Progress::Line("plan", U::kBytes, 0, 0, 0), "plan: 0.0 MiB");
  EXPECT_EQ(Progress::Line("plan", U::kBytes, 3 << 19, 0, 0.5),
            "plan: 1.5 MiB, 3.0 MiB/s");
  // 10 keys in 4 s is 2.5, which the formatting rounds to the even neighbour, 2.
  EXPECT_EQ(Progress::Line("tree", U::kKeys, 10, 0, 4),
            "tree: 10 keys, 2 keys/s");
}

TEST(ProgressWantedTest, OnlyOnATerminalAndNotWhenQuiet) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Sets TERM so that the result does not depend on the environment the tests run in.
  ScopedEnv term("TERM", "xterm-256color");
  EXPECT_TRUE(ProgressWanted(slave, false));
  EXPECT_FALSE(ProgressWanted(slave, true));
  EXPECT_FALSE(ProgressWanted(pipe_fds[1], false));
  // A terminal that takes no control sequences, or does not say which it
  // takes, gets no line redrawn with them.
  for (const char* dumb : {"dumb", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(dumb == nullptr ? "TERM unset" : dumb);
    term.Set(dumb);
    EXPECT_FALSE(ProgressWanted(slave, false));
  }
  for (int fd : {master, slave, pipe_fds[0], pipe_fds[1]}) close(fd);
}

TEST(ProgressWantedTest, DefaultProgressDrawsNothing) {
  Progress progress;
  progress.Start("x", Progress::Unit::kKeys);
  // Enough calls to pass the clock-reading count 390 times, so an unguarded call to the empty
  // clock would show up here.
  for (int i = 0; i < 100000; ++i) progress.Update(i);
  EXPECT_FALSE(progress.drawn());
}

}  // namespace
}  // namespace mb
