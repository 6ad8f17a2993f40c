#include "account/service_http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "account/tunnels.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_service.hpp"
#include "support/http_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pki.hpp"
#include "support/tls_front.hpp"

namespace ferrox {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::reply;

std::string base(const HttpTestServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

FetchRequest request(std::string method, std::string url) {
  auto r = makeServiceRequest(std::move(method), std::move(url));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return *r;
}

TEST(ServiceHttpTest, SendsMethodHeadersAndBodyAsGiven) {
  HttpTestServer server([](const HttpRequest&) { return reply(201, R"({"ok":1})"); });
  HttpFetcher client;

  auto post = request("POST", base(server) + "/api/auth/login");
  post.setHeader("Content-Type", "application/json");
  post.body = R"({"email":"a@b","password":"p"})";
  auto answer = client.send(post);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"ok":1})");

  auto empty = request("POST", base(server) + "/api/auth/cli-init");
  ASSERT_TRUE(client.send(empty).ok());
  auto get = request("GET", base(server) + "/api/tunnels");
  get.setHeader("Authorization", "Bearer k");
  ASSERT_TRUE(client.send(get).ok());

  auto seen = server.requests();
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
  HttpFetcher client;
  for (const auto& c : cases) {
    auto answer = client.send(request("POST", c.url));
    ASSERT_FALSE(answer.ok()) << c.url;
    EXPECT_EQ(answer.error().text(), c.want);
  }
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
    HttpTestServer gone([](const HttpRequest&) { return HttpReply{}; });
    port = gone.port();
  }
  HttpFetcher client;
  auto answer = client.send(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().text().starts_with("GET \"http://127.0.0.1:"))
      << answer.error().text();
}

TEST(ServiceHttpTest, GivesUpOnAStalledTransfer) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply r;
    r.raw = {{std::chrono::milliseconds(0), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
             {std::chrono::milliseconds(30'000), "defghij"}};
    return r;
  });
  HttpFetcher client({.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(1)});
  // The head came, so there is an answer; its body is what failed.
  auto answer = client.send(request("GET", base(server) + "/slow"));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  ASSERT_TRUE(answer->bodyError);
  EXPECT_EQ(answer->bodyError->text(),
            "GET \"" + base(server) + "/slow\": no data from the server for 1 s");
}

TEST(ServiceHttpTest, RefusesAnOversizedAnswer) {
  HttpTestServer server([](const HttpRequest&) { return reply(200, std::string(5000, 'x')); });
  HttpFetcher client({.maxBody = 1000});
  auto answer = client.send(request("GET", base(server) + "/big"));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().text().ends_with(": the answer is larger than 1000 bytes"))
      << answer.error().text();
}

TEST(ServiceHttpTest, FollowsRedirects) {
  HttpTestServer other([](const HttpRequest&) { return reply(200, "elsewhere"); });
  // Another host name for the same machine.
  std::string otherBase = "http://localhost:" + std::to_string(other.port());
  HttpTestServer server([&](const HttpRequest& r) {
    if (r.target == "/see-other") return reply(303, "", {{"Location", "/done"}});
    if (r.target == "/temporary") return reply(307, "", {{"Location", "/done"}});
    if (r.target == "/away") return reply(302, "", {{"Location", otherBase + "/there"}});
    if (r.target == "/loop") return reply(302, "", {{"Location", "/loop"}});
    return reply(200, "done");
  });
  HttpFetcher client;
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
  const auto before = server.requests().size();
  auto loop = post("/loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_TRUE(loop.error().text().ends_with("stopped after 10 redirects")) << loop.error().text();
  EXPECT_EQ(server.requests().size() - before, 10u);

  auto seen = server.requests();
  ASSERT_GE(seen.size(), 4u);
  // 303 turns the POST into a GET without body; 307 repeats it; both keep the credentials.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer secret");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "{}");
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer secret");
  // Another host never sees them.
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].hasHeader("Authorization"));
}

// A kept connection that the server drops once it has read a POST: the POST may have
// done its work, so it is not sent again. A GET goes once more on a new connection.
TEST(ServiceHttpTest, APostIsNeverSentTwice) {
  HttpTestServer server([](const HttpRequest& r) {
    if (r.target == "/drop") {
      HttpReply dropped;
      dropped.raw = {{std::chrono::milliseconds(0), ""}};
      dropped.close = true;
      return dropped;
    }
    return reply(200, "ok");
  });
  HttpFetcher client;
  ASSERT_TRUE(client.send(request("GET", base(server) + "/warm")).ok());
  auto post = client.send(request("POST", base(server) + "/drop"));
  ASSERT_FALSE(post.ok());
  EXPECT_EQ(post.error().text(), "POST \"" + base(server) + "/drop\": EOF");

  ASSERT_TRUE(client.send(request("GET", base(server) + "/warm")).ok());
  auto get = client.send(request("GET", base(server) + "/drop"));
  EXPECT_FALSE(get.ok());

  std::vector<std::string> seen;
  for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /warm", "POST /drop", "GET /warm", "GET /drop",
                                            "GET /drop"}));
}

class ServiceHttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ServiceHttpProxyTest, UpperCaseHttpProxyIsUsedButNeverForLoopback) {
  HttpTestServer proxy([](const HttpRequest&) { return reply(200, "via proxy"); });
  HttpTestServer direct([](const HttpRequest&) { return reply(200, "direct"); });
  ::setenv("HTTP_PROXY", base(proxy).c_str(), 1);
  HttpFetcher client;

  auto far = client.send(request("GET", "http://service.invalid/api/tunnels"));
  ASSERT_TRUE(far.ok()) << far.error().text();
  EXPECT_EQ(far->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://service.invalid/api/tunnels");

  auto near = client.send(request("GET", base(direct) + "/api/tunnels"));
  ASSERT_TRUE(near.ok()) << near.error().text();
  EXPECT_EQ(near->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The variables these tests set, saved and restored around each test.
class ServiceHttpEnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTP_PROXY",    "http_proxy",  "HTTPS_PROXY",
                                           "https_proxy",   "NO_PROXY",    "no_proxy",
                                           "SSL_CERT_FILE", "SSL_CERT_DIR"};
  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    pki_ = testing::makeTestPKI(dir_.path());
    ::setenv("SSL_CERT_FILE", pki_.caFile.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  testing::ScratchDir dir_;
  testing::TestPKI pki_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The tunnel listing through one redirect: the final server lists tunnels only for the
// key, so what the user sees shows whether Authorization came along.
TEST_F(ServiceHttpEnvTest, RedirectsCarryTheKeyToTheSameHostOnly) {
  std::map<std::string, std::string> locations;
  std::mutex mutex;
  HttpTestServer server([&](const HttpRequest& r) {
    if (r.target == "/final/api/tunnels") {
      if (r.header("Authorization") != "Bearer key") return reply(401, "");
      return reply(200, R"({"tunnels":[]})");
    }
    std::lock_guard lock(mutex);
    return reply(307, "", {{"Location", locations[r.target]}});
  });
  HttpTestServer otherPort([](const HttpRequest& r) {
    return r.header("Authorization") == "Bearer key" ? reply(200, R"({"tunnels":[]})")
                                                     : reply(401, "");
  });
  testing::TlsFront https(pki_, server.port());
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string secure = "https://127.0.0.1:" + std::to_string(https.port());
  const std::string denied = "invalid or expired API key";
  struct Case {
    const char* name;
    std::string start;     // server base URL
    std::string location;  // where its listing is redirected
    bool keyArrives;
  } cases[] = {
      {"same host", plain + "/a", "/final/api/tunnels", true},
      {"another host", plain + "/b",
       "http://localhost:" + std::to_string(server.port()) + "/final/api/tunnels", false},
      {"another port", plain + "/c",
       "http://127.0.0.1:" + std::to_string(otherPort.port()) + "/final/api/tunnels", true},
      {"https to http, same host", secure + "/d", plain + "/final/api/tunnels", false},
      {"http to https, same host", plain + "/e", secure + "/final/api/tunnels", true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      locations[c.start.substr(c.start.rfind('/')) + "/api/tunnels"] = c.location;
    }
    auto tunnels = GetTunnels(c.start, "key");
    if (c.keyArrives) {
      ASSERT_TRUE(tunnels.ok()) << c.name << ": " << tunnels.error().text();
      EXPECT_TRUE(tunnels->empty()) << c.name;
    } else {
      ASSERT_FALSE(tunnels.ok()) << c.name;
      EXPECT_EQ(tunnels.error().text(), denied) << c.name;
    }
  }
}

TEST_F(ServiceHttpEnvTest, HttpsProxyCarriesCallsThroughTls) {
  HttpTestServer server([](const HttpRequest& r) { return reply(200, "through " + r.target); });
  testing::TlsFront https(pki_, server.port());
  testing::ConnectProxy proxy(std::map<std::string, std::string>{{"tunnel.test", "127.0.0.1"}});
  testing::TlsFront proxyTls(pki_, proxy.port());
  const std::string proxyURL = "https://user:secret@127.0.0.1:" + std::to_string(proxyTls.port());
  ::setenv("HTTPS_PROXY", proxyURL.c_str(), 1);

  HttpFetcher client;
  auto answer =
      client.send(request("GET", "https://tunnel.test:" + std::to_string(https.port()) + "/x"));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->body, "through /x");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], "tunnel.test:" + std::to_string(https.port()));
  EXPECT_EQ(proxyTls.handshakes(), 1);

  // A proxy that refuses: the error names it by address only, never with its password.
  testing::ConnectProxy refusing(std::map<std::string, std::string>{}, 403);
  testing::TlsFront refusingTls(pki_, refusing.port());
  const std::string refusingURL =
      "https://user:secret@127.0.0.1:" + std::to_string(refusingTls.port());
  ::setenv("HTTPS_PROXY", refusingURL.c_str(), 1);
  auto refused =
      client.send(request("GET", "https://tunnel.test:" + std::to_string(https.port()) + "/y"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("proxy refused the tunnel: 403"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(refused.error().text().find("secret"), std::string::npos);

  ::setenv("HTTPS_PROXY", "socks5://user:secret@127.0.0.1:1", 1);
  auto unsupported = client.send(request("GET", "https://tunnel.test/z"));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_TRUE(unsupported.error().text().ends_with(
      "proxy: unsupported proxy scheme \"socks5\" (http or https)"))
      << unsupported.error().text();
}

TEST_F(ServiceHttpEnvTest, StatusAloneDecidesWithoutWaitingForTheBody) {
  // The body of this 401 never comes; the listing must not wait for it.
  HttpTestServer server([](const HttpRequest&) {
    HttpReply r;
    r.raw = {
        {std::chrono::milliseconds(0), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\n{"},
        {std::chrono::milliseconds(120'000), "}"}};
    return r;
  });
  auto tunnels = GetTunnels(base(server), "key");
  ASSERT_FALSE(tunnels.ok());
  EXPECT_EQ(tunnels.error().text(), "invalid or expired API key");
}

TEST_F(ServiceHttpEnvTest, RefusesLineBreaksInHeaderValuesBeforeSending) {
  HttpTestServer server([](const HttpRequest&) { return reply(200, "{}"); });
  HttpFetcher client;
  for (std::string value :
       {std::string("key\r\nX-Injected: 1"), std::string("key\nX: 1"), std::string("key\0x", 5)}) {
    auto r = request("GET", base(server) + "/api/tunnels");
    r.setHeader("Authorization", "Bearer " + value);
    auto answer = client.send(r);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().text().ends_with("invalid value for header \"Authorization\""))
        << answer.error().text();
  }
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

}  // namespace
}  // namespace ferrox
