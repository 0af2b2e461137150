/*
 * Checks the settings parsers and the environment reader at their limits, just past them, and on
 * text that is not a plain number. Refused calls are compared with the whole message, so its
 * wording is fixed here too. A marker value, 7 or 9, is planted before most refused calls and must
 * still be there afterwards, which shows that a refusal leaves the output alone. The tests that
 * read the environment first expect the defaults with their variables unset.
 */
#include "store/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/scoped_env.h"

namespace mb {
namespace {

TEST(StoreSettingsTest, AWaitIsMillisecondsWithinTheLimit) {
  struct Case {
    const char* text;
    std::uint32_t ms;  // when accepted
    const char* refused;
  };
  // The refusals take different paths: 600001 passes the digit and length checks and fails on
  // range, 99999999999 has eleven digits and fails on length, and the newline in the last case
  // must come back as a question mark.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"1500", 1500, nullptr},
      {"0000250", 250, nullptr},
      {"600000", 600000, nullptr},
      {"600001", 0, "\"600001\""},
      {"99999999999", 0, "\"99999999999\""},
      {"", 0, "\"\""},
      {"-1", 0, "\"-1\""},
      {"+5", 0, "\"+5\""},
      {" 5", 0, "\" 5\""},
      {"5s", 0, "\"5s\""},
      {"1e3", 0, "\"1e3\""},
      {"0x10", 0, "\"0x10\""},
      {"1\n2", 0, "\"1?2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted case yields 7, so a stray write would show.
    std::uint32_t ms = 7;
    const std::string r = ParseWaitMs("--wait", c.text, &ms);
    if (c.refused == nullptr) {
      EXPECT_EQ(r, "");
      EXPECT_EQ(ms, c.ms);
    } else {
      EXPECT_EQ(r, std::string("--wait: ") + c.refused +
                       " is not a number of milliseconds from 0 to 600000");
      EXPECT_EQ(ms, 7u);
    }
  }
  // Of a hundred nines only the first forty are quoted, followed by three dots.
  std::uint32_t ms = 0;
  EXPECT_EQ(ParseWaitMs("--wait", std::string(100, '9'), &ms),
            "--wait: \"" + std::string(40, '9') +
                "...\" is not a number of milliseconds from 0 to 600000");
}

TEST(StoreSettingsTest, TheWaitComesFromTheEnvironment) {
  StoreSettings s;
  ScopedEnv wait("METABASE_WAIT_MS", nullptr);
  EXPECT_EQ(ReadStoreSettings(&s), "");
  EXPECT_EQ(s.least_wait_ms, 0u);
  // ParseWaitMs itself refuses empty text; the reader never passes it on, so an empty variable
  // gives the default.
  wait.Set("");
  EXPECT_EQ(ReadStoreSettings(&s), "");
  EXPECT_EQ(s.least_wait_ms, 0u);
  wait.Set("2500");
  EXPECT_EQ(ReadStoreSettings(&s), "");
  EXPECT_EQ(s.least_wait_ms, 2500u);
  wait.Set("soon");
  // Neither the default 0 nor the 2500 read before, so the check below tells an untouched field
  // from a reset one.
  s.least_wait_ms = 9;
  EXPECT_EQ(ReadStoreSettings(&s),
            "METABASE_WAIT_MS: \"soon\" is not a number of milliseconds from "
            "0 to 600000");
  EXPECT_EQ(s.least_wait_ms, 9u);
}

TEST(StoreSettingsTest, TheHistoryKeepsOneToAMillionRevisions) {
  const std::pair<const char*, std::uint64_t> accepted[] = {
      {"1", 1}, {"1000", 1000}, {"1000000", 1000000}};
  for (const auto& [text, n] : accepted) {
    std::uint64_t got = 0;
    EXPECT_EQ(ParseHistoryRevisions("METABASE_HISTORY", text, &got), "");
    EXPECT_EQ(got, n);
  }
  // 0 and 1000001 lie just outside the range; "5 " shows that trailing space is not trimmed.
  for (const char* text : {"0", "1000001", "", "ten", "-1", "5 "}) {
    SCOPED_TRACE(text);
    std::uint64_t got = 7;
    EXPECT_EQ(ParseHistoryRevisions("METABASE_HISTORY", text, &got),
              std::string("METABASE_HISTORY: \"") + text +
                  "\" is not a number of revisions from 1 to 1000000");
    EXPECT_EQ(got, 7u);
  }

  StoreSettings s;
  ScopedEnv history("METABASE_HISTORY", nullptr);
  EXPECT_EQ(ReadStoreSettings(&s), "");
  EXPECT_EQ(s.history_revisions, 1000u);
  history.Set("50");
  EXPECT_EQ(ReadStoreSettings(&s), "");
  EXPECT_EQ(s.history_revisions, 50u);
  history.Set("0");
  EXPECT_EQ(ReadStoreSettings(&s),
            "METABASE_HISTORY: \"0\" is not a number of revisions from 1 to "
            "1000000");
}

TEST(StoreSettingsTest, RetriesAreMillisecondsUpToADay) {
  StoreSettings s;
  ScopedEnv write("METABASE_RETRY_MS", nullptr);
  ScopedEnv watch("METABASE_WATCH_RETRY_MS", nullptr);
  EXPECT_EQ(ReadStoreSettings(&s), "");
  EXPECT_EQ(s.write_retry_ms, 0u);
  EXPECT_EQ(s.watch_retry_ms, 300000u);
  write.Set("30000");
  watch.Set("0");
  EXPECT_EQ(ReadStoreSettings(&s), "");
  EXPECT_EQ(s.write_retry_ms, 30000u);
  EXPECT_EQ(s.watch_retry_ms, 0u);
  watch.Set("86400000");
  EXPECT_EQ(ReadStoreSettings(&s), "");
  EXPECT_EQ(s.watch_retry_ms, 86400000u);
  // One value is a single millisecond over the day, the other has a unit after its digit.
  for (const auto& [name, text] :
       {std::pair{"METABASE_RETRY_MS", "86400001"},
        std::pair{"METABASE_WATCH_RETRY_MS", "5m"}}) {
    SCOPED_TRACE(name);
    // The variable not on trial gets an acceptable "1". Otherwise, in the second round, the
    // 86400001 left in METABASE_RETRY_MS would be refused first, and the message would name the
    // wrong variable.
    write.Set(name == std::string("METABASE_RETRY_MS") ? text : "1");
    watch.Set(name == std::string("METABASE_RETRY_MS") ? "1" : text);
    s.write_retry_ms = 9;
    EXPECT_EQ(ReadStoreSettings(&s),
              std::string(name) + ": \"" + text +
                  "\" is not a number of milliseconds from 0 to 86400000");
    // In the second round the write retry's "1" was already parsed when the watch retry was
    // refused; 9 surviving shows that no half-read settings are handed over.
    EXPECT_EQ(s.write_retry_ms, 9u);
  }
}

TEST(StoreSettingsTest, TheReplyWaitIsASecondToADay) {
  StoreSettings s;
  ScopedEnv reply("METABASE_REPLY_MS", nullptr);
  EXPECT_EQ(ReadStoreSettings(&s), "");
  EXPECT_EQ(s.reply_ms, 60000u);
  // The empty text comes last on purpose: s then holds 86400000 from the round before, so getting
  // 60000 proves that the default is restored.
  for (const auto& [text, ms] :
       {std::pair{"1000", 1000u}, std::pair{"86400000", 86400000u},
        std::pair{"", 60000u}}) {
    SCOPED_TRACE(text);
    reply.Set(text);
    EXPECT_EQ(ReadStoreSettings(&s), "");
    EXPECT_EQ(s.reply_ms, ms);
  }
  // Unlike the retries, a reply wait of 0 is refused; 999 is one short of the least.
  for (const char* text : {"0", "999", "86400001", "1m", "-1"}) {
    SCOPED_TRACE(text);
    reply.Set(text);
    s.reply_ms = 9;
    EXPECT_EQ(ReadStoreSettings(&s),
              std::string("METABASE_REPLY_MS: \"") + text +
                  "\" is not a number of milliseconds from 1000 to 86400000");
    EXPECT_EQ(s.reply_ms, 9u);
  }
}

}  // namespace
}  // namespace mb
