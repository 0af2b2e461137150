// What a store of the previous layout (a row per item) must do on either
// engine once this build meets it: be read as before, be converted whole by
// mbctl upgrade or by its first write, and keep its items in their places.
// The engines' tests derive from this and say how their fixture is loaded
// and how their layout is told.
#ifndef MBPORT_TESTS_STORE_UPGRADE_CHECKS_H_
#define MBPORT_TESTS_STORE_UPGRADE_CHECKS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/program_test.h"

namespace mb {

// The fixtures of both engines hold the same tree: tests/testdata's
// version2_root.dat is the previous build's export of it.
inline const std::string kUpgradeTestData =
    std::string(MBPORT_SOURCE_DIR) + "/tests/testdata";

class StoreUpgradeChecks : public ProgramTest {
 protected:
  // Makes the store the previous build's, as the fixture has it.
  virtual void LoadFixture() = 0;
  // The store's layout, as the engine's test tells it.
  virtual std::string Layout() = 0;

  // mbctl upgrade of the store restore makes, killed at `points` calls
  // spread over those a whole conversion makes: each leaves the store of
  // layout earlier (where then checks it is as it was) or now, never
  // anything between, with its export as exported and sound; and at least
  // one kill comes before the commit.
  void KilledUpgradesLeaveOneLayout(
      const std::function<void()>& restore, const std::string& earlier,
      const std::string& now, const std::string& exported, int points,
      const std::function<void()>& then = [] {}) {
    int killed_before_commit = 0;
    ASSERT_NO_FATAL_FAILURE(KillAtPoints(
        {"upgrade"}, points, restore,
        [&] {
          ASSERT_EQ(Layout(), now);
          ASSERT_EQ(Export("/"), exported);
        },
        [&](bool* before) {
          const std::string layout = Layout();
          if (layout != now) {
            ASSERT_EQ(layout, earlier);
            ASSERT_NO_FATAL_FAILURE(then());
            *before = true;
          }
          ASSERT_EQ(Export("/"), exported);
          ASSERT_EQ(Mbctl({"check"}).exit_code, 0);
        },
        &killed_before_commit));
    EXPECT_GT(killed_before_commit, 0);
  }

  // What mbctl check says of the fixture before it is upgraded: sound, its
  // secure item kept in the clear as the earlier build kept it.
  std::string CheckedBeforeUpgrade() const {
    return "warning: item #6000 of /Web/Site1 is kept in the clear, as an "
           "earlier build kept it: mbctl upgrade seals it\nstore " +
           db_ + " is sound: 7 keys, 9 items; 1 warning\n";
  }

  // Reading converts nothing; mbctl upgrade converts the store, and seals
  // its secure item, twice over as once, and the tree, its export and the
  // revision (revision, as mbctl rev prints it) stay as they were.
  // The store must have been loaded (LoadFixture) and not written since.
  void ReadAsBeforeAndUpgraded(const std::string& earlier,
                               const std::string& now,
                               const std::string& revision) {
    const std::string exported =
        ReadFileOrDie(kUpgradeTestData + "/version2_root.dat");
    const std::string tree = Tree("/");
    EXPECT_EQ(Export("/"), exported);
    EXPECT_EQ(Mbctl({"rev"}).out, revision);
    EXPECT_EQ(Layout(), earlier);
    EXPECT_EQ(Mbctl({"check"}).out, CheckedBeforeUpgrade());
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "upgrade" : "upgrade again");
      const ProcessResult r = Mbctl({"upgrade"});
      EXPECT_EQ(r.out, "store " + db_ + " is in this build's layout" +
                           (run == 0 ? ", 1 secure item sealed" : "") + "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(Layout(), now);
      EXPECT_EQ(Export("/"), exported);
      EXPECT_EQ(Tree("/"), tree);
      // The conversion changes nothing a watcher would hear of.
      EXPECT_EQ(Mbctl({"rev"}).out, revision);
    }
    EXPECT_EQ(Mbctl({"check"}).out,
              "store " + db_ + " is sound: 7 keys, 9 items\n");
  }

  // A write that fails converts nothing; the first that succeeds converts
  // the store in its transaction (revision after it, as mbctl rev prints
  // it). An item replaced after the conversion keeps its place, and one
  // set after it goes last.
  void ConvertedByTheFirstWrite(const std::string& earlier,
                                const std::string& now,
                                const std::string& revision) {
    ASSERT_NO_FATAL_FAILURE(LoadFixture());
    const std::string site1 = Tree("/Web/Site1");
    const ProcessResult refused =
        Mbctl({"set", "/Web/Nowhere", "1", "dword", "1"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(Layout(), earlier);

    MbctlOk({"set", "/Web/Site2", "1", "dword", "5"});
    EXPECT_EQ(Layout(), now);
    EXPECT_EQ(Mbctl({"rev"}).out, revision);
    EXPECT_EQ(Tree("/Web/Site1"), site1);
    MbctlOk({"set", "/Web/Site1", "1015", "string", "Other site"});
    MbctlOk({"set", "/Web/Site1", "9", "dword", "9"});
    auto hex = [](const std::string& pair) {
      std::string shown;
      for (int i = 0; i < 32; ++i) shown += pair;
      return shown + "...";
    };
    EXPECT_EQ(Mbctl({"get", "/Web/Site1"}).out,
              "#1002 dword attributes=0 user-type=0 3\n"
              "#1015 string attributes=0 user-type=0 \"Other site\"\n"
              "#3001 binary attributes=0 user-type=0 " +
                  hex("ab") +
                  " (3000 bytes)\n"
                  "#6000 string attributes=4 user-type=0 (hidden)\n"
                  "#1020 binary attributes=0 user-type=0 " +
                  hex("cd") +
                  " (1024 bytes)\n"
                  "#1021 binary attributes=0 user-type=0 " +
                  hex("ef") +
                  " (1025 bytes)\n"
                  "#1016 expandsz attributes=0 user-type=0 \"%HOME%\"\n"
                  "#9 dword attributes=0 user-type=0 9\n");
    EXPECT_EQ(Mbctl({"check"}).out,
              "store " + db_ + " is sound: 7 keys, 11 items\n");
  }
};

}  // namespace mb

#endif  // MBPORT_TESTS_STORE_UPGRADE_CHECKS_H_
