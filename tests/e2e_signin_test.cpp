// Sign-in, status and sign-out with the real ferrox binary against the real stand-in
// service: password login, the browser flow approved on the approval page or by the
// service itself, and the tunnel listing of `ferrox status`.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>

#include "support/child_process.hpp"
#include "support/public_client.hpp"
#include "support/http_server.hpp"
#include "support/run_ferrox.hpp"
#include "support/scratch_dir.hpp"
#include "support/standin.hpp"

namespace ferrox::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kEmail[] = "someone@example.com";
constexpr char kPassword[] = "p\"ss: w\\rd";  // quotes, colon and backslash travel in JSON

class SigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts_.write("accounts", "# test accounts\n\nother@example.com:nope\n" +
                                    std::string(kEmail) + ":" + kPassword + "\n");
  }

  // A failed ASSERT returns from this function only, so callers must check HasFatalFailure()
  // before they use standin_.
  void startStandin(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--account-file", (accounts_.path() / "accounts").string()});
    standin_ = std::make_unique<Standin>(std::move(extra));
    ASSERT_TRUE(standin_->ready()) << standin_->process().err();
  }

  // Every run shares home_, so the credentials that one login saves are the ones later status,
  // connect and logout runs work with.
  FerroxOutcome ferrox(std::vector<std::string> args, std::string input = "") {
    return runFerrox({std::move(args), ferroxEnv(home_.path()), std::move(input)});
  }

  FerroxOutcome passwordLogin(const std::string& password) {
    return ferrox({"login", "--interactive", "--server", standin_->apiURL()},
                  std::string(kEmail) + "\n" + password + "\n");
  }

  ScratchDir accounts_;
  std::unique_ptr<Standin> standin_;
  ScratchDir home_;
};

TEST_F(SigninTest, PasswordLoginThenStatusListsTheLiveTunnelThenLogout) {
  startStandin();
  if (HasFatalFailure()) return;
  auto login = passwordLogin(kPassword);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("Login successful! Credentials saved."), std::string::npos);
  auto config = home_.read(".ferrox/config.json");
  EXPECT_NE(config.find("\"api_key\""), std::string::npos) << config;
  // The saved address is what lets the later status and connect runs go without --server.
  EXPECT_NE(config.find(standin_->apiURL()), std::string::npos) << config;

  auto idle = ferrox({"status"});
  ASSERT_EQ(idle.status, 0) << idle.err;
  // Only twelve characters of the key may be printed: "fx_" and nine hex digits, then three dots.
  EXPECT_TRUE(
      std::regex_search(idle.out, std::regex(R"(^Logged in \(key: fx_[0-9a-f]{9}\.\.\.\)\n)")))
      << idle.out;
  EXPECT_NE(idle.out.find("Server: " + standin_->apiURL() + "\nNo active tunnels.\n"),
            std::string::npos)
      << idle.out;

  // This server only supplies a port to forward to; the test sends no request through the tunnel.
  HttpTestServer local([](const HttpRequest&) { return HttpReply{}; });
  ChildProcess connect(FERROX_BINARY,
                       {"connect", "--port", std::to_string(local.port()), "--name", "listed"},
                       ferroxEnv(home_.path()));
  // Without this wait, the next status could run before the tunnel is registered and still list
  // none.
  ASSERT_TRUE(connect.waitForOut("Tunnel connected!", 20s)) << connect.out() << connect.err();

  auto busy = ferrox({"status"});
  ASSERT_EQ(busy.status, 0) << busy.err;
  auto url = "http://listed.localhost:" + std::to_string(standin_->publicPort());
  // The match stops after "20", the first digits of the year, since the rest of the time differs
  // on each run.
  EXPECT_NE(busy.out.find("\nActive tunnels (1):\n  " + url + "  \u2192  listed  (since 20"),
            std::string::npos)
      << busy.out;

  connect.signal(SIGTERM);
  EXPECT_EQ(connect.wait(10s), 0);

  auto logout = ferrox({"logout"});
  EXPECT_EQ(logout.status, 0);
  EXPECT_EQ(logout.out, "Logged out.\n");
  EXPECT_EQ(ferrox({"status"}).out, "Not logged in. Run 'ferrox login' to authenticate.\n");
}

TEST_F(SigninTest, WrongPasswordIsRefusedAndNothingIsStored) {
  startStandin();
  if (HasFatalFailure()) return;
  // The email is a known account, so the refusal can only come from the password.
  auto login = passwordLogin("guess");
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err, "Login failed: login failed: invalid credentials\n");
  EXPECT_FALSE(home_.exists(".ferrox/config.json"));
}

TEST_F(SigninTest, BrowserLoginApprovedOnTheApprovalPage) {
  startStandin();
  if (HasFatalFailure()) return;
  // No xdg-open on ferrox's PATH: the person opens the printed address instead.
  ChildProcess login(FERROX_BINARY, {"login", "--server", standin_->apiURL()},
                     ferroxEnv(home_.path()));
  // The login has to stay running while the test approves it, hence a ChildProcess instead of the
  // ferrox() helper.
  ASSERT_TRUE(login.waitForOut("Waiting for authorization", 20s)) << login.out() << login.err();
  std::smatch m;
  // The matches in m point into this string, so it needs a name and must live as long as they are
  // used.
  auto out = login.out();
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex(R"(visit:\n  (http://\S+/cli-auth\?code=(\S+))\n)")))
      << out;

  auto page = fetch({.url = m[1].str()});
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"/cli-auth\">"), std::string::npos)
      << page.body;
  // The form has to carry the same code as the printed address, because that code ties the
  // approval to the waiting login.
  EXPECT_NE(page.body.find("value=\"" + m[2].str() + "\""), std::string::npos) << page.body;

  // One click on the page's button.
  auto approved = fetch(
      {.url = standin_->apiURL() + "/cli-auth", .method = "POST", .body = "code=" + m[2].str()});
  EXPECT_EQ(approved.status, 200) << approved.error;

  EXPECT_EQ(login.wait(20s), 0) << login.out() << login.err();
  EXPECT_NE(login.out().find("Login successful! Credentials saved."), std::string::npos);
  EXPECT_EQ(ferrox({"status"}).status, 0);
}

TEST_F(SigninTest, BrowserLoginApprovedByTheServiceItself) {
  // With this flag nobody has to act while the login waits, so the blocking helper is enough.
  startStandin({"--auto-approve"});
  if (HasFatalFailure()) return;
  auto login = ferrox({"login", "--server", standin_->apiURL()});
  EXPECT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("Login successful! Credentials saved."), std::string::npos);
  auto status = ferrox({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("No active tunnels."), std::string::npos) << status.out;
}

}  // namespace
}  // namespace ferrox::testing
