#include "protocol/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace ferrox {
namespace {

using namespace std::string_literals;

TEST(Base64Test, EncodesAndDecodesKnownVectors) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x00\xff\xfe\x3e\x3f"s, "AP/+Pj8="},
      {"\xfb\xff"s, "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    auto decoded = base64Decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>(i * 7 + 3));
    auto text = base64Encode(bytes);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
}

// The encoder takes several bytes per step (sixteen-byte loads where the CPU has SSSE3)
// and finishes with smaller steps; every length and position must come out as the
// plain one-group-at-a-time encoding does.
TEST(Base64Test, EncodesLikeOneGroupAtATime) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [alphabet](const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      std::uint32_t group = 0;
      for (std::size_t j = 0; j < 3; ++j)
        group = group << 8 | (i + j < bytes.size() ? static_cast<unsigned char>(bytes[i + j]) : 0);
      std::size_t chars = std::min<std::size_t>(bytes.size() - i, 3) + 1;
      for (std::size_t j = 0; j < 4; ++j)
        text += j < chars ? alphabet[group >> (18 - 6 * j) & 63] : '=';
    }
    return text;
  };
  std::uint32_t seed = 12345;
  for (std::size_t size : {0,  1,  2,  3,  11, 12, 13, 15, 16,  17,   18,   23,
                           24, 25, 29, 30, 31, 47, 48, 49, 100, 1000, 4099, 65536 + 7}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
      seed = seed * 1103515245 + 12345;
      b = static_cast<char>(seed >> 16);
    }
    EXPECT_EQ(base64Encode(bytes), reference(bytes)) << size << " bytes";
  }
}

TEST(Base64Test, SkipsLineBreaksAnywhere) {
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  auto text = base64Encode(bytes);
  ASSERT_EQ(text.substr(text.size() - 2), "==");  // 1000 % 3 == 1
  std::string folded;
  for (std::size_t i = 0; i < text.size(); i += 76) folded += text.substr(i, 76) + "\r\n";
  EXPECT_EQ(base64Decode(folded), bytes);

  EXPECT_EQ(base64Decode("\nZm9v\r\nYg=\r\n=\n"), "foob");
  EXPECT_EQ(base64Decode("\r\n"), "");

  // The folded text without its last "=" is no longer complete.
  auto cut = folded.substr(0, folded.size() - 3) + "\r\n";
  EXPECT_EQ(base64Decode(cut), std::nullopt);
}

TEST(Base64Test, RejectsMalformedText) {
  const char* cases[] = {
      "Zg",         // padding missing
      "Zg=",        // padding incomplete
      "Zm9vY",      // not a whole group
      "Zm9",        // padding missing
      "Zg==Zg==",   // text after the padding
      "Zg==\r\nx",  // text after the padding and a line break
      "Zm9v=",      // padding where none belongs
      "Z===",       // too much padding
      "====",       //
      "Z=g=",       // misplaced padding
      "Zm 9v",      // blank
      "Zm9v\t",     // tab
      "Zm-_",       // URL alphabet
      "Zm9v\x80YmFy",
  };
  for (const char* text : cases) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64Decode("Zm9\0"s), std::nullopt);
}

TEST(Base64Test, RejectsABadCharacterAnywhere) {
  // The check of a long text is made once for all its groups: every position counts.
  auto text = base64Encode(std::string(60, 'x'));
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char bad : {'!', '=', '\0', '\x80', '-'}) {
      if (bad == '=' && i + 1 == text.size()) continue;  // padding, where it belongs
      auto broken = text;
      broken[i] = bad;
      EXPECT_EQ(base64Decode(broken), std::nullopt) << i << " " << bad;
    }
  }
}

TEST(Base64Test, AppendsAndDecodesInPlace) {
  std::string out = "head:";
  base64EncodeTo(out, "foob");
  base64EncodeTo(out, "");
  base64EncodeTo(out, "ar");
  EXPECT_EQ(out, "head:Zm9vYg==YXI=");

  std::string bytes = "old content";
  EXPECT_TRUE(base64DecodeTo(bytes, "Zm9v\r\nYmFy"));
  EXPECT_EQ(bytes, "foobar");
  EXPECT_TRUE(base64DecodeTo(bytes, ""));
  EXPECT_EQ(bytes, "");
  bytes = "old content";
  EXPECT_FALSE(base64DecodeTo(bytes, "Zm9vY"));
  EXPECT_EQ(bytes, "");
}

TEST(Base64Test, AcceptsNonZeroLeftoverBits) {
  // "Zh==" and "Zm9=" set bits that the last byte does not use.
  EXPECT_EQ(base64Decode("Zh=="), "f");
  EXPECT_EQ(base64Decode("Zm9="), "fo");
  EXPECT_EQ(base64Decode("Zm9w"), "fop");
}

TEST(Base64Test, HandlesTenMebibytes) {
  std::string bytes(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i ^ (i >> 8));
  auto text = base64Encode(bytes);
  EXPECT_EQ(text.size(), 13981016u);
  auto decoded = base64Decode(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == bytes);
}

}  // namespace
}  // namespace ferrox
