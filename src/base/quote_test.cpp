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

TEST(QuoteTest, TerminalSafeEscapesOnlyControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"https://demo.tunnel.test/a?b=c&d", "https://demo.tunnel.test/a?b=c&d"},
      {"tab\there", "tab\there"},
      {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"},
      {"\x1b[2J\x1b[1;1H", R"(\x1b[2J\x1b[1;1H)"},
      {"line\r\nnext\n", R"(line\x0d\x0anext\x0a)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\x7f", "\x7f"},                      // DEL is not a C0 or C1 control
      {"a\\x1b b \"q\"", "a\\x1b b \"q\""},  // backslashes and quotes stay
      // UTF-8 stays byte for byte, continuation bytes 0x80-0x9f included.
      {"caf\xc3\xa9 \xe2\x86\x92 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x86\x92 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8 \xef\xbb\xbf \xc2\xa0", "\xe2\x80\xa8 \xef\xbb\xbf \xc2\xa0"},
      // C1 controls written as code points: CSI, NEL, OSC.
      {"\xc2\x9b"
       "2J \xc2\x85 \xc2\x9d"
       "0;x",
       R"(\u009b2J \u0085 \u009d0;x)"},
      {"\xc2\x80\xc2\x9f", R"(\u0080\u009f)"},
      // Lone bytes 0x80-0x9f: C1 controls to a terminal in an 8-bit mode.
      {"\x9b"
       "2J",
       R"(\x9b2J)"},
      {"a\x85", R"(a\x85)"},
      {"\xe2\x9b", "\xe2\\x9b"},  // truncated sequence: lead kept, lone 0x9b escaped
      // Other bytes that are not UTF-8 stay as they are.
      {"\xff\xfe\xa0 \xc3", "\xff\xfe\xa0 \xc3"},
      {"\xc0\xaf", "\xc0\xaf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalSafe(c.in), c.out) << quoted(c.in);
    EXPECT_EQ(terminalSafe(c.out), c.out) << "safe text stays as it is: " << quoted(c.out);
  }
}

}  // namespace
}  // namespace ferrox
