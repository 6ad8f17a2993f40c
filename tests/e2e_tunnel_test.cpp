// The whole path of a tunnel with real processes: a public client asks the
// stand-in service, which hands the request to `ferrox connect` over the WebSocket,
// which replays it on a local web server; the answer travels back the same way.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>

#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/public_client.hpp"
#include "support/run_ferrox.hpp"
#include "support/scratch_dir.hpp"
#include "support/standin.hpp"

namespace ferrox::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kTunnelEmail[] = "e2e@example.com";
constexpr char kTunnelPassword[] = "correct horse";

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

int count(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Polls `done` every 20 ms for at most `limit`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The public URL of the `nth` "Tunnel connected!" block in `out` (1-based).
std::string tunnelURL(const std::string& out, int nth = 1) {
  std::size_t pos = 0;
  for (int i = 0; i < nth; ++i) {
    pos = out.find("  URL:", pos);
    if (pos == std::string::npos) return "";
    pos += 6;
  }
  auto start = out.find_first_not_of(' ', pos);
  return out.substr(start, out.find('\n', start) - start);
}

class TunnelTest : public ::testing::Test {
 protected:
  // Local server, stand-in, sign-in and `ferrox connect`, in that order; the test
  // ends at once when a step fails.
  void startTunnel(HttpTestServer::Handler handler, std::vector<std::string> standinArgs = {},
                   std::vector<std::string> connectArgs = {}) {
    signIn(std::move(handler), std::move(standinArgs));
    if (HasFatalFailure()) return;
    connect_ = startConnect(connectArgs);
    ASSERT_TRUE(connect_->waitForOut("Tunnel connected!", 20s))
        << connect_->out() << connect_->err();
    ASSERT_TRUE(connect_->waitForOut("Forwarding to:", 5s));
    url_ = tunnelURL(connect_->out());
    ASSERT_FALSE(url_.empty()) << connect_->out();
  }

  // Local server, stand-in and sign-in. A stand-in that made its own certificate is
  // trusted through SSL_CERT_FILE from here on.
  void signIn(HttpTestServer::Handler handler, std::vector<std::string> standinArgs) {
    local_ = std::make_unique<HttpTestServer>(std::move(handler));
    standinArgs.insert(standinArgs.end(),
                       {"--account", std::string(kTunnelEmail) + ":" + kTunnelPassword});
    standin_ = std::make_unique<Standin>(std::move(standinArgs));
    ASSERT_TRUE(standin_->ready()) << "ferrox-standin did not start (" << standinBinary() << "):\n"
                                   << standin_->process().out() << standin_->process().err();
    if (!standin_->trustFile().empty()) trust_ = "SSL_CERT_FILE=" + standin_->trustFile();
    auto login = runFerrox({{"login", "--interactive", "--server", standin_->apiURL()},
                            env(),
                            std::string(kTunnelEmail) + "\n" + kTunnelPassword + "\n"});
    ASSERT_EQ(login.status, 0) << login.out << login.err;
  }

  std::vector<std::string> env() const {
    auto env = ferroxEnv(home_.path());
    if (!trust_.empty()) env.push_back(trust_);
    return env;
  }

  std::unique_ptr<ChildProcess> startConnect(std::vector<std::string> extra) {
    std::vector<std::string> args{"connect", "--port", std::to_string(local_->port()), "--server",
                                  standin_->apiURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(FERROX_BINARY, std::move(args), env());
  }

  Fetched get(const std::string& path, std::vector<std::string> headers = {}) {
    return fetch({.url = url_ + path,
                  .headers = std::move(headers),
                  .connectPort = standin_->publicPort(),
                  .trustFile = standin_->trustFile()});
  }

  Fetched post(const std::string& path, std::string body) {
    return fetch({.url = url_ + path,
                  .method = "POST",
                  .body = std::move(body),
                  .connectPort = standin_->publicPort(),
                  .trustFile = standin_->trustFile()});
  }

  // Declared in start order, so they stop in reverse: ferrox first, the local server last.
  std::unique_ptr<HttpTestServer> local_;
  std::unique_ptr<Standin> standin_;
  ScratchDir home_;
  std::string trust_;  // "SSL_CERT_FILE=..." for ferrox, or ""
  std::unique_ptr<ChildProcess> connect_;
  std::string url_;
};

TEST_F(TunnelTest, GetAndBinaryPostTravelBothWays) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
  startTunnel([&](const HttpRequest& req) {
    HttpReply reply;
    if (req.method == "GET") {
      reply.status = 203;
      reply.headers = {{"Content-Type", "application/octet-stream"},
                       {"Set-Cookie", "a=1"},
                       {"Set-Cookie", "b=2"}};
      reply.body = allBytes + allBytes;
    } else {
      reply.status = 201;
      reply.headers = {{"X-Got", std::to_string(req.body.size())}};
      reply.body = req.body;
    }
    return reply;
  });
  if (HasFatalFailure()) return;

  auto got = get("/files/a%20b?q=1&r=two", {"X-Multi: first", "X-Multi: second"});
  ASSERT_EQ(got.status, 203) << got.error << got.body;
  EXPECT_EQ(got.body, allBytes + allBytes);
  EXPECT_NE(got.headers.find("Set-Cookie: a=1, b=2\r\n"), std::string::npos) << got.headers;

  auto payload = randomBytes(200'000, 7);
  payload[0] = '\0';
  auto posted = post("/upload", payload);
  ASSERT_EQ(posted.status, 201) << posted.error << posted.body;
  EXPECT_EQ(posted.body, payload);
  EXPECT_NE(posted.headers.find("X-Got: 200000\r\n"), std::string::npos) << posted.headers;

  auto seen = local_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/files/a%20b?q=1&r=two");
  EXPECT_EQ(seen[0].header("Host"), "localhost:" + std::to_string(local_->port()));
  EXPECT_EQ(seen[0].headerCount("X-Multi"), 1);
  EXPECT_EQ(seen[0].header("X-Multi"), "first, second");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, payload);

  // One log line per request, and a clean stop on SIGINT.
  EXPECT_TRUE(connect_->waitForErr("POST /upload \u2192 201", 10s)) << connect_->err();
  EXPECT_NE(connect_->err().find("GET /files/a%20b?q=1&r=two \u2192 203"), std::string::npos);
  connect_->signal(SIGINT);
  EXPECT_EQ(connect_->wait(10s), 0);
  EXPECT_NE(connect_->out().find("Shutting down..."), std::string::npos);
}

TEST_F(TunnelTest, BodiesNearTheSizeLimits) {
  constexpr std::size_t kMaxAnswer = 10'485'760;    // the most ferrox passes on
  constexpr std::size_t kLargeRequest = 7'800'000;  // its message stays under 10 MiB
  auto big = randomBytes(kMaxAnswer + 1, 11);
  startTunnel([&](const HttpRequest& req) {
    HttpReply reply;
    if (req.target == "/exact") reply.body = big.substr(0, kMaxAnswer);
    if (req.target == "/over") reply.body = big;
    if (req.method == "POST") reply.body = std::to_string(req.body.size());
    return reply;
  });
  if (HasFatalFailure()) return;

  auto exact = get("/exact");
  ASSERT_EQ(exact.status, 200) << exact.error;
  EXPECT_EQ(exact.body.size(), kMaxAnswer);
  EXPECT_TRUE(exact.body == big.substr(0, kMaxAnswer));

  // A longer answer is cut at the limit, and the public client still gets a
  // well-formed response of that length.
  auto over = get("/over");
  ASSERT_EQ(over.status, 200) << over.error;
  EXPECT_EQ(over.body.size(), kMaxAnswer);

  auto upload = randomBytes(kLargeRequest, 13);
  auto posted = post("/upload", upload);
  ASSERT_EQ(posted.status, 200) << posted.error << posted.body;
  EXPECT_EQ(posted.body, std::to_string(kLargeRequest));
  auto seen = local_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().body == upload);

  // A body that cannot fit in one tunnel message is refused before it travels.
  auto tooBig = post("/upload", std::string(kMaxAnswer / 4 * 3 + 1, 'x'));
  EXPECT_EQ(tooBig.status, 413) << tooBig.error;
  EXPECT_EQ(local_->requests().size(), seen.size());
}

TEST_F(TunnelTest, ManyConcurrentRequestsEachGetTheirOwnAnswer) {
  constexpr int kRequests = 50;
  startTunnel([](const HttpRequest& req) {
    // Hold each answer back a little so the requests overlap in the tunnel.
    std::this_thread::sleep_for(200ms);
    HttpReply reply;
    reply.body = "answer for " + req.target;
    return reply;
  });
  if (HasFatalFailure()) return;

  std::vector<Fetched> results(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i)
    clients.emplace_back([&, i] { results[i] = get("/item/" + std::to_string(i)); });
  for (auto& t : clients) t.join();

  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(results[i].status, 200) << i << ": " << results[i].error;
    EXPECT_EQ(results[i].body, "answer for /item/" + std::to_string(i));
  }
  EXPECT_EQ(local_->requests().size(), static_cast<std::size_t>(kRequests));
}

TEST_F(TunnelTest, ReconnectsAfterTheServiceDropsTheConnection) {
  startTunnel([](const HttpRequest&) { return HttpReply{.body = "still here"}; }, {},
              {"--name", "comeback"});
  if (HasFatalFailure()) return;
  ASSERT_EQ(get("/").body, "still here");

  // The stand-in's hook: SIGUSR1 drops every tunnel without a close frame.
  standin_->process().signal(SIGUSR1);
  ASSERT_TRUE(connect_->waitForOut("Disconnected: connection lost", 10s)) << connect_->out();
  ASSERT_TRUE(connect_->waitForOut("Reconnecting in 1s...", 5s)) << connect_->out();
  ASSERT_TRUE(eventually([&] { return count(connect_->out(), "Tunnel connected!") == 2; }, 20s))
      << connect_->out();

  EXPECT_EQ(tunnelURL(connect_->out(), 2), url_);
  auto again = get("/after");
  EXPECT_EQ(again.status, 200) << again.error;
  EXPECT_EQ(again.body, "still here");
}

// Without a name asked for, the account's new connection gets the last name back while
// the old connection still holds it, if the old one does not answer a ping within 1 s: a
// client that came back on a new path, its old connection not yet found dead. A second
// live tunnel of the account answers, keeps its name, and the new one gets another.
TEST_F(TunnelTest, UnnamedReconnectTakesItsNameBackFromASilentConnection) {
  startTunnel([](const HttpRequest&) { return HttpReply{.body = "here"}; });
  if (HasFatalFailure()) return;

  // A stopped process answers no ping: to the service it looks like a client gone.
  connect_->signal(SIGSTOP);
  auto next = startConnect({});
  ASSERT_TRUE(next->waitForOut("Forwarding to:", 20s)) << next->out() << next->err();
  EXPECT_EQ(tunnelURL(next->out()), url_);
  connect_->signal(SIGKILL);
  EXPECT_TRUE(connect_->wait(10s).has_value());

  auto live = startConnect({});
  ASSERT_TRUE(live->waitForOut("Forwarding to:", 20s)) << live->out() << live->err();
  EXPECT_NE(tunnelURL(live->out()), url_);
  auto got = get("/back");
  EXPECT_EQ(got.status, 200) << got.error;
  EXPECT_EQ(got.body, "here");
}

TEST_F(TunnelTest, ServiceSideFailuresReachThePublicClient) {
  startTunnel(
      [](const HttpRequest& req) {
        if (req.target == "/slow") std::this_thread::sleep_for(3s);
        return HttpReply{.body = "ok"};
      },
      {"--response-timeout", "1s", "--account", "other@example.com:second horse"},
      {"--name", "taken"});
  if (HasFatalFailure()) return;

  struct Case {
    std::string url;
    long status;
    std::string bodyPart;
  };
  const Case cases[] = {
      {url_ + "/fine", 200, "ok"},
      {url_ + "/slow", 504, "did not answer in time"},
      {"http://nosuch.localhost:" + std::to_string(standin_->publicPort()) + "/", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto got = fetch({.url = c.url, .connectPort = standin_->publicPort()});
    EXPECT_EQ(got.status, c.status) << c.url << ": " << got.error;
    EXPECT_NE(got.body.find(c.bodyPart), std::string::npos) << c.url << ": " << got.body;
  }

  // Another account asking for a name in use is refused with the service's message and
  // keeps retrying; the first tunnel is unaffected.
  ScratchDir otherHome;
  auto otherEnv = ferroxEnv(otherHome.path());
  auto login = runFerrox({{"login", "--interactive", "--server", standin_->apiURL()},
                          otherEnv,
                          "other@example.com\nsecond horse\n"});
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  ChildProcess other(FERROX_BINARY,
                     {"connect", "--port", std::to_string(local_->port()), "--server",
                      standin_->apiURL(), "--name", "taken"},
                     otherEnv);
  EXPECT_TRUE(
      other.waitForOut("Disconnected: server error: slug \"taken\" is already in use", 20s))
      << other.out() << other.err();
  other.signal(SIGTERM);
  EXPECT_EQ(other.wait(10s), 0);
  EXPECT_EQ(get("/fine").status, 200);

  // The same account again takes the name over: a client back on a new path must not
  // wait for the service to notice that its old connection died. The old connection is
  // closed, and its client, still running here, takes the name back once this one ends.
  auto second = startConnect({"--name", "taken"});
  EXPECT_TRUE(second->waitForOut("Tunnel connected!", 20s)) << second->out() << second->err();
  EXPECT_TRUE(connect_->waitForOut("Disconnected: connection lost: ", 20s)) << connect_->out();
  EXPECT_EQ(get("/fine").status, 200);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_TRUE(eventually([&] { return count(connect_->out(), "Tunnel connected!") == 2; }, 20s))
      << connect_->out();
  EXPECT_TRUE(eventually([&] { return get("/fine").status == 200; }, 20s));
}

// The public side sees a redirect that sets a cookie as it stands (so a sign-in keeps its
// session), and a redirect that leaves the local server too: ferrox talks to no other
// server. Redirects within the local server are followed.
TEST_F(TunnelTest, WhichRedirectsAreFollowed) {
  HttpTestServer unexposed([](const HttpRequest&) { return HttpReply{.body = "secret admin"}; });
  const std::string other = "http://127.0.0.1:" + std::to_string(unexposed.port());
  std::string local;  // the local server's origin, once it has a port
  startTunnel([&](const HttpRequest& req) {
    const std::string& t = req.target;
    auto redirect = [](int status, std::string location, Fields more = {}) {
      HttpReply reply{.status = status, .headers = {{"Location", std::move(location)}}};
      reply.headers.insert(reply.headers.end(), more.begin(), more.end());
      reply.body = "moved";
      return reply;
    };
    if (t == "/login") return redirect(303, "/", {{"Set-Cookie", "sid=42; Path=/"}});
    if (t == "/login-absolute")
      return redirect(302, local + "/dash?x=1", {{"Set-Cookie", "sid=43"}});
    if (t == "/go") return redirect(302, other + "/admin");
    if (t == "/go-https") return redirect(307, "https://localhost:" + local.substr(17) + "/");
    if (t == "/moved") return redirect(301, "/dash");
    if (t == "/loopback") return redirect(302, "http://127.0.0.1:" + local.substr(17) + "/dash");
    return HttpReply{.body = req.method + " " + t + " cookie=" + req.header("Cookie")};
  });
  if (HasFatalFailure()) return;
  local = "http://localhost:" + std::to_string(local_->port());

  struct Case {
    std::string path;
    long status;
    std::string location;  // "" when the answer has none
    std::string cookie;    // the Set-Cookie field passed on, "" when none
    std::string body;
  };
  const Case cases[] = {
      {"/login", 303, "/", "sid=42; Path=/", "moved"},
      {"/login-absolute", 302, url_ + "/dash?x=1", "sid=43", "moved"},
      {"/go", 302, other + "/admin", "", "moved"},
      {"/go-https", 307, "https://localhost:" + local.substr(17) + "/", "", "moved"},
      {"/moved", 200, "", "", "GET /dash cookie="},
      {"/loopback", 200, "", "", "GET /dash cookie="},
  };
  for (const auto& c : cases) {
    auto got = get(c.path);
    EXPECT_EQ(got.status, c.status) << c.path << ": " << got.error << got.body;
    const auto fieldOf = [&](const std::string& name) -> std::string {
      auto at = got.headers.find("\r\n" + name + ": ");
      if (at == std::string::npos) return "";
      at += name.size() + 4;
      return got.headers.substr(at, got.headers.find("\r\n", at) - at);
    };
    EXPECT_EQ(fieldOf("Location"), c.location) << c.path << "\n" << got.headers;
    EXPECT_EQ(fieldOf("Set-Cookie"), c.cookie) << c.path << "\n" << got.headers;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
  EXPECT_TRUE(unexposed.requests().empty());
  // The browser follows the sign-in's redirect with its cookie.
  EXPECT_EQ(get("/", {"Cookie: sid=42"}).body, "GET / cookie=sid=42");
}

TEST_F(TunnelTest, LocalServerDownGivesBadGatewayAndTheTunnelStays) {
  startTunnel([](const HttpRequest&) { return HttpReply{.body = "up"}; });
  if (HasFatalFailure()) return;
  ASSERT_EQ(get("/").status, 200);
  local_.reset();  // nothing listens on the port any more

  auto down = get("/");
  EXPECT_EQ(down.status, 502) << down.error;
  EXPECT_NE(down.body.find("local server error: "), std::string::npos) << down.body;
  EXPECT_EQ(count(connect_->out(), "Tunnel connected!"), 1);
}

// What a dev server's page asks for that the tunnel cannot carry. Its hot-reload
// WebSocket is refused at once with a 502 that says so, and the local server never sees
// the handshake; an event stream that ends arrives whole; an endless one is cut at
// ferrox's 30 s limit, before the stand-in gives up, so the visitor gets ferrox's 502 and
// the log says why. Each reason is given once, right after its request's line.
TEST_F(TunnelTest, WebSocketsAndEventStreamsOfADevServer) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string event = "9\r\ndata: 1\n\n\r\n";
  startTunnel([&](const HttpRequest& req) {
    HttpReply reply;
    if (req.target == "/events") {
      reply.raw = {{0ms, chunked}};
      for (int i = 0; i < 5; ++i) reply.raw.emplace_back(300ms, event);
      reply.raw.emplace_back(0ms, "0\r\n\r\n");
    } else if (req.target == "/endless") {
      reply.raw = {{0ms, chunked}};
      for (int i = 0; i < 200; ++i) reply.raw.emplace_back(250ms, event);
    } else {
      reply.body = "page";
    }
    return reply;
  });
  if (HasFatalFailure()) return;

  std::thread endless([&] {
    auto cut = get("/endless");
    EXPECT_EQ(cut.status, 502) << cut.error << cut.body;
    EXPECT_EQ(cut.body, "failed to read local response");
  });
  const std::vector<std::string> handshake{
      "Connection: Upgrade", "Upgrade: websocket",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
  for (int i = 0; i < 2; ++i) {
    auto refused = get("/?token=abc", handshake);
    EXPECT_EQ(refused.status, 502) << refused.error;
    EXPECT_EQ(refused.body, "WebSocket connections cannot pass through this tunnel");
    EXPECT_NE(refused.headers.find("Content-Type: text/plain"), std::string::npos)
        << refused.headers;
  }
  auto events = get("/events");
  EXPECT_EQ(events.status, 200) << events.error;
  EXPECT_EQ(events.body, "data: 1\n\ndata: 1\n\ndata: 1\n\ndata: 1\n\ndata: 1\n\n");
  EXPECT_EQ(get("/").body, "page");
  endless.join();

  for (const auto& request : local_->requests()) EXPECT_NE(request.target, "/?token=abc");
  ASSERT_TRUE(connect_->waitForErr(" GET /endless \u2192 502\n", 5s)) << connect_->err();
  const std::string err = connect_->err();
  EXPECT_EQ(count(err, " GET /?token=abc \u2192 502\n"), 2) << err;
  EXPECT_EQ(count(err, "Warning: "), 2) << err;
  EXPECT_NE(err.find(" GET /?token=abc \u2192 502\nWarning: WebSocket connections cannot pass"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" GET /endless \u2192 502\nWarning: answers cannot be streamed"),
            std::string::npos)
      << err;
}

// The tunnel over wss:// to a stand-in with a certificate of its own making, which ferrox
// trusts through SSL_CERT_FILE; the public side on https, each tunnel's name with a
// certificate of its own, or on plain http as in the benchmark.
class TlsTunnelTest : public TunnelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TlsTunnelTest, CarriesRequestsBothWays) {
  const bool plainPublic = GetParam();
  const auto big = randomBytes(3'000'000, 17);
  std::vector<std::string> standinArgs{"--tls-generate"};
  if (plainPublic) standinArgs.push_back("--plain-public");
  startTunnel(
      [&](const HttpRequest& req) {
        if (req.method == "POST") return HttpReply{.body = req.body};
        return HttpReply{.body = req.target == "/big" ? big : "over tls"};
      },
      standinArgs);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(standin_->apiURL().starts_with("https://127.0.0.1:")) << standin_->apiURL();
  EXPECT_TRUE(url_.starts_with(plainPublic ? "http://" : "https://")) << url_;

  auto small = get("/hello");
  ASSERT_EQ(small.status, 200) << small.error;
  EXPECT_EQ(small.body, "over tls");
  // Large enough for many TLS records each way and for writes the socket cannot take at once.
  auto large = get("/big");
  ASSERT_EQ(large.status, 200) << large.error;
  EXPECT_TRUE(large.body == big);
  auto upload = randomBytes(1'000'000, 19);
  auto echoed = post("/upload", upload);
  ASSERT_EQ(echoed.status, 200) << echoed.error;
  EXPECT_TRUE(echoed.body == upload);
  EXPECT_EQ(local_->requests().size(), 3u);

  connect_->signal(SIGINT);
  EXPECT_EQ(connect_->wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(PublicSide, TlsTunnelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlainHttp" : "Https"; });

TEST_F(TunnelTest, UntrustedCertificateFailsTheDialWithACertificateError) {
  signIn([](const HttpRequest&) { return HttpReply{.body = "unreachable"}; }, {"--tls-generate"});
  if (HasFatalFailure()) return;
  trust_.clear();  // signed in; the tunnel is dialed with the system's roots only
  connect_ = startConnect({});
  ASSERT_TRUE(connect_->waitForOut("Reconnecting in 1s...", 20s))
      << connect_->out() << connect_->err();
  const auto& out = connect_->out();
  const auto line = out.find("Disconnected: connection failed: ");
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_NE(out.substr(line, out.find('\n', line) - line).find("certificate verify failed"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Tunnel connected!"), std::string::npos) << out;
  EXPECT_TRUE(local_->requests().empty());
  connect_->signal(SIGINT);
  EXPECT_EQ(connect_->wait(10s), 0);
}

}  // namespace
}  // namespace ferrox::testing
