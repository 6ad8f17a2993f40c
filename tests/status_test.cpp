// Runs the real binary for `status` against a stand-in for the service API, each time in a
// fresh temporary HOME.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/build_info.hpp"
#include "account/config.hpp"
#include "support/fake_service.hpp"
#include "support/ferrox_home.hpp"

namespace ferrox {
namespace {

using testing::FakeService;
using testing::FerroxHome;
using testing::jsonReply;

const std::string kKey = "0123456789ABCDEFGHIJ0123456789abcdefghij";  // 40 bytes

class StatusTest : public ::testing::Test {
 protected:
  void store(const std::string& server, std::int64_t port = 0, const std::string& key = kKey) {
    home.writeSettings(encodeConfig(Config{key, server, port}));
  }

  FakeService service;
  FerroxHome home;
};

TEST_F(StatusTest, NotLoggedIn) {
  for (const char* content : {"", "{}", R"({"server_url":"http://127.0.0.1:9","port":3})"}) {
    FerroxHome fresh;
    if (*content) fresh.writeSettings(content);
    auto r = fresh.run({"status", "--server", service.url()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Not logged in. Run 'ferrox login' to authenticate.\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(StatusTest, TwoTunnels) {
  store(service.url());
  service.script("GET", "/api/tunnels", {jsonReply(200, R"({"tunnels":[
      {"slug":"blue-fox","url":"https://blue-fox.example.dev","connected_at":"2024-05-01T10:00:00Z"},
      {"slug":"api","url":"https://api.example.dev","connected_at":"yesterday","port":8080}]})")});
  auto r = home.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Logged in (key: 0123456789AB...)\n"
            "Server: " +
                service.url() +
                "\n"
                "\n"
                "Active tunnels (2):\n"
                "  https://blue-fox.example.dev  \u2192  blue-fox  (since 2024-05-01T10:00:00Z)\n"
                "  https://api.example.dev  \u2192  api  (since yesterday)\n");
  EXPECT_EQ(r.err, "");
  auto seen = service.requests("/api/tunnels");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kKey);
}

// Every field of the listing is the service's text; control characters in it are shown,
// not obeyed by the terminal.
TEST_F(StatusTest, ListingIsEscapedOnTheTerminal) {
  store(service.url());
  service.script("GET", "/api/tunnels", {jsonReply(200, R"({"tunnels":[
      {"slug":"\u001b[2J","url":"https://x\u009b.example.dev\u00e9","connected_at":"a\rb\tc"}]})")});
  auto r = home.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Logged in (key: 0123456789AB...)\nServer: " + service.url() +
                "\n\nActive tunnels (1):\n"
                "  https://x\\u009b.example.dev\u00e9  \u2192  \\x1b[2J  (since a\\x0db\tc)\n");
}

TEST_F(StatusTest, EmptyListAndPortLine) {
  store(service.url(), -5);
  service.script("GET", "/api/tunnels", {jsonReply(200, R"({"tunnels":null})")});
  auto r = home.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in (key: 0123456789AB...)\nServer: " + service.url() +
                       "\nDefault port: -5\nNo active tunnels.\n");
}

TEST_F(StatusTest, ShortKeyIsNeverShownWhole) {
  store(service.url(), 0, "short-key");
  service.script("GET", "/api/tunnels", {jsonReply(200, "{}")});
  auto r = home.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Logged in (key: shor...)\n")) << r.out;
}

TEST_F(StatusTest, ListingFailures) {
  struct Case {
    testing::HttpReply answer;
    const char* err;
  } cases[] = {
      {jsonReply(401, R"({"error":"unauthorized"})"),
       "Failed to fetch tunnels: invalid or expired API key\n"},
      {jsonReply(500, ""), "Failed to fetch tunnels: server returned 500\n"},
      {jsonReply(200, ""), "Failed to fetch tunnels: failed to parse response: EOF\n"},
  };
  for (const auto& c : cases) {
    store(service.url(), 3000);
    service.script("GET", "/api/tunnels", {c.answer});
    auto r = home.run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Logged in (key: 0123456789AB...)\nServer: " + service.url() +
                         "\nDefault port: 3000\n");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(StatusTest, ServerChoice) {
  FakeService other;
  for (auto* s : {&service, &other})
    s->script("GET", "/api/tunnels", {jsonReply(200, R"({"tunnels":[]})")});
  store(service.url());

  // The stored server wins over no option, over the default, and after a stray word.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"status", "--server", std::string(defaultServerURL)},
                                             {"status", "extra", "--server", other.url()}}) {
    auto r = home.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(service.requests().size(), 3u);
  EXPECT_TRUE(other.requests().empty());

  // Any other option value is used as it is.
  auto r = home.run({"status", "--server", other.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(other.requests().size(), 1u);

  // Even an empty one.
  auto empty = home.run({"status", "--server="});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "Logged in (key: 0123456789AB...)\nServer: " + service.url() + "\n");
  EXPECT_EQ(empty.err,
            "Failed to fetch tunnels: request failed: GET \"/api/tunnels\": the URL has no scheme "
            "(http:// or https://)\n");
}

// A password in the server URL is never shown, neither in the settings nor in errors.
TEST_F(StatusTest, PasswordInTheServerURLIsNeverShown) {
  store("http://user:s3cret@127.0.0.1:1");
  auto r = home.run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Logged in (key: 0123456789AB...)\nServer: http://user:***@127.0.0.1:1\n");
  EXPECT_TRUE(r.err.starts_with("Failed to fetch tunnels: request failed: GET "
                                "\"http://user:***@127.0.0.1:1/api/tunnels\": "))
      << r.err;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
}

TEST_F(StatusTest, DefaultServerWhenNoneIsStored) {
  // The default server is reached through a proxy stand-in, which refuses to connect.
  store("");
  auto r = home.run({"status"}, "", {"HTTPS_PROXY=" + service.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Logged in (key: 0123456789AB...)\n");
  EXPECT_TRUE(r.err.starts_with("Failed to fetch tunnels: request failed: GET \"" +
                                std::string(defaultServerURL) + "/api/tunnels\": "))
      << r.err;
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].method, "CONNECT");
}

TEST_F(StatusTest, SettingsThatCannotBeRead) {
  std::filesystem::create_directories(home.home() + "/.ferrox/config.json");
  auto r = home.run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error reading config: ")) << r.err;
  EXPECT_EQ(r.out, "");

  auto noHome =
      testing::runFerrox({.args = {"status"}, .env = {"PATH=/usr/bin:/bin"}, .input = ""});
  EXPECT_EQ(noHome.status, 1);
  EXPECT_EQ(noHome.err, "Error reading config: $HOME is not defined\n");
}

}  // namespace
}  // namespace ferrox
