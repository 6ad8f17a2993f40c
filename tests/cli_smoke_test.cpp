#include <gtest/gtest.h>

#include <cstdlib>

TEST(CliSmokeTest, BinaryRuns) {
  int rc = std::system(FERROX_BINARY " version >/dev/null 2>&1");
  ASSERT_NE(rc, -1);
}
