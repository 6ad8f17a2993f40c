/*
 * Compresses known text, decodes it again and compares, varying the piece size, the number of
 * members, the cap and the kind of damage. The pieces matter because the decoder must carry its
 * state from one feed() to the next, wherever the cut falls.
 */
#include "net/gzip_decoder.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/gzip_data.hpp"

namespace ferrox {
namespace {

// Bytes that compress well but not trivially, and expand far past one output step.
std::string sample(std::size_t size) {
  // A fixed seed gives the same text on every run.
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>('a' + random() % 4);
  return out;
}

// Feeds `packed` in pieces of `step` bytes; returns the last status.
GzipDecoder::Status feedInPieces(GzipDecoder& decoder, std::string_view packed, std::size_t step,
                                 std::string& out, std::size_t cap) {
  auto status = GzipDecoder::Status::Ok;
  // Stops at the first status other than Ok, so a Full or Corrupt is not hidden by a later call.
  // substr shortens the last piece: 12 bytes in steps of 5 go in as 5, 5 and 2.
  for (std::size_t at = 0; at < packed.size() && status == GzipDecoder::Status::Ok; at += step)
    status = decoder.feed(packed.substr(at, step), out, cap);
  return status;
}

TEST(GzipDecoderTest, DecodesWhateverThePieceSize) {
  const std::string plain = sample(300'000);
  const std::string packed = testing::gzipCompress(plain);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, packed.size()}) {
    GzipDecoder decoder;
    std::string out;
    EXPECT_EQ(feedInPieces(decoder, packed, step, out, 1 << 30), GzipDecoder::Status::Ok) << step;
    EXPECT_TRUE(decoder.complete()) << step;
    EXPECT_EQ(out, plain) << step;
  }
}

TEST(GzipDecoderTest, MembersInARowAndEmptyInput) {
  GzipDecoder decoder;
  std::string out;
  // The empty member in the middle yields no output, yet must not end the stream.
  const std::string packed =
      testing::gzipCompress("one ") + testing::gzipCompress("") + testing::gzipCompress("two");
  EXPECT_EQ(feedInPieces(decoder, packed, 5, out, 1000), GzipDecoder::Status::Ok);
  EXPECT_TRUE(decoder.complete());
  EXPECT_EQ(out, "one two");

  GzipDecoder nothing;
  EXPECT_TRUE(nothing.complete());
}

TEST(GzipDecoderTest, StopsAtTheCap) {
  const std::string plain = sample(200'000);
  GzipDecoder decoder;
  std::string out;
  // The cap falls inside the text, so the result must be exactly its first 150,001 bytes.
  EXPECT_EQ(feedInPieces(decoder, testing::gzipCompress(plain), 100, out, 150'001),
            GzipDecoder::Status::Full);
  EXPECT_EQ(out, plain.substr(0, 150'001));
}

TEST(GzipDecoderTest, CorruptOrCutShortInput) {
  const std::string packed = testing::gzipCompress(sample(10'000));

  GzipDecoder cut;
  std::string out;
  // Running out of input is no error to feed(), as more could follow; only complete() tells that
  // the body was cut short.
  EXPECT_EQ(cut.feed(std::string_view(packed).substr(0, packed.size() / 2), out, 1 << 20),
            GzipDecoder::Status::Ok);
  EXPECT_FALSE(cut.complete());

  struct Case {
    const char* name;
    std::string data;
  };
  std::string flipped = packed;
  // A gzip member ends with four CRC bytes and four length bytes, so the sixth byte from the end
  // is the third of the CRC.
  flipped[packed.size() - 6] ^= 0x55;  // inside the CRC: the data no longer checks out
  // These fail at different points: the first header, the header expected after a finished member,
  // and the trailer once all data is decoded.
  const Case cases[] = {
      {"not gzip", "plain text, not compressed"},
      {"garbage after a member", packed + "xyz"},
      {"bad checksum", flipped},
  };
  for (const auto& c : cases) {
    GzipDecoder decoder;
    std::string sink;
    EXPECT_EQ(decoder.feed(c.data, sink, 1 << 20), GzipDecoder::Status::Corrupt) << c.name;
  }
}

}  // namespace
}  // namespace ferrox
