/*
 * Tests the password sign-in against a scripted local service that answers the login and key
 * creation endpoints. The tests check the two requests as sent, then the error text for refusals
 * at either step, for missing answers and for URLs that can't be parsed. Whether an error has a
 * cause is checked too, which tells a wrapped transport failure from a refusal by the service.
 */
#include "account/auth_password.hpp"

#include <gtest/gtest.h>

#include "support/fake_service.hpp"

namespace ferrox {
namespace {

using testing::FakeService;
using testing::HttpReply;
using testing::jsonReply;
using testing::reply;

// An "error" field in a 200 login answer is ignored, unlike in the browser polling, where it ends
// the flow.
TEST(PasswordLoginTest, TradesPasswordForTokenThenCreatesKey) {
  FakeService service;
  service.script("POST", "/api/auth/login",
                 {jsonReply(200, R"({"token":"tok-1","error":"ignored"})")});
  service.script("POST", "/api/auth/token", {jsonReply(201, R"({"key":"key-abc","id":"7"})")});

  // The quote and backslash test the JSON escaping, and the outer spaces show that the password is
  // sent untrimmed.
  auto key = InteractiveLogin(service.url(), "a\"b\\c@example.com", " pass word ");
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, "key-abc");

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The login must come first, since the second request carries the token it returned.
  EXPECT_EQ(seen[0].target, "/api/auth/login");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  EXPECT_EQ(seen[0].body, R"({"email":"a\"b\\c@example.com","password":" pass word "})");
  EXPECT_EQ(seen[1].target, "/api/auth/token");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].body, R"json({"name":"CLI (interactive)"})json");
}

// With any status but 200 the service's own reason is used if it is a non-empty string, else the
// status number; a 201 with a token still fails. With a 200, HTML, a missing field, a number or
// cut-off JSON all end as an empty token.
TEST(PasswordLoginTest, LoginAnswersThatFail) {
  struct Case {
    HttpReply answer;
    const char* want;
  } cases[] = {
      {jsonReply(401, R"({"error":"invalid credentials"})"), "login failed: invalid credentials"},
      {jsonReply(201, R"({"token":"t"})"), "login failed: server returned 201"},
      {jsonReply(403, R"({"error":""})"), "login failed: server returned 403"},
      {jsonReply(400, R"({"error":5})"), "login failed: server returned 400"},
      {reply(502, "<html>Bad Gateway</html>"), "login failed: server returned 502"},
      {jsonReply(200, "<html>"), "server returned empty token"},
      {jsonReply(200, "{}"), "server returned empty token"},
      {jsonReply(200, R"({"token":""})"), "server returned empty token"},
      {jsonReply(200, R"({"token":42})"), "server returned empty token"},
      {jsonReply(200, R"({"token":"t")"), "server returned empty token"},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.script("POST", "/api/auth/login", {c.answer});
    // Key creation is set up to succeed, so a failure can only come from the login, and a request
    // reaching this endpoint would show up in the check below.
    service.script("POST", "/api/auth/token", {jsonReply(201, R"({"key":"k"})")});
    auto key = InteractiveLogin(service.url(), "a@b", "pw");
    ASSERT_FALSE(key.ok()) << c.want;
    EXPECT_EQ(key.error().text(), c.want);
    EXPECT_EQ(key.error().cause(), nullptr);
    EXPECT_TRUE(service.requests("/api/auth/token").empty()) << c.want;
  }
}

// Here the login succeeds and the second step fails. A 200 is refused although it holds a key,
// because creation must answer 201. In a 201 answer an "error" field isn't looked at, so a null
// key is reported as empty.
TEST(PasswordLoginTest, KeyCreationAnswersThatFail) {
  struct Case {
    HttpReply answer;
    const char* want;
  } cases[] = {
      {jsonReply(200, R"({"key":"k"})"), "failed to create API key: server returned 200"},
      {jsonReply(403, R"({"error":"key limit reached"})"),
       "failed to create API key: key limit reached"},
      {reply(500, "oops"), "failed to create API key: server returned 500"},
      {jsonReply(201, R"({"key":""})"), "server returned empty API key"},
      {jsonReply(201, R"({"key":null,"error":"x"})"), "server returned empty API key"},
      {jsonReply(201, ""), "server returned empty API key"},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.script("POST", "/api/auth/login", {jsonReply(200, R"({"token":"t"})")});
    service.script("POST", "/api/auth/token", {c.answer});
    auto key = InteractiveLogin(service.url(), "a@b", "pw");
    ASSERT_FALSE(key.ok()) << c.want;
    EXPECT_EQ(key.error().text(), c.want);
    EXPECT_EQ(key.error().cause(), nullptr);
    // One login and one creation request: a refusal is not retried.
    EXPECT_EQ(service.requests().size(), 2u);
  }
}

// Each step has its own prefix for a lost answer, so the message tells which request failed, and
// the transport error stays reachable as the cause.
TEST(PasswordLoginTest, NoAnswerKeepsTheCause) {
  FakeService service;
  service.script("POST", "/api/auth/login", {testing::noAnswer()});
  auto login = InteractiveLogin(service.url(), "a@b", "pw");
  ASSERT_FALSE(login.ok());
  EXPECT_TRUE(login.error().text().starts_with("login request failed: POST \""))
      << login.error().text();
  EXPECT_NE(login.error().cause(), nullptr);

  // The same service is scripted anew, now with a login that works, so that the second request is
  // the one left without an answer.
  service.script("POST", "/api/auth/login", {jsonReply(200, R"({"token":"t"})")});
  service.script("POST", "/api/auth/token", {testing::noAnswer()});
  auto create = InteractiveLogin(service.url(), "a@b", "pw");
  ASSERT_FALSE(create.ok());
  EXPECT_TRUE(create.error().text().starts_with("create token request failed: POST \""))
      << create.error().text();
  EXPECT_NE(create.error().cause(), nullptr);

  // A URL that cannot be parsed: the login wraps the failure, key creation passes it on.
  auto badLogin = apiLogin("http://[::1", "a@b", "pw");
  // The address lacks its closing bracket, so the failure comes from building the request, before
  // anything is sent.
  ASSERT_FALSE(badLogin.ok());
  EXPECT_TRUE(badLogin.error().text().starts_with("login request failed: invalid URL"));
  auto badCreate = createAPIKey("http://[::1", "t");
  ASSERT_FALSE(badCreate.ok());
  EXPECT_TRUE(badCreate.error().text().starts_with("invalid URL")) << badCreate.error().text();
}

// The paths are appended to the server URL as it stands: a URL ending in "/" plus
// "/api/auth/login" gives "//api/auth/login". The service is scripted for the doubled slash only,
// so the test would fail if the URL were tidied.
TEST(PasswordLoginTest, TrailingSlashIsKept) {
  FakeService service;
  service.script("POST", "//api/auth/login", {jsonReply(200, R"({"token":"t"})")});
  service.script("POST", "//api/auth/token", {jsonReply(201, R"({"key":"k"})")});
  auto key = InteractiveLogin(service.url() + "/", "a@b", "pw");
  ASSERT_TRUE(key.ok()) << key.error().text();
}

}  // namespace
}  // namespace ferrox
