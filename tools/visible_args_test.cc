#include "tools/visible_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mb {
namespace {

// Arguments in one block of memory as the kernel lays them out, each
// followed by its NUL; what /proc/PID/cmdline would show of them.
class Args {
 public:
  explicit Args(const std::vector<std::string>& words) {
    for (const std::string& w : words) {
      starts_.push_back(block_.size());
      block_ += w;
      block_.push_back('\0');
    }
    for (std::size_t at : starts_) argv_.push_back(block_.data() + at);
  }
  int argc() const { return static_cast<int>(argv_.size()); }
  char** argv() { return argv_.data(); }
  // The block with each NUL shown as '|'.
  std::string Shown() const {
    std::string out = block_;
    for (char& c : out) c = c == '\0' ? '|' : c;
    return out;
  }

 private:
  std::string block_;
  std::vector<std::size_t> starts_;
  std::vector<char*> argv_;
};

TEST(VisibleArgsTest, APasswordInDbIsMaskedInPlace) {
  struct Case {
    std::vector<std::string> words;
    bool hidden;
    std::string shown;
  };
  const Case cases[] = {
      {{"mbctl", "--db", "postgresql://u:s3cr3t@h/db", "ls"},
       true,
       "mbctl|--db|postgresql://u:****@h/db|||ls|"},
      {{"mbctl", "ls", "--db=postgres://u:longer-secret@h:5/d"},
       true,
       "mbctl|ls|--db=postgres://u:****@h:5/d||||||||||"},
      {{"mbctl", "--db", "postgresql://h/db?password=pw&sslmode=require"},
       true,
       "mbctl|--db|postgresql://h/db?password=****&sslmode=requi|"},
      {{"mbctl", "--db", "postgresql://u@h/db", "ls"},
       false,
       "mbctl|--db|postgresql://u@h/db|ls|"},
      {{"mbctl", "--db", "/tmp/m.db", "ls"}, false, "mbctl|--db|/tmp/m.db|ls|"},
      // Only --db's value: the same text elsewhere is data.
      {{"mbctl", "set", "/k", "1", "string", "postgresql://u:pw@h/d"},
       false,
       "mbctl|set|/k|1|string|postgresql://u:pw@h/d|"},
      {{"mbctl", "set", "/k", "1", "string", "--", "--db=postgresql://u:pw@h"},
       false,
       "mbctl|set|/k|1|string|--|--db=postgresql://u:pw@h|"},
      {{"mbctl", "--db"}, false, "mbctl|--db|"},
  };
  for (const Case& c : cases) {
    Args args(c.words);
    SCOPED_TRACE(args.Shown());
    EXPECT_EQ(HidePasswordsInArgs(args.argc(), args.argv()), c.hidden);
    EXPECT_EQ(args.Shown(), c.shown);
  }
}

}  // namespace
}  // namespace mb
