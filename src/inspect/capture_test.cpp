/*
 * Runs a CaptureRing through add(), find() and clear() and checks what is left in it. The
 * exchanges come from one helper, so a test varies only the path and the two bodies. The limit
 * under test changes each time: first the number of exchanges, then the share of one body, then
 * the byte budget of them all.
 */
#include "inspect/capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferrox {
namespace {

FinishedExchange exchangeTo(std::string path, std::string requestBody = "",
                            std::string answerBody = "") {
  FinishedExchange exchange;
  exchange.method = "POST";
  exchange.path = std::move(path);
  exchange.requestBody = std::move(requestBody);
  exchange.status = 200;
  exchange.answerBody = std::move(answerBody);
  return exchange;
}

TEST(CaptureRingTest, TheExchangePastTheLimitDropsTheOldest) {
  CaptureRing ring;
  // The default limits apply, and bodies this small stay far below the byte budget, so it is the
  // count of 200 that drops id 1.
  for (int i = 1; i <= 201; ++i) ring.add(exchangeTo("/" + std::to_string(i)));
  ASSERT_EQ(ring.entries().size(), 200u);
  EXPECT_EQ(ring.entries().front().exchange.path, "/2");
  EXPECT_EQ(ring.entries().back().exchange.path, "/201");
  EXPECT_EQ(ring.firstId(), 2u);
  EXPECT_EQ(ring.find(1), nullptr);
  ASSERT_NE(ring.find(201), nullptr);
  EXPECT_EQ(ring.find(201)->exchange.path, "/201");
  EXPECT_EQ(ring.find(202), nullptr);

  ring.clear();
  EXPECT_TRUE(ring.entries().empty());
  EXPECT_EQ(ring.bytes(), 0u);
  EXPECT_EQ(ring.add(exchangeTo("/after")).id, 202u);  // ids never come back
}

TEST(CaptureRingTest, ABodyOverItsShareIsKeptCutWithItsFullSize) {
  // The share is below half the budget, so it holds as given, and both exchanges fit.
  CaptureRing ring({.maxExchanges = 10, .maxBytes = 1000, .bodyShare = 100});
  const auto& kept = ring.add(exchangeTo("/big", std::string(150, 'q'), std::string(300, 'a')));
  EXPECT_EQ(kept.request.bytes(), std::string(100, 'q'));
  EXPECT_EQ(kept.request.size(), 150u);
  EXPECT_TRUE(kept.request.cut());
  EXPECT_EQ(kept.answer.bytes(), std::string(100, 'a'));
  EXPECT_EQ(kept.answer.size(), 300u);
  EXPECT_EQ(ring.find(kept.id), &kept);
  // A body of exactly the share, 100 of 100 bytes, counts as whole.
  const auto& whole = ring.add(exchangeTo("/small", "", std::string(100, 'w')));
  EXPECT_EQ(whole.answer.bytes(), std::string(100, 'w'));
  EXPECT_FALSE(whole.answer.cut());
}

TEST(CaptureRingTest, BodiesPastTheBudgetDropTheOldestButNeverTheNewest) {
  CaptureRing ring({.maxExchanges = 10, .maxBytes = 1000, .bodyShare = 400});
  for (int i = 1; i <= 4; ++i)
    ring.add(exchangeTo("/" + std::to_string(i), "", std::string(300, 'x')));
  // Three bodies of 300 and their paths fit in 1000 bytes; the fourth pushed out the first.
  ASSERT_EQ(ring.entries().size(), 3u);
  EXPECT_EQ(ring.entries().front().exchange.path, "/2");
  EXPECT_LE(ring.bytes(), 1000u);

  // A share above half the budget is lowered to it, so even the largest exchange stays.
  CaptureRing small({.maxExchanges = 10, .maxBytes = 100, .bodyShare = 1000});
  small.add(exchangeTo("/a", "", "x"));
  // Half of 100 leaves 50 bytes for each body; the two together fill the budget, so "/a" has to
  // go.
  const auto& last = small.add(exchangeTo("/b", std::string(500, 'r'), std::string(500, 'y')));
  ASSERT_EQ(small.entries().size(), 1u);
  EXPECT_EQ(last.answer.bytes().size(), 50u);
  EXPECT_EQ(last.request.bytes().size(), 50u);
}

}  // namespace
}  // namespace ferrox
