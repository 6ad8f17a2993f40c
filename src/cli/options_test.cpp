/*
 * Checks OptionSet through its public functions: a table of argument lists goes through parse(),
 * and two separate tests cover the listing and untouched defaults. Each table row gets a fresh
 * TestSet, so no value carries over from one row to the next. Failures are compared with the exact
 * text on standard error, so changing a message, a description in TestSet or the listing's layout
 * breaks every row that expects output.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// The case table names only the fields that matter for each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ferrox {
namespace {

// The options of `connect` plus a boolean, so one set exercises every kind.
struct TestSet {
  // Must stay the first member: members are initialized in declaration order, and the initializers
  // below call into `set`.
  OptionSet set{"connect"};
  std::int64_t& port = set.addInt("port", 0, "local port to forward to (required)");
  std::string& name = set.addString("name", "", "request a specific subdomain");
  std::string& server = set.addString("server", "", "server URL");
  bool& verbose = set.addBool("verbose", false, "log more");
};

// Entries are in name order, not in the order TestSet declares them, where `port` comes first. No
// default appears because each one is the empty value of its kind. A change to TestSet's options
// has to be repeated here.
const char kListing[] =
    "Usage of connect:\n"
    "  -name string\n    \trequest a specific subdomain\n"
    "  -port int\n    \tlocal port to forward to (required)\n"
    "  -server string\n    \tserver URL\n"
    "  -verbose\n    \tlog more\n";

// One row of the table. A field left out is still an expectation when parsing succeeds: the port
// must then be 0, the texts empty, `verbose` false and nothing left over. Designated initializers
// must follow the order of these fields.
struct ParseCase {
  std::vector<std::string> args;
  std::optional<int> status;  // nullopt: the command goes on
  // Compared only for a failure status; a row for help or success can leave it empty.
  std::string message;        // the failure line, without its newline
  std::int64_t port = 0;
  std::string name;
  std::string server;
  bool verbose = false;
  std::vector<std::string> rest;
};

class OptionParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OptionParseTest, ParsesLikeTheCommandLineRules) {
  const ParseCase& c = GetParam();
  TestSet t;
  ::testing::internal::CaptureStderr();
  // The capture surrounds just this call, so `err` holds what parse() itself wrote.
  std::optional<int> status = t.set.parse(c.args);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, c.status);
  // Values are compared only when the command goes on. After help or a failure, earlier arguments
  // may already have been stored: `--port 1 -help=x` sets the port to 1 before it returns 0.
  if (!c.status) {
    EXPECT_EQ(err, "");
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.server, c.server);
    EXPECT_EQ(t.verbose, c.verbose);
    EXPECT_EQ(t.set.rest(), c.rest);
  } else if (*c.status == 0) {
    // Help writes the listing alone, while a failure puts its message line in front of it.
    EXPECT_EQ(err, kListing);
  } else {
    EXPECT_EQ(err, c.message + "\n" + kListing);
  }
}

// Rows that look alike separate neighbouring rules. `--port -5` shows that a value may begin with
// a dash, because it is consumed before the next argument is tested for one. `--port 1 --port 2`
// shows that the last value wins. The row with a tab and the byte 0xff also fixes how quoted()
// writes such bytes in a message.
std::vector<ParseCase> parseCases() {
  using V = std::vector<std::string>;
  // `0x1F90` is 4096 + 15*256 + 9*16 = 8080. `08` is a parse error because the leading zero
  // selects octal, which has no digit 8. The range rows reach two different checks:
  // `0x1_0000_0000_0000_0000` is 2^64 and overflows while its digits are being read, whereas
  // `9223372036854775808` is 2^63, fits the unsigned accumulator and is refused by the limit check
  // afterwards. With a minus sign that same magnitude is accepted as INT64_MIN.
  return {
      {.args = {}},
      {.args = {"--port", "3000"}, .port = 3000},
      {.args = {"-port", "3000"}, .port = 3000},
      {.args = {"--port=3000"}, .port = 3000},
      {.args = {"-port=3000"}, .port = 3000},
      {.args = {"--port", "1", "--port", "2"}, .port = 2},
      {.args = {"--port", "0x1F90"}, .port = 8080},
      {.args = {"--port", "0X1f90"}, .port = 8080},
      {.args = {"--port", "010"}, .port = 8},
      {.args = {"--port", "0o17"}, .port = 15},
      {.args = {"--port", "0B101"}, .port = 5},
      {.args = {"--port", "1_000"}, .port = 1000},
      {.args = {"--port", "0x_1F"}, .port = 31},
      {.args = {"--port", "0_7"}, .port = 7},
      {.args = {"--port", "0"}, .port = 0},
      {.args = {"--port", "-5"}, .port = -5},
      {.args = {"--port", "+5"}, .port = 5},
      {.args = {"--port", "-0x10"}, .port = -16},
      {.args = {"--port", "9223372036854775807"}, .port = INT64_MAX},
      {.args = {"--port", "-9223372036854775808"}, .port = INT64_MIN},
      {.args = {"--port", "-1", "x"}, .port = -1, .rest = V{"x"}},
      // Parsing ends at the first non-option, at "-", and at "--" (which is dropped).
      {.args = {"--port", "3000", "extra", "--name", "demo"},
       .port = 3000,
       .rest = V{"extra", "--name", "demo"}},
      {.args = {"--", "--port", "3000"}, .rest = V{"--port", "3000"}},
      {.args = {"-", "--port", "3000"}, .rest = V{"-", "--port", "3000"}},
      {.args = {"", "--port", "3000"}, .rest = V{"", "--port", "3000"}},
      // Text values take the next argument whatever it looks like.
      {.args = {"--server", "--port", "3000"}, .server = "--port", .rest = V{"3000"}},
      {.args = {"--name", ""}, .name = ""},
      {.args = {"--name", "-"}, .name = "-"},
      {.args = {"--name=a=b"}, .name = "a=b"},
      {.args = {"--name="}, .name = ""},
      // Booleans never take the next argument.
      {.args = {"--verbose"}, .verbose = true},
      {.args = {"--verbose", "false"}, .verbose = true, .rest = V{"false"}},
      {.args = {"--verbose=true"}, .verbose = true},
      {.args = {"--verbose=T"}, .verbose = true},
      {.args = {"--verbose=1"}, .verbose = true},
      {.args = {"--verbose", "--verbose=False"}, .verbose = false},
      {.args = {"--verbose=f"}, .verbose = false},
      // Help and failures.
      {.args = {"-h"}, .status = 0},
      {.args = {"--help"}, .status = 0},
      {.args = {"--port", "1", "-help=x"}, .status = 0},
      {.args = {"--port"}, .status = 2, .message = "flag needs an argument: -port"},
      {.args = {"-name"}, .status = 2, .message = "flag needs an argument: -name"},
      {.args = {"--port=abc"},
       .status = 2,
       .message = "invalid value \"abc\" for flag -port: parse error"},
      {.args = {"--port", "08"},
       .status = 2,
       .message = "invalid value \"08\" for flag -port: parse error"},
      {.args = {"--port", ""},
       .status = 2,
       .message = "invalid value \"\" for flag -port: parse error"},
      {.args = {"--port", "-"},
       .status = 2,
       .message = "invalid value \"-\" for flag -port: parse error"},
      {.args = {"--port", "0x"},
       .status = 2,
       .message = "invalid value \"0x\" for flag -port: parse error"},
      {.args = {"--port", "1__0"},
       .status = 2,
       .message = "invalid value \"1__0\" for flag -port: parse error"},
      {.args = {"--port", "_1"},
       .status = 2,
       .message = "invalid value \"_1\" for flag -port: parse error"},
      {.args = {"--port", "1_"},
       .status = 2,
       .message = "invalid value \"1_\" for flag -port: parse error"},
      {.args = {"--port", "+-1"},
       .status = 2,
       .message = "invalid value \"+-1\" for flag -port: parse error"},
      {.args = {"--port", " 1"},
       .status = 2,
       .message = "invalid value \" 1\" for flag -port: parse error"},
      {.args = {"--port", "3000.5"},
       .status = 2,
       .message = "invalid value \"3000.5\" for flag -port: parse error"},
      {.args = {"--port", "99999999999999999999"},
       .status = 2,
       .message = "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {.args = {"--port", "9223372036854775808"},
       .status = 2,
       .message = "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {.args = {"--port", "-9223372036854775809"},
       .status = 2,
       .message = "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {.args = {"--port", "0x1_0000_0000_0000_0000"},
       .status = 2,
       .message = "invalid value \"0x1_0000_0000_0000_0000\" for flag -port: value out of range"},
      {.args = {"--port=\t\xff"},
       .status = 2,
       .message = "invalid value \"\\t\\xff\" for flag -port: parse error"},
      {.args = {"--verbose=maybe"},
       .status = 2,
       .message = "invalid boolean value \"maybe\" for -verbose: parse error"},
      {.args = {"--verbose="},
       .status = 2,
       .message = "invalid boolean value \"\" for -verbose: parse error"},
      {.args = {"--bogus=1"}, .status = 2, .message = "flag provided but not defined: -bogus"},
      {.args = {"-Port", "1"}, .status = 2, .message = "flag provided but not defined: -Port"},
      {.args = {"---server", "x"}, .status = 2, .message = "bad flag syntax: ---server"},
      {.args = {"-=x"}, .status = 2, .message = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .status = 2, .message = "bad flag syntax: --=x"},
      // A failure stops at once, even with valid options after it.
      {.args = {"--bogus", "--port", "1"},
       .status = 2,
       .message = "flag provided but not defined: -bogus"},
  };
}

// Each row becomes a test of its own, named by its index, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, OptionParseTest, ::testing::ValuesIn(parseCases()));

TEST(OptionListingTest, ShowsDefaultsOnlyWhenNotEmpty) {
  OptionSet set("status");
  // The quotes inside this default must come out escaped within the quoted clause.
  set.addString("server", "https://a.example/?q=\"x\"", "server URL");
  set.addInt("retries", -3, "how often");
  // Zero, false and the empty string print no default clause, whereas -3 and true do.
  set.addInt("zero", 0, "no default shown");
  set.addBool("on", true, "enabled");
  set.addBool("off", false, "disabled");
  // Names are ordered by byte value, which puts capital letters before lower-case ones; `off`
  // precedes `on` because `f` is less than `n`.
  set.addString("Upper", "", "sorts first");
  set.addString("quiet", "x", "parsed, never listed");
  set.unlisted("quiet");
  EXPECT_EQ(set.listing(),
            "Usage of status:\n"
            "  -Upper string\n    \tsorts first\n"
            "  -off\n    \tdisabled\n"
            "  -on\n    \tenabled (default true)\n"
            "  -retries int\n    \thow often (default -3)\n"
            "  -server string\n    \tserver URL (default \"https://a.example/?q=\\\"x\\\"\")\n"
            "  -zero int\n    \tno default shown\n");
}

TEST(OptionListingTest, KeepsDefaultsWhenNotGiven) {
  OptionSet set("status");
  std::string& server = set.addString("server", "https://default.example", "server URL");
  std::int64_t& port = set.addInt("port", 42, "port");
  // `extra` is not an option, so parsing ends there and succeeds. The `--server x` behind it is
  // never interpreted, and both references still read their defaults.
  EXPECT_EQ(set.parse({"extra", "--server", "x"}), std::nullopt);
  EXPECT_EQ(server, "https://default.example");
  EXPECT_EQ(port, 42);
}

}  // namespace
}  // namespace ferrox
