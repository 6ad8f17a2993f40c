/*
 * Checks what the log writes by capturing standard error around each call. The first test covers
 * the stamp and escaping of single lines. The second walks one sequence through holding, flushing,
 * overflowing and releasing, and its steps depend on the state the earlier ones left in the
 * process-wide log.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/stderr_capture.hpp"

namespace ferrox {
namespace {

TEST(LogTest, OneStampedLinePerMessageWithControlsEscaped) {
  struct Case {
    std::string message, logged;
  } cases[] = {
      {"plain", "plain\n"},
      {"ends with its own newline\n", "ends with its own newline\n"},
      {"", "\n"},
      {"GET /\x1b[2J \u2192 200", "GET /\\x1b[2J \u2192 200\n"},
      {"unknown message type: a\nforged line\r", "unknown message type: a\\x0aforged line\\x0d\n"},
      {"two newlines\n\n", "two newlines\\x0a\n"},
  };
  // The stamp is 20 characters: 10 for the date, 8 for the time and a space after each.
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    std::string out = testing::stderrDuring([&] { logLine(c.message); });
    // Checked first because substr(20) throws on a shorter string.
    ASSERT_GE(out.size(), 20u) << out;
    EXPECT_TRUE(std::regex_match(out.substr(0, 20), stamp)) << out;
    EXPECT_EQ(out.substr(20), c.logged);
  }
}

// Held lines wait, in order, until the flush the logger asked for; past the size limit
// they go out at once; released, each line goes out as it comes.
TEST(LogTest, HeldLinesWaitForTheFlushInOrder) {
  int scheduled = 0;
  std::string afterFlush = testing::stderrDuring([&] {
    // This scheduler only counts, so nothing is flushed until the test does it.
    holdLogLines([&] { ++scheduled; });
    logLine("one");
    logLine("two");
    flushLog();
  });
  // Only "one" found the buffer empty; "two" joined a flush already asked for.
  EXPECT_EQ(scheduled, 1);
  ASSERT_EQ(afterFlush.size(), 2 * 20 + 8) << afterFlush;
  EXPECT_EQ(afterFlush.substr(20, 4), "one\n");
  EXPECT_EQ(afterFlush.substr(44), "two\n");

  std::string heldOnly = testing::stderrDuring([] { logLine("three"); });
  EXPECT_EQ(heldOnly, "");
  // The flush emptied the buffer, so "three" counts as a first line again.
  EXPECT_EQ(scheduled, 2);
  // With "three" the first big line brings the buffer to 41007 bytes, under 65536; the second
  // makes it 81988 and forces the write.
  std::string big(40 * 1024, 'x');
  std::string overLimit = testing::stderrDuring([&] {
    logLine(big);
    logLine(big);
  });
  EXPECT_NE(overLimit.find("three\n"), std::string::npos);
  EXPECT_EQ(overLimit.size(), 3 * 20 + 6 + 2 * (big.size() + 1));

  std::string released = testing::stderrDuring([] {
    // Also drops the scheduler, which refers to the local `scheduled`, before the test returns.
    releaseLogLines();
    logLine("four");
  });
  EXPECT_EQ(released.substr(20), "four\n");
}

}  // namespace
}  // namespace ferrox
