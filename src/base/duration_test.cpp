#include "base/duration.hpp"

#include <gtest/gtest.h>

namespace ferrox {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Compact) {
  EXPECT_EQ(durationText(300'000ms), "5m0s");
  EXPECT_EQ(durationText(2000ms), "2s");
  EXPECT_EQ(durationText(300ms), "300ms");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(3'600'000ms), "1h0m0s");
  EXPECT_EQ(durationText(3'725'250ms), "1h2m5.25s");
  EXPECT_EQ(durationText(0ms), "0s");
  // The reconnect delays: whole seconds up to 30 s, and the milliseconds tests use.
  EXPECT_EQ(durationText(30'000ms), "30s");
  EXPECT_EQ(durationText(50ms), "50ms");
}

TEST(DurationTest, Spaced) {
  EXPECT_EQ(durationText(30'000ms, DurationForm::Spaced), "30 s");
  EXPECT_EQ(durationText(60'000ms, DurationForm::Spaced), "60 s");
  EXPECT_EQ(durationText(1500ms, DurationForm::Spaced), "1500 ms");
}

}  // namespace
}  // namespace ferrox
