#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace ferrox {
namespace {

TEST(QuoteTest, EscapesLikeGoQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},           // C1 control
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},       // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},       // byte order mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(ferrox::quoted(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace ferrox
