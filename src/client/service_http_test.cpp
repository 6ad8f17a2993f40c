/*
 * Runs ServiceHttpClient against local HTTP servers and checks both ends: the answer or error text
 * the caller gets, and the requests the servers recorded. Short limits passed to the constructor
 * provoke stalls and oversized answers without long waits. The proxy tests use a fixture that
 * clears the proxy variables first and puts them back afterwards, since the environment is shared
 * by the whole process.
 */
#include "client/service_http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_service.hpp"
#include "support/http_server.hpp"

namespace ferrox {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::reply;

std::string base(const HttpTestServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

ServiceRequest request(std::string method, std::string url) {
  auto r = makeServiceRequest(std::move(method), std::move(url));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return *r;
}

TEST(ServiceHttpTest, SendsMethodHeadersAndBodyAsGiven) {
  HttpTestServer server([](const HttpRequest&) { return reply(201, R"({"ok":1})"); });
  ServiceHttpClient client;

  auto post = request("POST", base(server) + "/api/auth/login");
  post.setHeader("Content-Type", "application/json");
  post.body = R"({"email":"a@b","password":"p"})";
  auto answer = client.send(post);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"ok":1})");

  // An empty POST must still announce its length, which the Content-Length check below relies on.
  auto empty = request("POST", base(server) + "/api/auth/cli-init");
  ASSERT_TRUE(client.send(empty).ok());
  auto get = request("GET", base(server) + "/api/tunnels");
  get.setHeader("Authorization", "Bearer k");
  ASSERT_TRUE(client.send(get).ok());

  auto seen = server.requests();
  // An assertion, not an expectation, because the lines below index into the list.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth/login");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"email":"a@b","password":"p"})");
  EXPECT_FALSE(seen[0].hasHeader("Expect"));
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer k");
  EXPECT_FALSE(seen[2].hasHeader("Content-Length"));
  // One connection serves all three: the client keeps it between calls.
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST(ServiceHttpTest, RefusesURLsItCannotUse) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"", R"(POST "": the URL has no scheme (http:// or https://))"},
      {"/api/tunnels", R"(POST "/api/tunnels": the URL has no scheme (http:// or https://))"},
      {"ftp://127.0.0.1/x", R"(POST "ftp://127.0.0.1/x": unsupported URL scheme "ftp")"},
  };
  ServiceHttpClient client;
  // The first two have no scheme, so makeServiceRequest lets them through unparsed; "ftp" parses.
  // All three therefore get as far as send, which refuses them.
  for (const auto& c : cases) {
    auto answer = client.send(request("POST", c.url));
    ASSERT_FALSE(answer.ok()) << c.url;
    EXPECT_EQ(answer.error().text(), c.want);
  }
  // These do name a scheme and fail on parsing: an unclosed IPv6 bracket, a space in the host, and
  // no host at all.
  for (const char* bad : {"http://[::1/api", "http://a b/api", "http://"}) {
    auto r = makeServiceRequest("GET", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().text().starts_with(std::string("invalid URL \"") + bad + "\": "))
        << r.error().text();
  }
}

TEST(ServiceHttpTest, ReportsNoAnswer) {
  int port;
  {
    // The server lives only in this block. Its port number is kept, so that the request goes to a
    // port where it no longer listens.
    HttpTestServer gone([](const HttpRequest&) { return HttpReply{}; });
    port = gone.port();
  }
  ServiceHttpClient client;
  auto answer = client.send(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(answer.ok());
  // Only the prefix is compared, since the rest is libcurl's own wording.
  EXPECT_TRUE(answer.error().text().starts_with("GET \"http://127.0.0.1:"))
      << answer.error().text();
}

TEST(ServiceHttpTest, GivesUpOnAStalledTransfer) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply r;
    // Three of the ten promised bytes come at once and the rest after 30 s, far beyond the 1 s
    // stall limit below. The connection itself succeeds, so the error must speak of missing data
    // and not of connecting.
    r.raw = {{std::chrono::milliseconds(0), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
             {std::chrono::milliseconds(30'000), "defghij"}};
    return r;
  });
  ServiceHttpClient client({.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(1)});
  auto answer = client.send(request("GET", base(server) + "/slow"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(),
            "GET \"" + base(server) + "/slow\": no data from the server for 1 s");
}

TEST(ServiceHttpTest, RefusesAnOversizedAnswer) {
  HttpTestServer server([](const HttpRequest&) { return reply(200, std::string(5000, 'x')); });
  // The 5000-byte answer is five times this limit, so collect refuses it.
  ServiceHttpClient client({.maxBody = 1000});
  auto answer = client.send(request("GET", base(server) + "/big"));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().text().ends_with(": the answer is larger than 1000 bytes"))
      << answer.error().text();
}

TEST(ServiceHttpTest, FollowsRedirects) {
  HttpTestServer other([](const HttpRequest&) { return reply(200, "elsewhere"); });
  std::string otherBase = base(other);
  // Relative targets stay on this server, "/away" leads to the other one, which differs only in
  // its port, and "/loop" points at itself so that the redirect limit is reached.
  HttpTestServer server([&](const HttpRequest& r) {
    if (r.target == "/see-other") return reply(303, "", {{"Location", "/done"}});
    if (r.target == "/temporary") return reply(307, "", {{"Location", "/done"}});
    if (r.target == "/away") return reply(302, "", {{"Location", otherBase + "/there"}});
    if (r.target == "/loop") return reply(302, "", {{"Location", "/loop"}});
    return reply(200, "done");
  });
  ServiceHttpClient client;
  // Each case starts with the same body and credentials, so differences in the recorded requests
  // come from the redirect status or target.
  auto post = [&](const char* path) {
    auto r = request("POST", base(server) + path);
    r.setHeader("Content-Type", "application/json");
    r.setHeader("Authorization", "Bearer secret");
    r.body = "{}";
    return client.send(r);
  };

  auto seeOther = post("/see-other");
  ASSERT_TRUE(seeOther.ok()) << seeOther.error().text();
  EXPECT_EQ(seeOther->body, "done");
  auto temporary = post("/temporary");
  ASSERT_TRUE(temporary.ok());
  auto away = post("/away");
  ASSERT_TRUE(away.ok());
  EXPECT_EQ(away->body, "elsewhere");
  // Eleven requests reach the server here: the first and the ten redirects that were followed.
  auto loop = post("/loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_TRUE(loop.error().text().ends_with("stopped after 10 redirects")) << loop.error().text();

  auto seen = server.requests();
  // Both first cases end at "/done", so the record starts with POST /see-other, GET /done, POST
  // /temporary, POST /done. Entries 1 and 3 are the ones after a redirect.
  ASSERT_GE(seen.size(), 4u);
  // 303 turns the POST into a GET without body; 307 repeats it; both keep the credentials.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer secret");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "{}");
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer secret");
  // Another origin never sees them.
  auto there = other.requests();
  // The other server listens on another port, which makes it another origin although the host is
  // the same.
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].hasHeader("Authorization"));
}

// Isolates the tests from the proxy settings of the machine they run on.
class ServiceHttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      // Only variables that were set are saved, including those set to an empty string.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Unsets all four before restoring, so a variable that a test added does not outlive it.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ServiceHttpProxyTest, UpperCaseHttpProxyIsUsedButNeverForLoopback) {
  HttpTestServer proxy([](const HttpRequest&) { return reply(200, "via proxy"); });
  HttpTestServer direct([](const HttpRequest&) { return reply(200, "direct"); });
  ::setenv("HTTP_PROXY", base(proxy).c_str(), 1);
  ServiceHttpClient client;

  // Names under .invalid never resolve in public DNS, so the expected answer can come only from
  // the proxy, which needs no lookup of the host.
  auto far = client.send(request("GET", "http://service.invalid/api/tunnels"));
  ASSERT_TRUE(far.ok()) << far.error().text();
  EXPECT_EQ(far->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy is sent the full URL as the target, where an ordinary server gets only the path.
  EXPECT_EQ(proxy.requests()[0].target, "http://service.invalid/api/tunnels");

  auto near = client.send(request("GET", base(direct) + "/api/tunnels"));
  ASSERT_TRUE(near.ok()) << near.error().text();
  EXPECT_EQ(near->body, "direct");
  // Still one: the loopback request must not have reached the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace ferrox
