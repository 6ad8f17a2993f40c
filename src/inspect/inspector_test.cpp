/*
 * Runs a real inspector on a loop thread of its own and talks to it over loopback, checking what a
 * browser would get back and what reaches a local test server. Each test starts a
 * RunningInspector, feeds it exchanges and then sends requests, through call when the whole
 * request goes out and through sendHeadOnly when a body is announced but held back. The ring, the
 * printed text and the intake of exchanges belong to the loop's thread, so the tests reach them
 * through onLoop. Exchanges get ids from 1 in the order they are added, and the request targets
 * below count on that.
 */
#include "inspect/inspector.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/gzip_data.hpp"
#include "support/http_server.hpp"
#include "support/public_client.hpp"
#include "support/socket_io.hpp"

namespace ferrox {
namespace {

using testing::FetchCall;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;

// An inspector on its own loop thread, as `connect --inspect` runs it, replaying to
// `localPort`. The test talks to it over loopback like a browser would.
class RunningInspector {
 public:
  // The work guard comes first, so that run() does not return while the loop has nothing to do.
  // The thread starts last, once inspector_ is set.
  explicit RunningInspector(int localPort, CaptureLimits limits = {})
      : work_(boost::asio::make_work_guard(loop_.io())) {
    // Port 0 has the system pick a free port, so tests running side by side do not collide;
    // hostPort() gives the port actually taken.
    auto address = parseListenAddress("127.0.0.1:0");
    // The port is already open when start returns, so a test may connect at once: a connection
    // made before run() begins waits in the socket's queue.
    auto started = Inspector::start(loop_, *address, LocalTarget{localPort}, {limits, {}}, &out_);
    // Throwing here is still simple, because thread_ has not started and there is nothing to join.
    if (!started) throw std::runtime_error(started.error().text());
    inspector_ = std::move(*started);
    thread_ = std::thread([this] { loop_.io().run(); });
  }
  // The order matters. The inspector goes only after the join, so no handler on the loop's thread
  // can be using it at that moment, and the join must come before thread_ is destroyed, since
  // destroying a joinable std::thread ends the process.
  ~RunningInspector() {
    work_.reset();
    // Dropping the guard alone would leave run() waiting for as long as an operation is pending,
    // such as a connection still open; stop() makes it return regardless.
    loop_.io().stop();
    thread_.join();
    inspector_.reset();
  }

  // Runs `fn` on the loop's thread and waits for it.
  template <class Fn>
  auto onLoop(Fn fn) {
    // The task hands the result of `fn`, or an exception it throws, to the future. The posted
    // lambda holds only a reference to this local, which stays valid because get() blocks until
    // the task has run. Calling this from the loop's own thread would therefore wait forever.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    boost::asio::post(loop_.io(), [&task] { task(); });
    return done.get();
  }

  // Returns only after the exchange has been handed over, so a request sent next already finds it.
  void add(FinishedExchange exchange) {
    onLoop([&] { inspector_->exchangeFinished(std::move(exchange)); });
  }

  // For url, token and address, which the tests read from their own thread. Use of the ring or of
  // the observer calls goes through onLoop.
  Inspector& inspector() { return *inspector_; }
  std::string hostPort() const { return inspector_->hostPort(); }
  int port() const { return std::stoi(hostPort().substr(hostPort().rfind(':') + 1)); }

  // What it printed; the loop's thread writes it, so read it there.
  std::string printed() {
    return onLoop([this] { return out_.str(); });
  }

 private:
  // Members are destroyed in reverse order, so the loop outlives all that refers to it, and out_
  // outlives the inspector that was given its address.
  EventLoop loop_;
  std::ostringstream out_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<Inspector> inspector_;
  std::thread thread_;
};

// A small POST with a 16-byte body and a 6-byte answer. The sizes matter where a test sets a body
// share: 16 bytes fit whole into the 40 used below.
FinishedExchange webhook() {
  FinishedExchange exchange;
  exchange.method = "POST";
  exchange.path = "/hook?id=7";
  exchange.requestHeaders = {{"Host", "demo.tunnel.test"}, {"x-signature", "abc"}};
  exchange.requestBody = R"({"event":"push"})";
  exchange.status = 200;
  exchange.answerHeaders = {{"Content-Type", "text/plain"}};
  exchange.answerBody = "thanks";
  return exchange;
}

// `host` changes only the name the request is addressed to; connectPort still holds the
// inspector's real port. That is how a case can pose as a page whose DNS name was pointed at this
// machine.
testing::Fetched call(const RunningInspector& inspector, std::string method, std::string target,
                      std::vector<std::string> headers = {}, std::string host = "",
                      std::string body = "") {
  FetchCall fetch;
  fetch.method = std::move(method);
  fetch.url = "http://" + (host.empty() ? inspector.hostPort() : host) + target;
  fetch.connectPort = inspector.port();
  fetch.headers = std::move(headers);
  fetch.body = std::move(body);
  fetch.timeout = std::chrono::seconds(10);
  return testing::fetch(fetch);
}

// Sends the head of a request that announces a body of `length` bytes, and no body, then
// reads the answer up to the end of the connection, waiting at most 10 s for each piece.
testing::Fetched sendHeadOnly(const RunningInspector& inspector, const std::string& method,
                              const std::string& target, const std::vector<std::string>& headers,
                              const std::string& host, std::uint64_t length) {
  testing::Fetched got;
  const int fd = testing::connectTo("127.0.0.1", inspector.port());
  if (fd < 0) {
    got.error = "cannot connect";
    return got;
  }
  // Bounds each recv, so a connection the inspector keeps open becomes a reported error and not a
  // hung test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& line : headers) head += line + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  std::string answer;
  if (!testing::sendAll(fd, head)) got.error = "send failed";
  char buf[4096];
  // Ends in one of two ways: recv gives 0 when the inspector closes the connection, which is what
  // the cases want, or an error is set. A failed send has set it already, so nothing is read then.
  while (got.error.empty()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) got.error = "the connection stayed open: " + std::string(std::strerror(errno));
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The head keeps its closing blank line, so a search for a field together with its "\r\n" also
  // finds the last field. An answer without a blank line counts as head entirely.
  const auto end = answer.find("\r\n\r\n");
  got.headers = answer.substr(0, end == std::string::npos ? answer.size() : end + 4);
  if (end != std::string::npos) got.body = answer.substr(end + 4);
  // In "HTTP/1.1 403 Forbidden" the status takes characters 9 to 11, hence the minimum of 12. It
  // is read only if the connection ended without an error, so an answer followed by an open
  // connection still fails the status check.
  if (got.error.empty() && end != std::string::npos && answer.size() >= 12)
    got.status = std::stol(answer.substr(9, 3));
  return got;
}

// Every way in that a page of another site, or a request without the page's token,
// could take, and the ways the page itself takes.
TEST(InspectorTest, ChecksHostTokenAndOriginOfEveryRequest) {
  HttpTestServer local([](const HttpRequest&) { return HttpReply{}; });
  RunningInspector running(local.port());
  // This becomes exchange 1, the one the targets below name; 9 stands for an id not in the ring.
  running.add(webhook());
  const std::string own = running.hostPort();
  const std::string token = "X-Ferrox-Token: " + running.inspector().token();
  const std::string origin = "Origin: http://" + own;
  const std::string port = std::to_string(running.port());

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::vector<std::string> headers;
    std::string host;  // empty: the inspector's own address
    long status;
    std::string inAnswer;  // a piece of the answer's head or body
    // When not 0, only a head announcing a body this long is sent: the answer must come
    // without the body, and the connection end after it.
    std::uint64_t announced = 0;
  };
  // Each refused case breaks one check and passes those before it, so the reason shows which check
  // spoke. The order in routeOf is host, token, origin. A replay by a rebound name, for example,
  // carries the right token and an origin equal to its host, and only the host check can stop it.
  // The announced 16,000,000 bytes lie under the replay limit of 16,777,216, while 5000 exceeds
  // the 4096 of other routes. The accepted replay stays last because it alone may reach the local
  // server.
  const std::vector<Case> cases = {
      {"the page",
       "GET",
       "/",
       {},
       "",
       200,
       "\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
       "img-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'\r\n"},
      {"the page holds the token", "GET", "/", {}, "", 200, running.inspector().token()},
      {"the page by localhost", "GET", "/app.js", {}, "localhost:" + port, 200, "text/javascript"},
      {"a rebound name", "GET", "/", {}, "evil.example:" + port, 403, "unknown host"},
      {"another port", "GET", "/", {}, "127.0.0.1:1", 403, "unknown host"},
      {"no such file", "GET", "/secret", {}, "", 404, ""},
      {"details without the token", "GET", "/api/exchanges/1", {}, "", 403, "wrong token"},
      {"details with a wrong token",
       "GET",
       "/api/exchanges/1",
       {"X-Ferrox-Token: 00"},
       "",
       403,
       ""},
      {"details", "GET", "/api/exchanges/1", {token}, "", 200, R"("x-signature","abc")"},
      {"details asked from another origin",
       "GET",
       "/api/exchanges/1",
       {token, "Origin: http://evil.example"},
       "",
       403,
       "other origin"},
      {"a body",
       "GET",
       "/api/exchanges/1/request/body",
       {token},
       "",
       200,
       "Content-Type: application/octet-stream"},
      {"an exchange never kept", "GET", "/api/exchanges/9", {token}, "", 404, ""},
      {"events without the token", "GET", "/api/events", {}, "", 403, ""},
      {"events with the token elsewhere", "GET", "/api/events?token=", {}, "", 403, ""},
      {"a replay without the token",
       "POST",
       "/api/exchanges/1/replay",
       {origin},
       "",
       403,
       "wrong token"},
      {"a replay without an origin",
       "POST",
       "/api/exchanges/1/replay",
       {token},
       "",
       403,
       "other origin"},
      {"a replay from another origin",
       "POST",
       "/api/exchanges/1/replay",
       {token, "Origin: http://evil.example"},
       "",
       403,
       "other origin"},
      {"a replay by a rebound name",
       "POST",
       "/api/exchanges/1/replay",
       {token, "Origin: http://evil.example:" + port},
       "evil.example:" + port,
       403,
       "unknown host"},
      {"a replay by GET", "GET", "/api/exchanges/1/replay", {token}, "", 405, ""},
      {"a clear from another origin", "POST", "/api/clear", {token, "Origin: null"}, "", 403, ""},
      {"a rebound name announcing a large body",
       "POST",
       "/api/exchanges/1/replay",
       {"Origin: http://evil.example:" + port},
       "evil.example:" + port,
       403,
       "unknown host",
       16'000'000},
      {"a replay without the token announcing a large body",
       "POST",
       "/api/exchanges/1/replay",
       {origin},
       "",
       403,
       "wrong token",
       16'000'000},
      {"a page announcing a body", "GET", "/", {}, "", 413, "body too large", 5000},
      {"a replay over the body limit",
       "POST",
       "/api/exchanges/1/replay",
       {token, origin},
       "",
       413,
       "body too large",
       (16u << 20) + 1},
      {"a replay",
       "POST",
       "/api/exchanges/1/replay",
       {token, origin},
       "",
       200,
       R"("kind":"replay","replayOf":1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // sendHeadOnly writes the Host field as given, so the inspector's own address has to be filled
    // in here; call does that by itself.
    auto got = c.announced ? sendHeadOnly(running, c.method, c.target, c.headers,
                                          c.host.empty() ? own : c.host, c.announced)
                           : call(running, c.method, c.target, c.headers, c.host);
    EXPECT_EQ(got.status, c.status) << got.error << got.headers << got.body;
    if (c.announced) {
      // The announced body was never read. On a connection kept open, its bytes would be taken for
      // the start of the next request.
      EXPECT_NE(got.headers.find("Connection: close\r\n"), std::string::npos);
    }
    // An empty piece is found at position 0 of any answer, so such a case checks only the status
    // and the fields around it.
    EXPECT_NE((got.headers + got.body).find(c.inAnswer), std::string::npos)
        << got.headers << got.body;
    // Expected on refusals as well as on answers that succeed.
    EXPECT_NE(got.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  }
  // Only the last case reached the local server.
  EXPECT_EQ(local.requests().size(), 1u);
}

// A replay takes the tunnel's way to the local server; with changes, the page's.
TEST(InspectorTest, ReplaysGoToTheLocalServerAsNewEntries) {
  // Echoing the body lets the captured answer prove, at the end of the test, which body the replay
  // carried.
  HttpTestServer local([](const HttpRequest& request) {
    HttpReply reply;
    reply.body = "got " + request.body;
    return reply;
  });
  // With a share of 40 bytes the 16-byte body is kept whole and the 50-byte one only in part. The
  // other limits leave room for all five entries the test ends with.
  RunningInspector running(local.port(), {.maxExchanges = 10, .maxBytes = 1000, .bodyShare = 40});
  running.add(webhook());
  auto bigger = webhook();
  bigger.requestBody = std::string(50, 'b');
  running.add(std::move(bigger));
  // A POST needs both: the token, and an origin equal to the Host it is sent to.
  const std::vector<std::string> page = {"X-Ferrox-Token: " + running.inspector().token(),
                                         "Origin: http://" + running.hostPort()};
  // Without edits the request body is empty and the exchange is replayed as captured.
  auto replay = [&](int id, std::string edits = "") {
    return call(running, "POST", "/api/exchanges/" + std::to_string(id) + "/replay", page, "",
                std::move(edits));
  };

  auto again = replay(1);
  ASSERT_EQ(again.status, 200) << again.body;
  // Asserted, not just expected, because the next line indexes the list.
  ASSERT_EQ(local.requests().size(), 1u);
  auto first = local.requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/hook?id=7");
  // The captured Host was demo.tunnel.test; the replay names the local server instead.
  EXPECT_EQ(first.header("Host"), "localhost:" + std::to_string(local.port()));
  EXPECT_EQ(first.header("X-Signature"), "abc");
  EXPECT_EQ(first.body, R"({"event":"push"})");

  // Edited headers replace the captured list and are not merged into it, which is why X-Signature
  // must be gone.
  auto edited =
      replay(1, R"({"method":"PUT","path":"/other","headers":[["X-New","1"]],"body":"x"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto second = local.requests()[1];
  EXPECT_EQ(second.method, "PUT");
  EXPECT_EQ(second.target, "/other");
  EXPECT_EQ(second.header("X-New"), "1");
  EXPECT_FALSE(second.hasHeader("X-Signature"));
  EXPECT_EQ(second.body, "x");

  // A body kept only in part is never sent as if it were whole.
  EXPECT_EQ(replay(2).status, 409);
  // The same exchange can be sent once the edits supply a body, since the part that was kept is no
  // longer needed.
  EXPECT_EQ(replay(2, R"({"body":"whole"})").status, 200);
  // Headers must be a list of name and value pairs. A plain string is refused before anything is
  // sent, so the count below stays at 3: the two replays of exchange 1 and the edited one of
  // exchange 2.
  EXPECT_EQ(replay(1, R"({"headers":"X-A: 1"})").status, 400);
  EXPECT_EQ(local.requests().size(), 3u);

  running.onLoop([&] {
    // Two captured exchanges plus three replays that were sent make five; the refused ones with
    // 409 and 400 leave no entry. Ids 1 and 2 went to the webhooks, so 3 is the first replay.
    const auto& entries = running.inspector().ring().entries();
    EXPECT_EQ(entries.size(), 5u);
    const auto& replayed = *running.inspector().ring().find(3);
    EXPECT_EQ(replayed.exchange.kind, FinishedExchange::Kind::Replay);
    EXPECT_EQ(replayed.replayOf, 1u);
    EXPECT_EQ(replayed.answer.bytes(), R"(got {"event":"push"})");
    return 0;
  });
}

// A gzip body is sent decoded, up to a body's share; the page is told where it was cut.
TEST(InspectorTest, SendsAGzipBodyDecodedAndSaysWhereItWasCut) {
  // Nothing is replayed here, so port 1 is never contacted. The share of 100 bytes bounds the
  // decoded text.
  RunningInspector running(1, {.maxExchanges = 10, .maxBytes = 1000, .bodyShare = 100});
  struct Case {
    const char* name;
    std::string body;     // as captured
    std::string shown;    // as sent to the page
    const char* decoded;  // X-Ferrox-Decoded, or nullptr for none
    const char* cutAt;    // X-Ferrox-Decoded-Cut, or nullptr for none
  };
  // A run of one letter compresses to far less than 100 bytes, so both gzip bodies are captured
  // whole and the share acts only on decoding. Exactly 100 decoded bytes are no cut; 5000 are cut
  // at 100. A body that merely claims to be gzip is sent as it stands, with neither field.
  const Case cases[] = {
      {"ends at the share", testing::gzipCompress(std::string(100, 'a')), std::string(100, 'a'),
       "gzip", nullptr},
      {"longer than the share", testing::gzipCompress(std::string(5000, 'b')),
       std::string(100, 'b'), "gzip", "100"},
      {"not gzip after all", "plain", "plain", nullptr, nullptr},
  };
  const std::string token = "X-Ferrox-Token: " + running.inspector().token();
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = webhook();
    exchange.answerHeaders = {{"content-encoding", "gzip"}};
    exchange.answerBody = c.body;
    running.add(std::move(exchange));
    // The id is raised after the add, so the first round asks for exchange 1.
    auto got =
        call(running, "GET", "/api/exchanges/" + std::to_string(++id) + "/answer/body", {token});
    ASSERT_EQ(got.status, 200) << got.error << got.body;
    EXPECT_EQ(got.body, c.shown);
    // The leading "\r\n" ties the match to the start of a line, and the ": " keeps
    // X-Ferrox-Decoded from matching X-Ferrox-Decoded-Cut. Those four extra characters are the 4
    // added to reach the value.
    auto field = [&](const std::string& name) -> std::string {
      const auto at = got.headers.find("\r\n" + name + ": ");
      if (at == std::string::npos) return "(none)";
      const auto from = at + name.size() + 4;
      return got.headers.substr(from, got.headers.find("\r\n", from) - from);
    };
    EXPECT_EQ(field("X-Ferrox-Decoded"), c.decoded ? c.decoded : "(none)");
    EXPECT_EQ(field("X-Ferrox-Decoded-Cut"), c.cutAt ? c.cutAt : "(none)");
  }
}

TEST(InspectorTest, PrintsItsAddressOnceAndRefusesAPortInUse) {
  RunningInspector running(1);
  running.onLoop([&] {
    // A second connection of the tunnel must not print the line again.
    running.inspector().tunnelConnected("https://demo.tunnel.test");
    running.inspector().tunnelConnected("https://demo.tunnel.test");
    return 0;
  });
  EXPECT_EQ(running.printed(), "Inspector:    http://" + running.hostPort() + "\n");

  // This loop never runs: the failure has to come from start itself, when it tries to listen.
  EventLoop other;
  auto taken = parseListenAddress(running.hostPort());
  auto second = Inspector::start(other, *taken, LocalTarget{1});
  ASSERT_FALSE(second.ok());
  // rfind with position 0 tests for a prefix, leaving open the system's own wording of the reason
  // that follows.
  EXPECT_EQ(second.error().text().rfind(
                "cannot listen on " + running.hostPort() + " for the inspector: ", 0),
            0u)
      << second.error().text();
}

}  // namespace
}  // namespace ferrox
