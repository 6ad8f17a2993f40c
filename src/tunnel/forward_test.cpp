#include "tunnel/forward.hpp"

#include <gtest/gtest.h>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocol/base64.hpp"
#include "support/http_server.hpp"
#include "support/request_message.hpp"

// How a tunnel request becomes a request on the local server, and how the client's
// answer, or its failure, becomes the answer sent back. What the HTTP client itself does
// is tested beside it, in net/http_client_test.cpp.

namespace ferrox {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::requestMessage;

std::string bodyOf(const ResponseMessage& response) {
  auto decoded = base64Decode(response.Body);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or("");
}

const std::string kError = "local server error: ";

// The client with a loop of its own. The tests drive it from their thread: forward() runs
// the loop until its answer is there.
struct TestClient {
  boost::asio::io_context io;  // first: the client's connections close before it goes
  HttpClient client;
};

// Forwards `message` as the tunnel does, on the local server that `target` names. The
// message's Body is Base64, as the service sends it.
LocalAnswer forward(TestClient& c, const LocalTarget& target, RequestMessage message,
                    MemoryBudget::Hold* hold = nullptr) {
  std::optional<std::string> body;
  if (!message.Body.empty()) {
    body = base64Decode(message.Body);
    EXPECT_TRUE(body.has_value()) << message.Body;
  }
  std::optional<LocalAnswer> answer;
  boost::asio::co_spawn(c.io, forwardToLocal(c.client, target, message, std::move(body), hold),
                        [&](std::exception_ptr failure, LocalAnswer a) {
                          if (failure) std::rethrow_exception(failure);
                          answer = std::move(a);
                        });
  c.io.restart();
  c.io.run();
  return std::move(answer).value();
}

LocalAnswer forward(TestClient& c, std::int64_t port, RequestMessage message) {
  return forward(c, LocalTarget{port}, std::move(message));
}

TEST(ForwardTest, ErrorResponseIsPlainText502) {
  auto response = tunnelErrorResponse("id-7", "failed to create request");
  EXPECT_EQ(response.Type, "response");
  EXPECT_EQ(response.RequestID, "id-7");
  EXPECT_EQ(response.Status, 502);
  EXPECT_EQ(response.Headers, (HeaderMap{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(bodyOf(response), "failed to create request");
}

TEST(ForwardTest, HeaderFieldsBothWays) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.status = 201;
    reply.headers = {{"ETag", "\"v1\""}, {"Set-Cookie", "a=1; Path=/"},
                     {"x-multi", "one"}, {"Set-Cookie", "b=2"},
                     {"X-MULTI", "two"}, {"Content-Type", "text/html"},
                     {"X-Empty", ""}};
    reply.body = "made";
    return reply;
  });
  TestClient client;
  auto answer = forward(client, server.port(),
                        requestMessage("GET", "/things",
                                       {{"x-custom-thing", "v"},
                                        {"host", "public.example.com"},
                                        {"Content-Length", "12"},
                                        {"Transfer-Encoding", "chunked"},
                                        {"X-Id", "a"},
                                        {"x-id", "b"},
                                        {"Cookie", "s=1"}}));
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "made");
  const HeaderMap expected{{"Content-Length", "4"}, {"Content-Type", "text/html"},
                           {"Etag", "\"v1\""},      {"Set-Cookie", "a=1; Path=/, b=2"},
                           {"X-Empty", ""},         {"X-Multi", "one, two"}};
  EXPECT_EQ(answer.headers.toMap(), expected);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/things");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.header("Host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(seen.headerCount("Host"), 1);
  EXPECT_EQ(seen.header("X-Custom-Thing"), "v");
  EXPECT_EQ(seen.headerCount("X-Id"), 1);
  EXPECT_EQ(seen.header("Cookie"), "s=1");
  EXPECT_FALSE(seen.hasHeader("Content-Length"));
  EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(seen.hasHeader("Accept"));
  EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
  // Names go out in canonical form.
  bool canonical = false;
  for (const auto& [name, value] : seen.headers) canonical |= name == "X-Custom-Thing";
  EXPECT_TRUE(canonical);
}

// The message's method as sent ("GET" when it has none) and its body, decoded.
TEST(ForwardTest, MessageMethodAndBodyOnTheWire) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply{}; });
  TestClient client;
  const std::string big(2 * 1024 * 1024 + 3, 'b');
  struct Case {
    std::string method;
    std::string body;
    std::string sentMethod;
  };
  const Case cases[] = {
      {"", "", "GET"},
      {"post", "", "post"},
      {"POST", "a=1", "POST"},
      {"PUT", big, "PUT"},
  };
  for (const auto& c : cases) {
    auto answer = forward(client, server.port(), requestMessage(c.method, "/m", {}, c.body));
    EXPECT_EQ(answer.status, 200) << c.method << ": " << answer.body;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].method + " with " + std::to_string(cases[i].body.size()) + " bytes");
    EXPECT_EQ(requests[i].method, cases[i].sentMethod);
    EXPECT_EQ(requests[i].body, cases[i].body);
  }
}

TEST(ForwardTest, RequestTargetOnTheWire) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply{}; });
  TestClient client;
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"?a=1", "/?a=1"},
      {"/a b/c%2Fd#frag", "/a%20b/c%2Fd"},
      {"/x/../y?q=%zz&r=s/t", "/x/../y?q=%zz&r=s/t"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/q?name=caf\xc3\xa9&x={1}", "/q?name=caf\xc3\xa9&x={1}"},
      {"/!$&'()*+,;=:@[]-._~", "/!$&'()*+,;=:@[]-._~"},
  };
  for (const auto& [path, target] : cases) {
    auto answer = forward(client, server.port(), requestMessage("GET", path));
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(requests[i].target, cases[i].second) << cases[i].first;
}

TEST(ForwardTest, NothingIsSentForARequestThatCannotBeMade) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply{}; });
  TestClient client;
  const std::pair<RequestMessage, std::string> cases[] = {
      {requestMessage("GET", "/", {{"X-A", "one\ntwo"}}),
       kError + "Get \"http://localhost:" + std::to_string(server.port()) +
           "/\": invalid header field value for \"X-A\""},
      {requestMessage("GET", "relative"), "failed to create request"},
      {requestMessage("GET", "/%zz"), "failed to create request"},
  };
  for (const auto& [request, text] : cases) {
    auto answer = forward(client, server.port(), request);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.headers.toMap(), (HeaderMap{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(answer.body, text);
  }
  EXPECT_EQ(server.connectionsAccepted(), 0);
  EXPECT_TRUE(server.requests().empty());
}

// What the client answers, for a request the test sends it directly.
HttpAnswer::Outcome outcomeOf(TestClient& c, OutgoingRequest request, MemoryBudget::Hold* hold) {
  std::optional<HttpAnswer::Outcome> outcome;
  boost::asio::co_spawn(c.io, c.client.send(std::move(request), hold),
                        [&](std::exception_ptr failure, HttpAnswer answer) {
                          if (failure) std::rethrow_exception(failure);
                          outcome = answer.outcome;
                        });
  c.io.restart();
  c.io.run();
  return outcome.value();
}

// Each way the exchange can fail has its 502 text. One that got no answer names the
// method and the URL it was at.
TEST(ForwardTest, EachFailedExchangeHasIts502Text) {
  HttpTestServer server([](const HttpRequest& request) {
    HttpReply reply;
    if (request.target == "/no-answer")
      reply.raw = {{0ms, ""}};
    else if (request.target == "/short")
      reply.raw = {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}};
    else
      reply.body = std::string(5000, 'b');
    reply.close = true;
    return reply;
  });
  const std::string url = "http://localhost:" + std::to_string(server.port());
  struct Case {
    HttpAnswer::Outcome outcome;
    std::string method;
    std::string path;
    std::size_t budget;  // for the bytes held in flight; 0 for none
    std::string text;
  };
  const Case cases[] = {
      {HttpAnswer::Outcome::ExchangeFailed, "POST", "/no-answer", 0,
       kError + "Post \"" + url + "/no-answer\": EOF"},
      {HttpAnswer::Outcome::BodyFailed, "GET", "/short", 0, "failed to read local response"},
      {HttpAnswer::Outcome::OverBudget, "GET", "/big", 1000, "too many requests in flight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TestClient client;
    {
      MemoryBudget budget(c.budget);
      MemoryBudget::Hold hold(budget);
      EXPECT_EQ(
          outcomeOf(client, OutgoingRequest{c.method, url + c.path}, c.budget ? &hold : nullptr),
          c.outcome);
    }
    MemoryBudget budget(c.budget);
    MemoryBudget::Hold hold(budget);
    auto answer = forward(client, LocalTarget{server.port()}, requestMessage(c.method, c.path),
                          c.budget ? &hold : nullptr);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.headers.toMap(), (HeaderMap{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(answer.body, c.text);
  }
  EXPECT_EQ(server.requests().size(), 2 * std::size(cases));
}

// Runs the client's loop until `done` holds, for at most 5 s: what happens to idle
// connections between requests happens on the loop.
template <class Pred>
bool loopUntil(TestClient& c, Pred done) {
  boost::asio::steady_timer tick(c.io);
  for (int i = 0; i < 500 && !done(); ++i) {
    tick.expires_after(10ms);
    tick.async_wait([](const boost::system::error_code&) {});
    c.io.restart();
    c.io.run();
  }
  return done();
}

// What a dev server meets through the tunnel. The fields of one connection never reach
// the local server; a WebSocket handshake is answered at once without it; and neither a
// connection that switched protocols nor one the server closed while it was idle is used
// again, so the next request is answered and no request is lost on a dead connection.
TEST(ForwardTest, ConnectionFieldsHandshakesAndConnectionsThatCannotBeReused) {
  const HeaderMap handshake{{"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Version", "13"}};
  struct Case {
    const char* what;
    RequestMessage request;
    int status;
    std::string body;
    TunnelLimit limit;
    std::size_t reached;              // requests the local server saw before the next one
    bool idleClose;                   // the server closes the connection once it is idle
    int connections;                  // the local server accepted, the next request's included
    std::vector<std::string> absent;  // fields the local server must not see
  };
  const Case cases[] = {
      {"fields of one connection",
       requestMessage("GET", "/echo",
                      {{"connection", "keep-alive, X-Trace,x-hop"},
                       {"Keep-Alive", "timeout=5"},
                       {"Proxy-Connection", "keep-alive"},
                       {"TE", "trailers"},
                       {"Trailer", "X-Sum"},
                       {"Upgrade", "h2c"},
                       {"X-Trace", "1"},
                       {"X-Hop", "2"},
                       {"X-Kept", "3"}}),
       200,
       "ok",
       TunnelLimit::None,
       1,
       false,
       1,
       {"Connection", "Keep-Alive", "Proxy-Connection", "Te", "Trailer", "Upgrade", "X-Trace",
        "X-Hop"}},
      {"a WebSocket handshake", requestMessage("GET", "/echo?token=abc", handshake), 502,
       std::string(kNoWebSocket), TunnelLimit::WebSocket, 0, false, 1},
      {"a handshake's key alone",
       requestMessage("GET", "/echo", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}), 502,
       std::string(kNoWebSocket), TunnelLimit::WebSocket, 0, false, 1},
      {"a handshake's Upgrade alone", requestMessage("GET", "/echo", {{"upgrade", "WebSocket"}}),
       502, std::string(kNoWebSocket), TunnelLimit::WebSocket, 0, false, 1},
      {"a server that switches protocols unasked", requestMessage("GET", "/switch"), 101, "",
       TunnelLimit::None, 1, false, 2},
      {"a server that closes idle connections", requestMessage("GET", "/echo"), 200, "ok",
       TunnelLimit::None, 1, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer server([&](const HttpRequest& request) {
      HttpReply reply;
      if (request.target == "/switch") {
        reply.raw = {{0ms,
                      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\n\r\n"}};
        reply.switched = true;
      } else {
        reply.body = request.target == "/next" ? "next" : "ok";
        if (c.idleClose) reply.idleClose = 50ms;
      }
      return reply;
    });
    TestClient client;
    auto answer = forward(client, server.port(), c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.limit, c.limit);
    if (c.status == 502) {
      EXPECT_EQ(answer.headers.toMap(), (HeaderMap{{"Content-Type", "text/plain"}}));
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.reached);
    for (const auto& name : c.absent) EXPECT_FALSE(requests[0].hasHeader(name)) << name;
    if (c.reached) {
      EXPECT_EQ(requests[0].header("X-Kept"), c.absent.empty() ? "" : "3");
    }
    // The idle connection's close is seen at once, with no request to find it.
    if (c.idleClose) {
      EXPECT_TRUE(loopUntil(client, [&] { return server.connectionsClosed() == 1; }));
    }

    auto next = forward(client, server.port(), requestMessage("GET", "/next"));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(server.connectionsAccepted(), c.connections);
    EXPECT_EQ(server.requests().size(), c.reached + 1);
    EXPECT_EQ(server.strayRequests(), 0);
  }
}

// A redirect passed on whose Location names the local server names the public URL
// instead; any other Location is passed on as it is.
TEST(ForwardTest, RedirectPassedOnPointsAtThePublicURL) {
  // Locations and what is passed on, by request target ("/0", "/1", ...); PORT stands
  // for the local server's port.
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:PORT/x?y=1", "https://demo.example.test/x?y=1"},
      {"http://user:pw@127.0.0.1:PORT/x", "https://demo.example.test/x"},
      {"//localhost:PORT/x", "https://demo.example.test/x"},
      {"/x", "/x"},
      {"http://localhost:1/x", "http://localhost:1/x"},
      {"//elsewhere.test/x", "//elsewhere.test/x"},
  };
  const auto withPort = [](std::string text, const std::string& port) {
    if (auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, port);
    return text;
  };
  HttpTestServer server([&](const HttpRequest& request) {
    const std::string port = request.header("Host").substr(std::string("localhost:").size());
    HttpReply reply;
    reply.status = 302;
    // The cookie makes the redirect the answer, wherever it leads.
    reply.headers = {
        {"Location", withPort(cases[std::stoul(request.target.substr(1))].first, port)},
        {"Set-Cookie", "sid=1"}};
    return reply;
  });
  TestClient client;
  const LocalTarget target{server.port(), "https://demo.example.test"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [location, passedOn] = cases[i];
    auto answer = forward(client, target, requestMessage("GET", "/" + std::to_string(i)));
    EXPECT_EQ(answer.status, 302) << location << ": " << answer.body;
    EXPECT_EQ(answer.headers.value("Location").value_or(""), passedOn) << location;
    EXPECT_EQ(answer.headers.value("Set-Cookie").value_or(""), "sid=1") << location;
  }
}

}  // namespace
}  // namespace ferrox
