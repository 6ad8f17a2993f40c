// Runs the real binary for `login` and `logout` against a stand-in for the service API,
// each time in a fresh temporary HOME.

#include <sys/stat.h>
#include <unistd.h>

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

// Builds the expected file with the program's own writer, so tests can compare the settings byte
// for byte. Port 0 is the value for settings that name no port.
std::string settingsFor(std::string key, std::string server, std::int64_t port = 0) {
  return encodeConfig(Config{std::move(key), std::move(server), port});
}

// GoogleTest makes a new fixture for each test, so no replies, recorded requests or settings carry
// over from one test to the next.
class LoginTest : public ::testing::Test {
 protected:
  // Scripts both steps of a password login: the first reply gives a login token, the second trades
  // it for the API key. The key is pasted into the JSON as it is, so it must hold no quotes or
  // backslashes.
  void scriptPasswordLogin(const std::string& key = "key-from-password") {
    service.script("POST", "/api/auth/login", {jsonReply(200, R"({"token":"login-token-77"})")});
    service.script("POST", "/api/auth/token", {jsonReply(201, R"({"key":")" + key + R"("})")});
  }

  FakeService service;
  FerroxHome home;
};

TEST_F(LoginTest, BrowserFlowApprovedAfterPending) {
  home.installFakeOpener();
  // A port with no key: the user counts as logged out, and the port has to survive the login.
  home.writeSettings(R"({"port": 3000})");
  service.script("POST", "/api/auth/cli-init", {jsonReply(200, R"({"code":"CODE1234abcd"})")});
  // The pending answer forces a second poll, and the approved one must end the polling; the count
  // at the end of the test checks both.
  service.script("POST", "/api/auth/cli-poll",
                 {jsonReply(200, R"({"status":"pending"})"),
                  jsonReply(200, R"({"status":"approved","api_key":"browser-key-0123456789"})")});

  auto r = home.run({"login", "--server", service.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The page address carries the whole code, while the terminal line shows its first eight
  // characters, "CODE1234", and dots.
  const std::string page = service.url() + "/cli-auth?code=CODE1234abcd";
  EXPECT_EQ(r.out,
            "Opening browser to authorize...\n"
            "If the browser doesn't open, visit:\n  " +
                page +
                "\n\n"
                "Waiting for authorization (code: CODE1234...)...\n"
                "Login successful! Credentials saved.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home.openedURL(), page);
  // Key and server are new, and 3000 comes from the settings written at the start.
  EXPECT_EQ(home.settings(), settingsFor("browser-key-0123456789", service.url(), 3000));
  EXPECT_EQ(service.requests("/api/auth/cli-poll").size(), 2u);
}

// No fake opener is installed here, so the login has to finish by polling alone. This also covers
// the "--server=value" spelling.
TEST_F(LoginTest, BrowserFlowWorksWithoutAnOpener) {
  service.script("POST", "/api/auth/cli-init", {jsonReply(200, R"({"code":"abcdefgh"})")});
  service.script("POST", "/api/auth/cli-poll",
                 {jsonReply(200, R"({"status":"approved","api_key":"k-1"})")});
  auto r = home.run({"login", "--server=" + service.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Login successful! Credentials saved.\n")) << r.out;
  EXPECT_EQ(home.settings(), settingsFor("k-1", service.url()));
}

TEST_F(LoginTest, FailedLoginLeavesSettingsAsTheyWere) {
  // Written by hand rather than by settingsFor, and compared as bytes afterwards, so a failed
  // login may not even reformat the file.
  const std::string before = "{\n  \"server_url\": \"" + service.url() + "\",\n  \"port\": 8080\n}";
  home.writeSettings(before);
  service.script("POST", "/api/auth/cli-init", {jsonReply(200, R"({"code":"abcdefgh"})")});
  service.script("POST", "/api/auth/cli-poll", {jsonReply(200, R"({"error":"request denied"})")});

  auto r = home.run({"login"});  // the stored server is used
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Login failed: auth failed: request denied\n");
  EXPECT_EQ(home.settings(), before);
  // No --server was given, so a request arriving here shows that the address came from the
  // settings.
  EXPECT_EQ(service.requests("/api/auth/cli-init").size(), 1u);
}

// The service's texts reach the terminal with their control characters made visible.
TEST_F(LoginTest, ServiceTextsAreEscapedOnTheTerminal) {
  service.script("POST", "/api/auth/cli-init", {jsonReply(200, R"({"code":"\u001b[2Jabcdefgh"})")});
  service.script("POST", "/api/auth/cli-poll",
                 {jsonReply(200, R"({"error":"denied\u001b]0;owned\u0007\r\u009b1m"})")});
  auto browser = home.run({"login", "--server", service.url()});
  EXPECT_EQ(browser.status, 1);
  EXPECT_NE(browser.out.find("Waiting for authorization (code: \\x1b[2Jabcd...)...\n"),
            std::string::npos)
      << browser.out;
  EXPECT_EQ(browser.err, "Login failed: auth failed: denied\\x1b]0;owned\\x07\\x0d\\u009b1m\n");

  // The browser login failed and stored no key, so the same home can go on to try the password
  // login.
  service.script("POST", "/api/auth/login", {jsonReply(401, R"({"error":"no\u001b[8m"})")});
  auto password = home.run({"login", "--interactive", "--server", service.url()}, "a@b\npw\n");
  EXPECT_EQ(password.status, 1);
  EXPECT_EQ(password.err, "Login failed: login failed: no\\x1b[8m\n");
  for (const auto& text : {browser.out, browser.err, password.out, password.err})
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST_F(LoginTest, CodeRequestFailurePrintsNothingElse) {
  service.script("POST", "/api/auth/cli-init", {jsonReply(503, "")});
  auto r = home.run({"login", "--server", service.url()});
  EXPECT_EQ(r.status, 1);
  // The lines about the browser and the waiting need a code, so nothing may be printed before the
  // service has given one.
  EXPECT_EQ(r.out, "");
  // The reply has an empty body and so no error text; the message falls back to the status number.
  EXPECT_EQ(r.err, "Login failed: failed to start auth flow: server returned 503\n");
  EXPECT_FALSE(home.hasSettings());
}

TEST_F(LoginTest, InteractiveLoginStoresKeyAndServer) {
  scriptPasswordLogin("new-key-abcdefghijkl");
  // Both lines lose the blanks around them, including the tab and the carriage return, but the
  // space inside "pass word" belongs to the password and stays.
  auto r = home.run({"login", "--interactive", "--server", service.url()},
                    "  someone@example.com \r\n\t pass word  \r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Email: Password: Login successful! Credentials saved.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home.settings(), settingsFor("new-key-abcdefghijkl", service.url()));

  auto login = service.requests("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, R"({"email":"someone@example.com","password":"pass word"})");
  EXPECT_EQ(login[0].header("Content-Type"), "application/json");
  auto token = service.requests("/api/auth/token");
  ASSERT_EQ(token.size(), 1u);
  // The token from the first reply must come back as the bearer of the second request.
  EXPECT_EQ(token[0].header("Authorization"), "Bearer login-token-77");
  // The longer raw string delimiter is needed because the text itself contains a closing
  // parenthesis followed by a quote.
  EXPECT_EQ(token[0].body, R"json({"name":"CLI (interactive)"})json");
}

TEST_F(LoginTest, InteractiveInputShapes) {
  // Input is judged after trimming: a password line of three spaces counts as empty, and lines
  // after the second are ignored.
  struct Case {
    const char* input;
    bool accepted;
  } cases[] = {
      {"a@b.c\npw", true},  // a last line without newline still counts
      {"a@b.c\npw\nextra\n", true},
      {"\npw\n", false},
      {"a@b.c\n   \n", false},
      {"a@b.c", false},  // input ends before the password
      {"", false},
  };
  for (const auto& c : cases) {
    // Each case needs its own home and service. A key saved by an accepted case would make the
    // next run stop at "Already logged in", and the request counts would add up.
    FerroxHome fresh;
    FakeService local;
    local.script("POST", "/api/auth/login", {jsonReply(200, R"({"token":"t"})")});
    local.script("POST", "/api/auth/token", {jsonReply(201, R"({"key":"k"})")});
    auto r = fresh.run({"login", "--interactive", "--server", local.url()}, c.input);
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << c.input << r.err;
      // One request for the login token and one for the key.
      EXPECT_EQ(local.requests().size(), 2u);
    } else {
      EXPECT_EQ(r.status, 1) << c.input;
      // Both prompts appear even when the email is empty or the input has already ended; the check
      // comes after both reads.
      EXPECT_EQ(r.out, "Email: Password: ");
      EXPECT_EQ(r.err, "Login failed: email and password are required\n");
      // Missing input is refused before anything is sent to the service.
      EXPECT_TRUE(local.requests().empty());
      EXPECT_FALSE(fresh.hasSettings());
    }
  }
}

TEST_F(LoginTest, InteractiveLoginRefused) {
  service.script("POST", "/api/auth/login", {jsonReply(401, R"({"error":"invalid credentials"})")});
  auto r = home.run({"login", "--interactive", "--server", service.url()}, "a@b\npw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Login failed: login failed: invalid credentials\n");
  // A refused password must end the login before a key is asked for.
  EXPECT_TRUE(service.requests("/api/auth/token").empty());
  EXPECT_FALSE(home.hasSettings());
}

TEST_F(LoginTest, AlreadyLoggedInChangesNothing) {
  // The stored server differs from the one given on the second run, which shows that naming
  // another server does not get around the stored key.
  const std::string before = settingsFor("existing-key", "http://127.0.0.1:9", 5);
  home.writeSettings(before);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"login"}, {"login", "--interactive", "--server", service.url()}}) {
    auto r = home.run(args, "a@b\npw\n");
    EXPECT_EQ(r.status, 0);
    // The whole output is this line, without "Email: ", so the stored key is checked before any
    // prompt and the input goes unused.
    EXPECT_EQ(r.out, "Already logged in. Run 'ferrox logout' first to re-authenticate.\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(home.settings(), before);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(LoginTest, ServerChoice) {
  scriptPasswordLogin();
  // An empty --server counts as absent: the stored server is used and kept.
  home.writeSettings(settingsFor("", service.url(), 0));
  auto r = home.run({"login", "--interactive", "--server="}, "a@b\npw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.settings(), settingsFor("key-from-password", service.url()));

  // Words after the first non-option are ignored: this is the browser flow on the default
  // server, reached here through a proxy stand-in that refuses to connect anywhere.
  FerroxHome fresh;
  FakeService proxy;
  // Option parsing stops at "extra", so --interactive is not seen and the empty input does not
  // matter.
  auto viaProxy =
      fresh.run({"login", "extra", "--interactive"}, "", {"HTTPS_PROXY=" + proxy.url()});
  EXPECT_EQ(viaProxy.status, 1);
  // Only the start is fixed; the rest of the message depends on how the connection through the
  // proxy fails.
  EXPECT_TRUE(viaProxy.err.starts_with("Login failed: failed to start auth flow: POST \"" +
                                       std::string(defaultServerURL) + "/api/auth/cli-init\": "))
      << viaProxy.err;
  EXPECT_EQ(viaProxy.out, "");
  ASSERT_FALSE(proxy.requests().empty());
  // A client reaches an https address through a proxy by sending CONNECT first, so this shows the
  // run went to the proxy instead of straight out.
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_FALSE(fresh.hasSettings());
}

TEST_F(LoginTest, SettingsThatCannotBeSaved) {
  scriptPasswordLogin();
  // A plain file takes the place of the settings directory, so no config.json can be created below
  // it.
  home.dir().write("home/.ferrox", "not a directory");
  auto r = home.run({"login", "--interactive", "--server", service.url()}, "a@b\npw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Failed to save credentials: ")) << r.err;
  // The error must not contain the key that the service was set up to hand out.
  EXPECT_EQ(r.err.find("key-from-password"), std::string::npos);
}

// Settings linked to a pipe could never be saved: that is said before a key is made.
TEST_F(LoginTest, SettingsThatCanNeverBeSavedAreRefusedBeforeSigningIn) {
  // The replies are scripted although none should be used: a login that went ahead would succeed
  // and show up in the requests.
  scriptPasswordLogin();
  const std::string pipe = home.home() + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::filesystem::create_directories(home.home() + "/.ferrox");
  // The link makes config.json resolve to the pipe, yet the error names the settings path and not
  // the pipe.
  std::filesystem::create_symlink(pipe, home.home() + "/.ferrox/config.json");
  auto r = home.run({"login", "--interactive", "--server", service.url()}, "a@b\npw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to save credentials: open " + home.home() +
                       "/.ferrox/config.json: not a regular file\n");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(LoginTest, UnreadableSettingsAreReplaced) {
  scriptPasswordLogin();
  // Cut off and with a number where the key should be. Login treats this as having no settings,
  // goes ahead and writes the file anew.
  home.writeSettings("{\"api_key\": 12");
  auto r = home.run({"login", "--interactive", "--server", service.url()}, "a@b\npw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.settings(), settingsFor("key-from-password", service.url()));
}

TEST_F(LoginTest, LogoutKeepsServerAndPort) {
  home.writeSettings(settingsFor("key-to-forget", "https://example.test", 3000));
  // The extra words are ignored, and only the key is cleared; server and port stay for the next
  // login.
  auto r = home.run({"logout", "extra", "words"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Logged out.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home.settings(), settingsFor("", "https://example.test", 3000));

  // The file still exists but its key is empty, which counts as not logged in and is no failure.
  auto again = home.run({"logout"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Not logged in.\n");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(LoginTest, LogoutWithoutSettings) {
  auto r = home.run({"logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Not logged in.\n");
  // Logging out with nothing stored must not create a settings file.
  EXPECT_FALSE(home.hasSettings());

  // This environment lists PATH but no HOME. With no place to look for settings, logout still
  // reports success.
  auto noHome =
      testing::runFerrox({.args = {"logout"}, .env = {"PATH=/usr/bin:/bin"}, .input = ""});
  EXPECT_EQ(noHome.status, 0);
  EXPECT_EQ(noHome.out, "Not logged in.\n");
}

TEST_F(LoginTest, LogoutThatCannotSave) {
  home.writeSettings(settingsFor("key-to-forget", "https://example.test"));
  // The directory can be read and entered but not written. The key can still be found, so logout
  // gets as far as saving, and the save fails because it needs to create an entry there.
  std::filesystem::permissions(home.home() + "/.ferrox", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_exec);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  auto r = home.run({"logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Failed to clear credentials: ")) << r.err;
  // The old file must remain whole, key included, when the new one cannot be written.
  EXPECT_EQ(home.settings(), settingsFor("key-to-forget", "https://example.test"));
}

// Nothing shows the API key, the login token or the password, except the key's first
// 12 bytes in `status`.
TEST_F(LoginTest, SecretsStayOutOfTheOutput) {
  // Longer than the twelve bytes that may be shown, so a leak of the rest can be told from the
  // permitted start, "sk_live_0123".
  const std::string key = "sk_live_0123456789abcdefSECRET";
  const std::string password = "correct-horse-battery";
  scriptPasswordLogin(key);
  service.script("GET", "/api/tunnels", {jsonReply(200, R"({"tunnels":[]})")});

  auto login = home.run({"login", "--interactive", "--server", service.url()},
                        "me@example.com\n" + password + "\n");
  ASSERT_EQ(login.status, 0) << login.err;
  auto status = home.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "Logged in (key: sk_live_0123...)\nServer: " + service.url() +
                            "\nNo active tunnels.\n");

  // A failing run must not leak them through error texts either.
  service.script("POST", "/api/auth/token", {jsonReply(500, "")});
  // A new home is needed because the first one now has a key, and login there would stop at once.
  FerroxHome other;
  auto failed = other.run({"login", "--interactive", "--server", service.url()},
                          "me@example.com\n" + password + "\n");
  EXPECT_EQ(failed.status, 1);

  for (const auto& r : {login, status, failed})
    for (const std::string& secret : {key, password, std::string("login-token-77")}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
  // The thirteenth byte is the first that must stay hidden: "sk_live_01234" may not appear.
  EXPECT_EQ(status.out.find(key.substr(0, 13)), std::string::npos);
}

}  // namespace
}  // namespace ferrox
