#include "tunnel/tunnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "protocol/base64.hpp"
#include "protocol/messages.hpp"
#include "support/connect_run.hpp"
#include "support/http_server.hpp"
#include "support/request_message.hpp"
#include "support/stderr_capture.hpp"
#include "support/tunnel_server.hpp"

namespace ferrox {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::TunnelPeer;
using testing::TunnelServer;

constexpr char kReady[] = R"({"type":"tunnel_ready","url":"u"})";

// The JSON text of a GET, or of a POST when there is a body.
std::string requestText(const std::string& id, const std::string& path,
                        const std::string& body = "") {
  auto m = testing::requestMessage(body.empty() ? "GET" : "POST", path, {}, body);
  m.RequestID = id;
  return encodeRequest(m);
}

// The answers a script read, by request ID, in the order they came.
struct Answers {
  std::vector<std::string> order;
  std::map<std::string, ResponseMessage> byID;

  void add(const std::optional<std::string>& text) {
    if (!text) return;
    auto response = reference::decodeResponse(*text);
    if (!response) return;
    order.push_back(response->RequestID);
    byID[response->RequestID] = *response;
  }
  std::string body(const std::string& id) const {
    auto it = byID.find(id);
    return it == byID.end() ? "<none>" : base64Decode(it->second.Body).value_or("<bad>");
  }
};

// A local server whose answers to "/hold" wait until release() (at most 10 s).
class HoldingServer {
 public:
  HoldingServer()
      : server_([this](const HttpRequest& request) {
          if (request.target == "/hold") {
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, 10s, [this] { return open_; });
          }
          HttpReply reply;
          reply.body = "answer to " + request.target;
          return reply;
        }) {}
  ~HoldingServer() { release(); }

  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  int port() const { return server_.port(); }
  std::size_t received() const { return server_.requests().size(); }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  HttpTestServer server_;  // last: its threads use the members above
};

template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(TunnelTest, BuildWSURL) {
  struct Case {
    const char* server;
    const char* slug;
    const char* want;
  };
  const Case cases[] = {
      {"https://ferrox.dev", "", "wss://ferrox.dev/_tunnel/connect"},
      {"http://localhost:8080", "demo", "ws://localhost:8080/_tunnel/connect?slug=demo"},
      {"https://ferrox.dev/", "", "wss://ferrox.dev//_tunnel/connect"},
      {"http://host/x?u=https://other", "", "ws://host/x?u=wss://other/_tunnel/connect"},
      {"http://a?u=http://b", "", "ws://a?u=http://b/_tunnel/connect"},
      {"https://h", "a b&c=d", "wss://h/_tunnel/connect?slug=a b&c=d"},
      {"ferrox.dev", "", "ferrox.dev/_tunnel/connect"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildWSURL(c.server, c.slug), c.want) << c.server;
}

// Runs Connect on this thread until `stop` says so (checked on another thread), then
// returns everything Connect printed.
template <class Stop>
std::string runConnect(const std::string& server, TunnelSettings settings, Stop stop,
                       std::int64_t port = 9) {
  EventLoop loop;
  Context ctx(loop);
  std::atomic<bool> over{false};
  std::thread watcher([&] {
    for (int i = 0; i < 1000 && !over && !stop(); ++i) std::this_thread::sleep_for(10ms);
    boost::asio::post(loop.io(), [&] { ctx.cancel(); });
  });
  std::ostringstream printed;
  settings.out = &printed;
  auto result = Connect(ctx, server, "key", port, "", settings);
  over = true;
  watcher.join();
  EXPECT_FALSE(result.ok());
  if (!result.ok()) {
    EXPECT_EQ(result.error().text(), "context canceled");
  }
  return printed.str();
}

std::vector<std::string> delays(const std::string& out) {
  std::vector<std::string> found;
  std::regex line("Reconnecting in ([0-9a-z]+)\\.\\.\\.");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    found.push_back((*it)[1]);
  return found;
}

// The delay doubles up to its cap and is not reset by an attempt that worked.
TEST(TunnelTest, DelayDoublesToTheCapAndIsNeverReset) {
  std::atomic<int> n{0};
  TunnelServer server([&](TunnelPeer& peer) {
    if (++n == 3) {
      if (peer.accept()) peer.sendText(R"({"type":"tunnel_ready","url":"u"})");
      peer.drop();
      return;
    }
    peer.refuse(401);
  });
  TunnelSettings settings;
  settings.firstDelay = 10ms;
  settings.maxDelay = 300ms;
  std::string out =
      runConnect(server.baseURL(), settings, [&] { return server.connections() >= 9; });
  auto seen = delays(out);
  ASSERT_GE(seen.size(), 8u) << out;
  seen.resize(8);
  EXPECT_EQ(seen, (std::vector<std::string>{"10ms", "20ms", "40ms", "80ms", "160ms", "300ms",
                                            "300ms", "300ms"}));
  EXPECT_NE(out.find("Tunnel connected!"), std::string::npos);
}

TEST(TunnelTest, DialLimitEndsAHandshakeThatGetsNoAnswer) {
  TunnelServer server([](TunnelPeer&) { std::this_thread::sleep_for(1s); });
  TunnelSettings settings;
  settings.dialLimit = 200ms;
  std::string out =
      runConnect(server.baseURL(), settings, [&] { return server.connections() >= 2; });
  EXPECT_EQ(
      out.rfind(
          "\nDisconnected: connection failed: failed to WebSocket dial: context deadline exceeded\n"
          "Reconnecting in 1s...\n",
          0),
      0u)
      << out;
}

TEST(TunnelTest, FirstMessageLimitIsAParameter) {
  TunnelServer server([](TunnelPeer& peer) {
    if (peer.accept()) peer.read(5s);
  });
  TunnelSettings settings;
  settings.firstMessageLimit = 200ms;
  settings.firstDelay = 50ms;
  std::string out =
      runConnect(server.baseURL(), settings, [&] { return server.connections() >= 2; });
  EXPECT_EQ(out.rfind("\nDisconnected: failed to read server response: failed to read: context "
                      "deadline exceeded\n"
                      "Reconnecting in 50ms...\n",
                      0),
            0u)
      << out;
}

// Runs Connect against a service that sends "tunnel_ready" and then runs `script`, which
// sends requests and reads the answers into the Answers it is given; returns them once
// the script is over.
template <class Script>
Answers runScript(const TunnelSettings& settings, int localPort, Script script) {
  std::promise<Answers> seen;
  std::atomic<bool> over{false};
  TunnelServer server([&](TunnelPeer& peer) {
    Answers answers;
    if (peer.accept() && peer.sendText(kReady)) script(peer, answers);
    seen.set_value(answers);
    over = true;
    peer.read(5s);
  });
  runConnect(
      server.baseURL(), settings, [&] { return over.load(); }, localPort);
  return seen.get_future().get();
}

// Every exchange runs on the one loop: a local answer that takes long holds up no other.
TEST(TunnelTest, AStalledLocalAnswerHoldsUpNoOtherRequest) {
  HoldingServer local;
  auto answers = runScript(TunnelSettings{}, local.port(), [&](TunnelPeer& peer, Answers& got) {
    peer.sendText(requestText("slow", "/hold"));
    eventually([&] { return local.received() >= 1; });
    peer.sendText(requestText("fast", "/fast"));
    got.add(peer.read(5s));
    local.release();
    got.add(peer.read(5s));
  });
  EXPECT_EQ(answers.order, (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(answers.body("fast"), "answer to /fast");
  EXPECT_EQ(answers.body("slow"), "answer to /hold");
}

// A request that would pass the cap on the bytes held in flight is answered at once with
// a 502, and the requests already in flight are answered as usual. Every byte a request
// holds counts: its body, its target (kept escaped as well) and its header entries.
TEST(TunnelTest, RequestsPastTheInFlightCapGetA502AtOnce) {
  struct Case {
    const char* what;
    RequestMessage second;
  };
  const Case cases[] = {
      {"a body", testing::requestMessage("POST", "/hold", {}, std::string(600, 'b'))},
      {"a target", testing::requestMessage("GET", "/hold?" + std::string(100, 't'))},
      {"header entries",
       testing::requestMessage("GET", "/hold", {{"A", "1"}, {"B", "2"}, {"C", "3"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HoldingServer local;
    TunnelSettings settings;
    settings.inflightCap = 1000;
    auto answers = runScript(settings, local.port(), [&](TunnelPeer& peer, Answers& got) {
      peer.sendText(requestText("first", "/hold", std::string(600, 'a')));
      eventually([&] { return local.received() >= 1; });
      RequestMessage second = c.second;
      second.RequestID = "second";
      peer.sendText(encodeRequest(second));
      got.add(peer.read(5s));
      local.release();
      got.add(peer.read(5s));
      // Once the first is over, the budget has room again.
      peer.sendText(requestText("third", "/third", std::string(600, 'c')));
      got.add(peer.read(5s));
    });
    EXPECT_EQ(answers.order, (std::vector<std::string>{"second", "first", "third"}));
    EXPECT_EQ(answers.byID["second"].Status, 502);
    EXPECT_EQ(answers.byID["second"].Headers, (HeaderMap{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(answers.body("second"), "too many requests in flight");
    EXPECT_EQ(answers.byID["first"].Status, 200);
    EXPECT_EQ(answers.body("first"), "answer to /hold");
    EXPECT_EQ(answers.body("third"), "answer to /third");
    EXPECT_EQ(local.received(), 2u);
  }
}

// Answers of unknown length that grow side by side are charged as they grow. The one
// that would pass the cap is refused and gives its share back at once, so the others,
// which fit together, are answered in full.
TEST(TunnelTest, TheAnswerThatPassesTheCapIsTheOneRefused) {
  const std::string piece(400, 'x');
  const std::string chunk = "190\r\n" + piece + "\r\n";
  HttpTestServer local([&](const HttpRequest&) {
    HttpReply reply;
    reply.raw = {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk},
                 {300ms, chunk},
                 {350ms, "0\r\n\r\n"}};
    return reply;
  });
  TunnelSettings settings;
  // Each answer is charged 1068 bytes in the end (the Base64 form of 800), two fit.
  settings.inflightCap = 2500;
  auto answers = runScript(settings, local.port(), [&](TunnelPeer& peer, Answers& got) {
    for (const char* id : {"a", "b", "c"}) peer.sendText(requestText(id, "/"));
    for (int i = 0; i < 3; ++i) got.add(peer.read(5s));
  });
  ASSERT_EQ(answers.order.size(), 3u);
  int served = 0;
  int refused = 0;
  for (const auto& [id, answer] : answers.byID) {
    if (answer.Status == 200 && answers.body(id) == piece + piece) ++served;
    if (answer.Status == 502 && answers.body(id) == "too many requests in flight") ++refused;
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(refused, 1);
}

// A request whose body is not Base64 is answered with a 502 before anything else about it
// is checked (its method here is not valid either), and nothing reaches the local server.
TEST(TunnelTest, ABodyThatIsNotBase64GetsA502AndNothingIsSent) {
  HttpTestServer local([](const HttpRequest&) { return HttpReply{.body = "reached"}; });
  auto answers = runScript(TunnelSettings{}, local.port(), [&](TunnelPeer& peer, Answers& got) {
    auto bad = testing::requestMessage("BAD METHOD", "/");
    bad.RequestID = "bad";
    bad.Body = "not*base64";
    peer.sendText(encodeRequest(bad));
    got.add(peer.read(5s));
  });
  ASSERT_EQ(answers.order, (std::vector<std::string>{"bad"}));
  EXPECT_EQ(answers.byID["bad"].Status, 502);
  EXPECT_EQ(answers.byID["bad"].Headers, (HeaderMap{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(answers.body("bad"), "invalid request body encoding");
  EXPECT_EQ(local.connectionsAccepted(), 0);
}

// A limit of the tunnel that an answer runs into (a WebSocket handshake, an endless event
// stream) is explained once per connect, however many attempts it spans, right after the
// line of the request it concerns; in the JSON form as a warning object.
TEST(TunnelTest, EachLimitIsExplainedOncePerConnect) {
  HttpTestServer local([](const HttpRequest&) {
    const std::string event = "9\r\ndata: 1\n\n\r\n";
    HttpReply reply;
    reply.raw = {{0ms,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"}};
    for (int i = 0; i < 40; ++i) reply.raw.emplace_back(50ms, event);
    return reply;
  });
  for (const LogFormat format : {LogFormat::Text, LogFormat::Json}) {
    SCOPED_TRACE(format == LogFormat::Text ? "text" : "json");
    TunnelSettings settings;
    settings.local.timeout = 300ms;
    settings.firstDelay = 50ms;
    settings.logFormat = format;
    std::atomic<int> attempts{0};
    std::atomic<bool> over{false};
    // The statuses of the answers. Each connection's script runs on a thread of its own,
    // and only the sockets order them, which ThreadSanitizer cannot see: hence the lock.
    std::mutex statusesLock;
    std::vector<std::int64_t> statuses;
    TunnelServer server([&](TunnelPeer& peer) {
      if (!peer.accept() || !peer.sendText(kReady)) return;
      auto handshake = testing::requestMessage("GET", "/hmr", {{"Upgrade", "websocket"}});
      handshake.RequestID = "ws";
      for (const std::string& text : {encodeRequest(handshake), requestText("sse", "/events")}) {
        peer.sendText(text);
        Answers got;
        got.add(peer.read(5s));
        std::lock_guard lock(statusesLock);
        statuses.push_back(got.order.empty() ? 0 : got.byID[got.order[0]].Status);
      }
      if (++attempts < 2) return;  // the connection ends, and connect makes another
      over = true;
      peer.read(5s);
    });
    const std::string err = testing::stderrDuring([&] {
      runConnect(
          server.baseURL(), settings, [&] { return over.load(); }, local.port());
    });
    EXPECT_EQ(statuses, (std::vector<std::int64_t>{502, 502, 502, 502}));
    if (format == LogFormat::Text) {
      EXPECT_EQ(testing::countOf(err, " GET /hmr \u2192 502\n"), 2) << err;
      EXPECT_EQ(testing::countOf(err, "Warning: "), 2) << err;
      EXPECT_NE(err.find(" GET /hmr \u2192 502\nWarning: WebSocket connections cannot pass "
                         "through this tunnel"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find(" GET /events \u2192 502\nWarning: answers cannot be streamed through "
                         "this tunnel"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("cut at the local time limit of 300 ms"), std::string::npos) << err;
    } else {
      EXPECT_EQ(testing::countOf(err, R"("event":"request")"), 4) << err;
      EXPECT_EQ(testing::countOf(err, R"("event":"warning")"), 2) << err;
      const auto ws = err.find(R"("path":"/hmr")");
      const auto why = err.find(R"("message":"WebSocket connections cannot pass)");
      EXPECT_LT(ws, why) << err;
      EXPECT_EQ(err.find('\n', ws), err.rfind('\n', why)) << err;  // the next line
    }
  }
}

// Records what the tunnel reports; called on the loop's thread and read once it is over.
struct RecordingObserver : ExchangeObserver {
  void tunnelConnected(std::string_view url) override { urls.emplace_back(url); }
  void exchangeFinished(FinishedExchange exchange) override {
    exchanges.push_back(std::move(exchange));
  }
  std::vector<std::string> urls;
  std::vector<FinishedExchange> exchanges;
};

// The observer gets each exchange whole: the request as the service sent it, the answer
// as it went back, and whether ferrox made the answer up itself.
TEST(TunnelTest, AnObserverSeesEachExchangeAsItWas) {
  HttpTestServer local([](const HttpRequest& request) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "application/json"}, {"X-Seen", request.header("X-Hook")}};
    reply.body = "{\"got\":\"" + request.body + "\"}";
    return reply;
  });
  RecordingObserver observer;
  TunnelSettings settings;
  settings.observer = &observer;
  auto answers = runScript(settings, local.port(), [&](TunnelPeer& peer, Answers& got) {
    auto hook = testing::requestMessage("POST", "/hook?x=1", {{"x-hook", "abc"}}, "payload");
    hook.RequestID = "hook";
    peer.sendText(encodeRequest(hook));
    got.add(peer.read(5s));
    peer.sendText(
        R"({"type":"request","request_id":"bad","method":"PUT","path":"/b","body":"@@"})");
    got.add(peer.read(5s));
  });
  ASSERT_EQ(answers.order, (std::vector<std::string>{"hook", "bad"}));

  EXPECT_EQ(observer.urls, (std::vector<std::string>{"u"}));
  ASSERT_EQ(observer.exchanges.size(), 2u);
  const auto& hook = observer.exchanges[0];
  EXPECT_EQ(hook.kind, FinishedExchange::Kind::Public);
  EXPECT_EQ(hook.method, "POST");
  EXPECT_EQ(hook.path, "/hook?x=1");
  EXPECT_EQ(hook.requestHeaders, (HeaderMap{{"x-hook", "abc"}}));  // as sent, not canonical
  EXPECT_EQ(hook.requestBody, "payload");
  EXPECT_EQ(hook.status, 200);
  EXPECT_EQ(hook.answerHeaders.at("X-Seen"), "abc");
  EXPECT_EQ(hook.answerBody, "{\"got\":\"payload\"}");
  EXPECT_EQ(hook.answerBody, answers.body("hook"));  // what went back, unchanged
  EXPECT_GT(hook.started.time_since_epoch().count(), 0);

  const auto& bad = observer.exchanges[1];
  EXPECT_EQ(bad.kind, FinishedExchange::Kind::MadeUp);
  EXPECT_EQ(bad.method, "PUT");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.answerBody, "invalid request body encoding");
}

// With basic authentication on the public URL, the observer never sees the credentials,
// whether they were right or wrong; only an admitted request reaches the local server.
TEST(TunnelTest, CredentialsNeverReachTheObserver) {
  HttpTestServer local([](const HttpRequest&) { return HttpReply{.body = "in"}; });
  RecordingObserver observer;
  TunnelSettings settings;
  settings.observer = &observer;
  settings.basicAuth = *BasicAuth::parse("ann:pw");
  auto answers = runScript(settings, local.port(), [&](TunnelPeer& peer, Answers& got) {
    const std::pair<const char*, const char*> sent[] = {
        {"right", "Basic YW5uOnB3"},  // ann:pw
        {"wrong", "Basic YW5uOnB4"},  // ann:px
    };
    for (const auto& [id, credentials] : sent) {
      auto m = testing::requestMessage("GET", "/", {{"authorization", credentials}});
      m.RequestID = id;
      peer.sendText(encodeRequest(m));
      got.add(peer.read(5s));
    }
  });
  EXPECT_EQ(answers.byID["right"].Status, 200);
  EXPECT_EQ(answers.byID["wrong"].Status, 401);
  ASSERT_EQ(observer.exchanges.size(), 2u);
  for (const auto& exchange : observer.exchanges) EXPECT_TRUE(exchange.requestHeaders.empty());
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_FALSE(local.requests()[0].hasHeader("Authorization"));
}

// A WebSocket peer written by hand, since Beast always closes TCP after a close
// exchange: it answers the handshake, sends "tunnel_ready" and a close frame, and then
// keeps the connection open without ever closing it.
class ClingingPeer {
 public:
  ClingingPeer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listenFd_, 4);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClingingPeer() {
    stop_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listenFd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      open_.push_back(fd);
      ++connections_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (stop_ || ::poll(&q, 1, 50) < 0) return;
        if (!q.revents) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      auto at = head.find("Sec-WebSocket-Key: ");
      if (at == std::string::npos) continue;
      std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
      std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
      std::string ready = R"({"type":"tunnel_ready","url":"u"})";
      std::string out =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) +
          "\r\n\r\n";
      out += "\x81";
      out += static_cast<char>(ready.size());
      out += ready;
      out += std::string("\x88\x02\x0f\xa0", 4);  // close, code 4000
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> open_;
  std::thread thread_;
};

// Once its close frame is out, the client drops the attempt at once: a peer that keeps
// TCP open holds up neither the next attempt nor the command's end.
TEST(TunnelTest, CloseFrameSentThenTheAttemptEndsAtOnce) {
  ClingingPeer peer;
  TunnelSettings settings;
  settings.closeLimit = 60s;  // far beyond the bounded wait of runConnect
  settings.firstDelay = 50ms;
  std::string out = runConnect(peer.url(), settings, [&] { return peer.connections() >= 2; });
  EXPECT_GE(peer.connections(), 2) << out;
  EXPECT_NE(out.find("\nDisconnected: connection lost: failed to read: received close frame: "
                     "status = 4000 and "
                     "reason = \"\"\nReconnecting in 50ms...\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace ferrox
