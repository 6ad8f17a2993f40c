// The stand-in's tunnel endpoint reads and writes WebSocket frames itself after the
// handshake. A Beast client checks what ferrox's own client never sends: answers split
// into fragments or sent as binary, pings both ways, and the close handshake; and that
// requests queued together reach the client as separate messages.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/json.hpp"
#include "protocol/messages.hpp"
#include "support/standin.hpp"

namespace ferrox::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr char kAccount[] = "frames@example.com:pw";
constexpr int kRequests = 3;

tcp::endpoint loopback(int port) {
  return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// One HTTP exchange on a new connection.
net::awaitable<http::response<http::string_body>> exchange(int port,
                                                           http::request<http::string_body> req) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  co_await stream.async_connect(loopback(port), net::use_awaitable);
  req.prepare_payload();
  co_await http::async_write(stream, req, net::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  co_await http::async_read(stream, buffer, res, net::use_awaitable);
  co_return res;
}

// The member `name` of a JSON answer; throws when the answer has none.
std::string member(const http::response<http::string_body>& res, std::string_view name) {
  auto value = json::parse(res.body());
  auto text = value ? json::stringOrEmpty(*value, name) : std::string();
  if (text.empty()) throw std::runtime_error("no " + std::string(name) + " in " + res.body());
  return text;
}

// An API key through the password sign-in and key creation of the API.
net::awaitable<std::string> signIn(int apiPort) {
  http::request<http::string_body> login(http::verb::post, "/api/auth/login", 11);
  login.set(http::field::host, "127.0.0.1");
  login.set(http::field::content_type, "application/json");
  login.body() = R"({"email":"frames@example.com","password":"pw"})";
  auto token = member(co_await exchange(apiPort, std::move(login)), "token");
  http::request<http::string_body> create(http::verb::post, "/api/auth/token", 11);
  create.set(http::field::host, "127.0.0.1");
  create.set(http::field::authorization, "Bearer " + token);
  co_return member(co_await exchange(apiPort, std::move(create)), "key");
}

struct FramesSeen {
  std::vector<std::string> answers = std::vector<std::string>(kRequests);
  int answered = 0;
  std::vector<std::string> pongs;
  int pings = 0;
  websocket::close_reason reason;
  bool finished = false;
};

net::awaitable<void> publicGet(int port, std::string path, std::string& answer, int& answered) {
  http::request<http::string_body> req(http::verb::get, path, 11);
  req.set(http::field::host, "frames.localhost:" + std::to_string(port));
  auto res = co_await exchange(port, std::move(req));
  answer = std::to_string(res.result_int()) + " " + res.body();
  ++answered;
}

// A read in progress, during which Beast sees the control frames; it ends, aborted,
// once Beast's close completes.
net::awaitable<void> keepReading(websocket::stream<beast::tcp_stream>& ws,
                                 beast::flat_buffer& buffer, bool& ended) {
  (void)co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
  ended = true;
}

net::awaitable<void> scenario(int apiPort, int publicPort, FramesSeen& seen) {
  auto ex = co_await net::this_coro::executor;
  auto key = co_await signIn(apiPort);

  websocket::stream<beast::tcp_stream> ws(ex);
  co_await beast::get_lowest_layer(ws).async_connect(loopback(apiPort), net::use_awaitable);
  ws.set_option(websocket::stream_base::decorator([key](websocket::request_type& req) {
    req.set(http::field::authorization, "Bearer " + key);
  }));
  co_await ws.async_handshake("127.0.0.1", "/_tunnel/connect?slug=frames", net::use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, net::use_awaitable);
  auto ready = decodeMessage(beast::buffers_to_string(buffer.data()));
  EXPECT_TRUE(ready && ready->Type == "tunnel_ready");
  buffer.clear();

  // The requests go out together, so the stand-in may queue them for one write.
  for (int i = 0; i < kRequests; ++i) {
    net::co_spawn(
        ex, publicGet(publicPort, "/item/" + std::to_string(i), seen.answers[i], seen.answered),
        net::detached);
  }
  for (int i = 0; i < kRequests; ++i) {
    co_await ws.async_read(buffer, net::use_awaitable);
    auto request = decodeMessage(beast::buffers_to_string(buffer.data()));
    buffer.clear();
    EXPECT_TRUE(request && request->Type == "request" && !request->recordError);
    if (!request) co_return;
    std::string answer;
    encodeResponseTo(answer, request->Request.RequestID, 200, HeaderMap{},
                     "answer for " + request->Request.Path);
    if (i == 0) {
      // In three fragments.
      ws.text(true);
      co_await ws.async_write_some(false, net::buffer(answer.substr(0, 10)), net::use_awaitable);
      co_await ws.async_write_some(false, net::buffer(answer.substr(10, 5)), net::use_awaitable);
      co_await ws.async_write_some(true, net::buffer(answer.substr(15)), net::use_awaitable);
    } else {
      ws.binary(i == 1);
      co_await ws.async_write(net::buffer(answer), net::use_awaitable);
    }
  }
  net::steady_timer wait(ex);
  for (int tries = 0; seen.answered < kRequests && tries < 500; ++tries) {
    wait.expires_after(10ms);
    co_await wait.async_wait(net::use_awaitable);
  }

  // Pings both ways while a read is in progress; then the close handshake ends the read.
  ws.control_callback([&seen](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) seen.pongs.emplace_back(payload);
    if (kind == websocket::frame_type::ping) ++seen.pings;
  });
  bool readEnded = false;
  net::co_spawn(ex, keepReading(ws, buffer, readEnded), net::detached);
  co_await ws.async_ping("are you there", net::use_awaitable);
  // The stand-in pings after one interval (200 ms) without a word from the client.
  for (int tries = 0; seen.pings == 0 && tries < 300; ++tries) {
    wait.expires_after(10ms);
    co_await wait.async_wait(net::use_awaitable);
  }
  // The stand-in answers with the same code and reason.
  co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "bye"),
                          net::use_awaitable);
  seen.reason = ws.reason();
  for (int tries = 0; !readEnded && tries < 500; ++tries) {
    wait.expires_after(10ms);
    co_await wait.async_wait(net::use_awaitable);
  }
  seen.finished = true;
}

TEST(StandinFramesTest, TunnelEndpointSpeaksWebSocket) {
  Standin standin({"--account", kAccount, "--ping-interval", "200ms"});
  ASSERT_TRUE(standin.ready()) << standin.process().err();
  int apiPort = std::atoi(standin.apiURL().substr(standin.apiURL().rfind(':') + 1).c_str());

  net::io_context io;
  FramesSeen seen;
  net::co_spawn(io, scenario(apiPort, standin.publicPort(), seen), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "client failed: " << x.what();
    }
  });
  io.run_for(30s);
  ASSERT_TRUE(seen.finished) << standin.process().err();

  for (int i = 0; i < kRequests; ++i)
    EXPECT_EQ(seen.answers[i], "200 answer for /item/" + std::to_string(i));
  EXPECT_EQ(seen.pongs, std::vector<std::string>{"are you there"});
  EXPECT_GE(seen.pings, 1);
  EXPECT_EQ(seen.reason.code, websocket::close_code::going_away);
  EXPECT_EQ(seen.reason.reason, "bye");
  EXPECT_TRUE(standin.process().waitForErr("tunnel frames disconnected", 5s))
      << standin.process().err();
}

}  // namespace
}  // namespace ferrox::testing
