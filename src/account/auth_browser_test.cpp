#include "account/auth_browser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/fake_service.hpp"
#include "support/scratch_dir.hpp"

namespace ferrox {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::jsonReply;
using testing::reply;
using testing::ScratchDir;

// The 10 ms pause keeps the tests fast; the 5 s deadline only bounds a flow that would otherwise
// keep polling.
const BrowserLoginTiming kFast{.pause = 10ms, .deadline = 5s};

// Puts a fake xdg-open, which records its argument, first on PATH.
class FakeOpener {
 public:
  // The old PATH is kept behind the new directory, so the script still finds mv. The script must
  // be executable to be started by name. It writes the URL to opened.tmp and then renames it, so a
  // reader that sees "opened" finds the whole URL in it.
  FakeOpener() {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    dir_.write("bin/xdg-open",
               "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir_.path() / "opened.tmp").string() +
                   "\"\nmv \"" + (dir_.path() / "opened.tmp").string() + "\" \"" +
                   (dir_.path() / "opened").string() + "\"\n",
               std::filesystem::perms::owner_all);
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", oldPath_.c_str(), 1); }

  // The URL it was started with; "" if it was not started within 10 s.
  std::string waitForURL() {
    // The opener runs on its own after openBrowser returns, so its file is waited for: 1000 rounds
    // of 10 ms make the 10 s.
    for (int i = 0; i < 1000 && !dir_.exists("opened"); ++i) std::this_thread::sleep_for(10ms);
    return dir_.read("opened");
  }
  // The temporary file counts as well, so an opener caught halfway through its script is noticed.
  bool started() const { return dir_.exists("opened") || dir_.exists("opened.tmp"); }

 private:
  ScratchDir dir_;
  std::string oldPath_;
};

// The code holds a space, "&" and "=", so it shows whether escaping is applied both in the page
// address and in the poll body. The first pending answer comes with status 500 to show that
// polling goes on whatever the HTTP status.
TEST(BrowserLoginTest, ApprovedAfterPendingAnswers) {
  FakeService service;
  FakeOpener opener;
  service.script("POST", "/api/auth/cli-init", {jsonReply(200, R"({"code":"ab cd&efgh=1"})")});
  service.script(
      "POST", "/api/auth/cli-poll",
      {jsonReply(500, R"({"status":"pending"})"), jsonReply(200, R"({"status":"pending"})"),
       jsonReply(200, R"({"status":"approved","api_key":"key-123"})")});

  std::ostringstream printed;
  auto key = BrowserLogin(service.url(), kFast, printed);
  std::string out = printed.str();

  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, "key-123");
  const std::string page = service.url() + "/cli-auth?code=ab+cd%26efgh%3D1";
  // The waiting line shows the first 8 characters of the raw code: "ab cd&efgh=1" is cut to "ab
  // cd&ef".
  EXPECT_EQ(out,
            "Opening browser to authorize...\n"
            "If the browser doesn't open, visit:\n  " +
                page +
                "\n\n"
                "Waiting for authorization (code: ab cd&ef...)...\n");
  EXPECT_EQ(opener.waitForURL(), page);

  auto init = service.requests("/api/auth/cli-init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].header("Content-Type"), "application/json");
  EXPECT_EQ(init[0].header("Content-Length"), "0");
  EXPECT_FALSE(init[0].hasHeader("Authorization"));
  auto polls = service.requests("/api/auth/cli-poll");
  // Two pending answers and the approval make three polls; none follows the approval.
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.method, "POST");
    EXPECT_EQ(poll.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(poll.body, "code=ab+cd%26efgh%3D1");
    EXPECT_FALSE(poll.hasHeader("Authorization"));
  }
}

TEST(BrowserLoginTest, APasswordInTheServerURLIsNotPrinted) {
  FakeService service;
  FakeOpener opener;
  service.script("POST", "/api/auth/cli-init", {jsonReply(200, R"({"code":"abcdefgh"})")});
  service.script("POST", "/api/auth/cli-poll",
                 {jsonReply(200, R"({"status":"approved","api_key":"key-123"})")});
  const std::string server = "http://ann:s3cret@" + service.url().substr(7);

  std::ostringstream printed;
  ASSERT_TRUE(BrowserLogin(server, kFast, printed).ok());
  EXPECT_NE(printed.str().find("visit:\n  http://ann:***@"), std::string::npos) << printed.str();
  EXPECT_EQ(printed.str().find("s3cret"), std::string::npos);
  // The browser is still given the whole address.
  EXPECT_EQ(opener.waitForURL(), server + "/cli-auth?code=abcdefgh");
}

// Each answer must end the flow at the first poll. The cases show that an error beats an approval,
// that the status value is case-sensitive while the field name is not, and that a number in place
// of a string counts as empty. HTML, an empty body, cut-off JSON and an array all leave the status
// empty, so the message ends after the colon.
TEST(BrowserLoginTest, PollAnswersThatEndTheFlow) {
  struct Case {
    testing::HttpReply answer;
    const char* want;
  } cases[] = {
      {jsonReply(200, R"({"status":"approved","api_key":"k","error":"access denied"})"),
       "auth failed: access denied"},
      {jsonReply(200, R"({"status":"Pending"})"), "unexpected response: Pending"},
      {jsonReply(200, R"({"status":"approved"})"), "unexpected response: approved"},
      {jsonReply(200, R"({"status":"approved","api_key":null})"), "unexpected response: approved"},
      {jsonReply(200, R"({"status":"approved","api_key":""})"), "unexpected response: approved"},
      {reply(404, "<html><body>Not Found</body></html>", {{"Content-Type", "text/html"}}),
       "unexpected response: "},
      {jsonReply(200, ""), "unexpected response: "},
      {jsonReply(200, R"({"status":"approved","api_key":"k")"), "unexpected response: "},
      {jsonReply(200, R"(["approved"])"), "unexpected response: "},
      {jsonReply(200, R"({"status":7,"error":"expired"})"), "auth failed: expired"},
      {jsonReply(200, R"({"STATUS":"denied"})"), "unexpected response: denied"},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.script("POST", "/api/auth/cli-poll", {c.answer});
    auto key = pollForApproval(service.url(), "code1234", kFast);
    ASSERT_FALSE(key.ok()) << c.want;
    EXPECT_EQ(key.error().text(), c.want);
    // These errors are made from the answer's content, not wrapped around another error, so they
    // have no cause.
    EXPECT_EQ(key.error().cause(), nullptr);
    EXPECT_EQ(service.requests().size(), 1u) << c.want;
  }
}

// Text after a complete JSON object is ignored, unlike an object that breaks off before its
// closing brace, which counts as empty.
TEST(BrowserLoginTest, ApprovalAfterTrailingTextStillCounts) {
  FakeService service;
  service.script("POST", "/api/auth/cli-poll",
                 {jsonReply(200, R"({"status":"approved","api_key":"k9"} trailing)")});
  auto key = pollForApproval(service.url(), "code1234", kFast);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, "k9");
}

// A lost answer isn't treated as pending: the flow stops with the transport error as its cause,
// although the deadline is far off.
TEST(BrowserLoginTest, PollWithoutAnswerEndsTheFlowAtOnce) {
  FakeService service;
  service.script("POST", "/api/auth/cli-poll",
                 {jsonReply(200, R"({"status":"pending"})"), testing::noAnswer()});
  auto key = pollForApproval(service.url(), "code1234", kFast);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(key.error().text().starts_with("poll request failed: POST \"" + service.url()))
      << key.error().text();
  ASSERT_NE(key.error().cause(), nullptr);
  // The HTTP client may retry once on a fresh connection when a reused one dies.
  EXPECT_LE(service.requests().size(), 3u);
}

// The scripted answer stays pending, so only the clock can end the loop.
TEST(BrowserLoginTest, GivesUpAtTheDeadline) {
  FakeService service;
  service.script("POST", "/api/auth/cli-poll", {jsonReply(200, R"({"status":"pending"})")});
  auto started = std::chrono::steady_clock::now();
  auto key = pollForApproval(service.url(), "code1234", {.pause = 20ms, .deadline = 300ms});
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "authorization timed out (waited 300ms)");
  // The loop ends only once the deadline has passed, and that deadline is set after the test's own
  // start time, so the wait can't be shorter.
  EXPECT_GE(waited, 300ms);
  EXPECT_GE(service.requests().size(), 1u);
  // Each round sleeps at least 20 ms and must begin before 300 ms, so 300 / 20 = 15 is the upper
  // bound. A slow machine makes fewer, hence the loose lower bound.
  EXPECT_LE(service.requests().size(), 15u);  // one poll per pause at most
}

// Any status but 200 fails, even a 201 that carries a code. An empty body is a read error, whereas
// a missing field or a null record ends as an empty code.
TEST(BrowserLoginTest, CodeRequestFailures) {
  struct Case {
    testing::HttpReply answer;
    const char* want;
  } cases[] = {
      {jsonReply(201, R"({"code":"abcdefgh"})"), "failed to start auth flow: server returned 201"},
      {jsonReply(500, R"({"error":"down"})"), "failed to start auth flow: server returned 500"},
      {jsonReply(200, ""), "failed to start auth flow: EOF"},
      {jsonReply(200, R"({"code":""})"), "failed to start auth flow: server returned empty code"},
      {jsonReply(200, R"({"other":"x"})"), "failed to start auth flow: server returned empty code"},
      {jsonReply(200, "null"), "failed to start auth flow: server returned empty code"},
  };
  for (const auto& c : cases) {
    FakeService service;
    FakeOpener opener;
    service.script("POST", "/api/auth/cli-init", {c.answer});
    std::ostringstream printed;
    auto key = BrowserLogin(service.url(), kFast, printed);
    // Nothing may be printed, polled or opened before a code is in hand.
    EXPECT_EQ(printed.str(), "") << c.want;
    ASSERT_FALSE(key.ok()) << c.want;
    EXPECT_EQ(key.error().text(), c.want);
    // BrowserLogin wraps what initAuthCode returns, so even a plain status error becomes a cause
    // here, unlike in the polling tests.
    ASSERT_NE(key.error().cause(), nullptr);
    EXPECT_EQ(service.requests("/api/auth/cli-poll").size(), 0u);
    EXPECT_FALSE(opener.started());
  }

  // Unreadable answers and no answer at all keep the underlying error as the cause.
  for (const char* body : {R"({"code":5})", "<html>", R"(["abcdefgh"])"}) {
    FakeService service;
    service.script("POST", "/api/auth/cli-init", {jsonReply(200, body)});
    auto key = BrowserLogin(service.url(), kFast);
    ASSERT_FALSE(key.ok()) << body;
    EXPECT_TRUE(key.error().text().starts_with("failed to start auth flow: ")) << body;
    // The exact wording of the reading error is left open; there must only be some text after the
    // prefix.
    EXPECT_GT(key.error().text().size(), std::string("failed to start auth flow: ").size());
  }
  FakeService service;
  service.script("POST", "/api/auth/cli-init", {testing::noAnswer()});
  auto key = BrowserLogin(service.url(), kFast);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(key.error().text().starts_with("failed to start auth flow: POST \""))
      << key.error().text();
}

TEST(BrowserLoginTest, QueryEscaping) {
  EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
  // A literal "+" becomes %2B, since a bare one stands for a space.
  EXPECT_EQ(queryEscape("a b&c=d/e?f+g%"), "a+b%26c%3Dd%2Fe%3Ff%2Bg%25");
  // The explicit length of 4 is needed because the text starts with a zero byte, which would
  // otherwise end it at once. The last two bytes are one UTF-8 character, escaped byte by byte.
  EXPECT_EQ(queryEscape(std::string("\x00\x7f\xc3\xa9", 4)), "%00%7F%C3%A9");
  EXPECT_EQ(queryEscape(""), "");
}

}  // namespace
}  // namespace ferrox
