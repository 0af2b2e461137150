#include "tools/watch.h"

#include <gtest/gtest.h>

namespace mb {
namespace {

// A line is the revision and its paths separated by spaces: a path's
// spaces, control characters and backslashes are escaped, so that each
// path is one field and each revision one line.
TEST(WatchLineTest, EachPathIsOneFieldOfOneLine) {
  const StoreRevision revision{
      42, {u"/Web/Other Key", u"/A\nB", u"/back\\slash", u""}, 3};
  EXPECT_EQ(RevisionLine(revision),
            "42 /Web/Other\\x20Key /A\\x0aB /back\\\\slash / (and 3 more)");
  EXPECT_EQ(RevisionJson(revision),
            "{\"revision\":42,\"paths\":[\"/Web/Other Key\",\"/A\\nB\","
            "\"/back\\\\slash\",\"\"],\"more\":3}");
}

}  // namespace
}  // namespace mb
