#include "tunnel/tunnel_log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json.hpp"
#include "support/stderr_capture.hpp"

namespace ferrox {
namespace {

// The JSON form escapes what a terminal acts on, DEL and the C1 controls included, and
// the value read back is the text given; characters past the C1 range stay as they are.
TEST(TunnelLogTest, JsonTextsHoldNoControlCharacterRaw) {
  struct Case {
    std::string path;
    std::string written;  // between the quotes
  } cases[] = {
      {"/del\x7f", "/del\\u007f"},
      {"/csi\u009b2J", "/csi\\u009b2J"},
      {"/c1\u0080\u009f", "/c1\\u0080\\u009f"},
      {"/esc\x1b[2J", "/esc\\u001b[2J"},
      {"/nbsp\u00a0\u00e9\u2192", "/nbsp\u00a0\u00e9\u2192"},
      {"/bad\xc2", "/bad\\ufffd"},
  };
  const TunnelLog log(LogFormat::Json);
  for (const auto& c : cases) {
    const std::string line =
        testing::stderrDuring([&] { log.request({.method = "GET", .path = c.path}); });
    EXPECT_NE(line.find("\"path\":\"" + c.written + "\""), std::string::npos) << line;
    for (char raw : line) {
      const auto byte = static_cast<unsigned char>(raw);
      EXPECT_TRUE((byte >= 0x20 && byte != 0x7f) || byte == '\n') << line;
    }
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    auto value = json::parse(line);
    ASSERT_TRUE(value.ok()) << line;
    if (c.path != "/bad\xc2") {
      EXPECT_EQ(json::stringOrEmpty(*value, "path"), c.path);
    }
  }
}

// connect's warnings and errors: a plain line in the text form, an object of their own in
// the JSON form.
TEST(TunnelLogTest, WarningsAndErrorsInBothForms) {
  const TunnelLog text(LogFormat::Text);
  EXPECT_EQ(testing::stderrDuring([&] { text.warning("not checked."); }),
            "Warning: not checked.\n");
  EXPECT_EQ(testing::stderrDuring([&] { text.error("lost\x1b[2J"); }), "Error: lost\\x1b[2J\n");

  const TunnelLog json(LogFormat::Json);
  struct Case {
    std::string line;
    const char* event;
  } cases[] = {
      {testing::stderrDuring([&] { json.warning("not \u009bchecked."); }), "warning"},
      {testing::stderrDuring([&] { json.error("lost\x7f"); }), "error"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.line.ends_with("}\n")) << c.line;
    EXPECT_EQ(c.line.find('\n'), c.line.size() - 1) << c.line;
    auto value = json::parse(c.line);
    ASSERT_TRUE(value.ok()) << c.line;
    EXPECT_EQ(json::stringOrEmpty(*value, "event"), c.event);
    EXPECT_EQ(json::stringOrEmpty(*value, "time").size(), 24u) << c.line;
  }
  EXPECT_EQ(json::stringOrEmpty(*json::parse(cases[0].line), "message"), "not \u009bchecked.");
  EXPECT_NE(cases[0].line.find("\"message\":\"not \\u009bchecked.\""), std::string::npos);
  EXPECT_NE(cases[1].line.find("\"message\":\"lost\\u007f\""), std::string::npos);
}

}  // namespace
}  // namespace ferrox
