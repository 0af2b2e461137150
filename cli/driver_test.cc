/*
 * Runs RunMbport against two stub transfers, so argument checks, the choice of console and the
 * exit status are tested without a metabase. A test sets progress_ and result_, runs a command
 * line, then compares the status, the captured text and calls_, which the stubs append to. Tests
 * that loop over cases give each run a fresh output console, because captured text accumulates.
 */
#include "cli/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mb {
namespace {

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    // The stubs capture this and read progress_ and result_ when called, so a test may change
    // either between runs without rebuilding transfers_.
    transfers_.importFromFile = [this](const std::u16string& k,
                                       const std::u16string& f, Console& text) {
      calls_ += u"import(" + k + u"," + f + u")";
      (void)text.Print(progress_);
      return result_;
    };
    transfers_.exportToFile = [this](const std::u16string& k,
                                     const std::u16string& f, Console& text) {
      calls_ += u"export(" + k + u"," + f + u")";
      (void)text.Print(progress_);
      return result_;
    };
  }

  int Run(const std::vector<std::string>& args, bool framework_ok = true) {
    return RunMbport(args, framework_ok, transfers_, out_, err_);
  }

  Transfers transfers_;
  // Calls are appended without a separator, so comparing the whole string also proves how many
  // ran; a loop must clear it between cases.
  std::u16string calls_;
  std::u16string progress_;  // what each operation prints before its result
  std::u16string result_;
  CapturingConsole out_;
  CapturingConsole err_;
};

const std::u16string kUsageTail =
    u" -[i|e] metabase_key port_file\n\t-i - import from a file\n\t-e - "
    u"export to a file\n";

TEST_F(DriverTest, MalformedCommandLinesGiveUsage) {
  ASSERT_EQ(kUsageTail.size(), 79u);  // 78 and the newline
  // The first three have 1, 3 and 5 arguments instead of 4; the rest have the right count but a
  // bad option. "-" and "" are too short to have a second character to select by.
  const std::vector<std::vector<std::string>> cases = {
      {"x"},
      {"x", "-i", "/A"},
      {"x", "-i", "/A", "f", "extra"},
      {"x", "-x", "/A", "f"},
      {"x", "-", "/A", "f"},
      {"x", "-I", "/A", "f"},
      {"x", "-E", "/A", "f"},
      {"x", "i", "/A", "f"},
      {"x", "", "/A", "f"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "no arguments");
    CapturingConsole out;
    EXPECT_EQ(RunMbport(args, true, transfers_, out, err_), 80);
    EXPECT_EQ(out.text(), u"x" + kUsageTail);
  }
  EXPECT_EQ(calls_, u"");
}

TEST_F(DriverTest, UsageStartsWithArgumentZeroAsTyped) {
  // The status counts decoded text: eight ASCII characters and one é make 9, plus the tail's 79 is
  // 88. Counting the two bytes of é would give 89.
  EXPECT_EQ(Run({"./bin/mb\xC3\xA9"}), 88);
  EXPECT_EQ(out_.text(), u"./bin/mb\u00E9" + kUsageTail);
}

TEST_F(DriverTest, OnlyTheFirstTwoCharactersSelect) {
  struct Case {
    std::string option;
    std::u16string call;
  };
  const Case cases[] = {
      {"-i", u"import(/A,f.dat)"},      {"-e", u"export(/A,f.dat)"},
      {"-import", u"import(/A,f.dat)"}, {"-iz", u"import(/A,f.dat)"},
      {"-ex", u"export(/A,f.dat)"},     {"-e2", u"export(/A,f.dat)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    calls_.clear();
    CapturingConsole out;
    EXPECT_EQ(RunMbport({"mbport", c.option, "/A", "f.dat"}, true, transfers_,
                        out, err_),
              1);
    EXPECT_EQ(out.text(), u"\n");
    EXPECT_EQ(calls_, c.call);
  }
}

TEST_F(DriverTest, ExitStatusIsThePrintedLengthCappedAt255) {
  struct Case {
    std::size_t length;
    int status;
  };
  // The newline counts too, so 254 units give exactly 255. At 255 units the count is 256, which an
  // exit status cut to eight bits would turn into 0; hence the cap.
  const Case cases[] = {{0, 1},     {1, 2},     {253, 254},
                        {254, 255}, {255, 255}, {100000, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    result_ = std::u16string(c.length, u'm');
    CapturingConsole out;
    EXPECT_EQ(
        RunMbport({"mbport", "-e", "/A", "f"}, true, transfers_, out, err_),
        c.status);
    EXPECT_EQ(out.text(), result_ + u"\n");
  }
}

TEST_F(DriverTest, LengthCountsUtf16CodeUnits) {
  result_ = u"\U0001F600";  // two code units, four bytes of UTF-8
  // Two units and the newline make 3; counting code points would give 2, and UTF-8 bytes 5.
  EXPECT_EQ(Run({"mbport", "-e", "/A", "f"}), 3);
}

TEST_F(DriverTest, FrameworkFailureIsFatalAndExaminesNothing) {
  // The command line is valid, so the empty calls_ shows that the failed start-up alone stopped
  // the export. The status is the message's 38 characters and its newline.
  EXPECT_EQ(Run({"mbport", "-e", "/A", "f"}, false), 39);
  EXPECT_EQ(out_.text(), u"Fatal Error: MFC initialization failed\n");
  EXPECT_EQ(calls_, u"");
}

TEST_F(DriverTest, AKeyMustBeUtf8AFileNameNeedNot) {
  EXPECT_EQ(Run({"mbport", "-e", "/A\xFF", "f"}), 36);
  EXPECT_EQ(out_.text(), u"The metabase key is not valid UTF-8\n");
  EXPECT_EQ(calls_, u"");
  // Each byte that is not UTF-8 travels as a surrogate of its own.
  EXPECT_EQ(Run({"mbport", "-i", "/A", "f\xC0\xAF\xC3\xA9"}), 1);
  EXPECT_EQ(calls_, u"import(/A,f\xDCC0\xDCAF\u00E9)");
}

class FailingConsole : public Console {
 public:
  // A negative count reports failure. It must become 255 and never 1, the status of an empty
  // result printed in full.
  int Print(std::u16string_view) override { return -1; }
  bool Flush() override { return false; }
};

TEST_F(DriverTest, FailedPrintNeverExitsAsSuccess) {
  FailingConsole out;
  EXPECT_EQ(RunMbport({"mbport", "-e", "/A", "f"}, true, transfers_, out, err_),
            255);
}

TEST_F(DriverTest, TextGoesToStandardErrorWhenThePortFileIsStandardOutput) {
  progress_ = u"/A/1\n";
  for (const char* file : {"/dev/stdout", "/proc/self/fd/1"}) {
    for (const char* option : {"-e", "-i"}) {
      SCOPED_TRACE(std::string(option) + " " + file);
      CapturingConsole out, err;
      result_ = u"";
      EXPECT_EQ(
          RunMbport({"mbport", option, "/A", file}, true, transfers_, out, err),
          1);
      EXPECT_EQ(out.text(), u"");
      // The first newline ends the progress line, the second is the empty result's own. The status
      // stays 1 because progress text is not counted.
      EXPECT_EQ(err.text(), u"/A/1\n\n");
      result_ = u"failed";
      EXPECT_EQ(
          RunMbport({"mbport", option, "/A", file}, true, transfers_, out, err),
          7);
      // err still holds the first run's text, so the second run's progress and result follow it;
      // the status 7 is "failed" and its newline.
      EXPECT_EQ(err.text(), u"/A/1\n\n/A/1\nfailed\n");
    }
  }
  // Any other file (here a folder, which is never standard output): the
  // text stays on standard output.
  result_ = u"";
  CapturingConsole out, err;
  EXPECT_EQ(RunMbport({"mbport", "-e", "/A", "/"}, true, transfers_, out, err),
            1);
  EXPECT_EQ(out.text(), u"/A/1\n\n");
  EXPECT_EQ(err.text(), u"");
}

}  // namespace
}  // namespace mb
