// `ferrox connect` against the scripted tunnel stand-in and a real local web server:
// what travels over the WebSocket in both directions and what the user sees.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/base64.hpp"
#include "support/connect_run.hpp"
#include "support/http_server.hpp"
#include "support/tunnel_server.hpp"

namespace ferrox::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kReady[] = R"({"type":"tunnel_ready","url":"https://demo.tunnel.test","slug":"demo"})";

// What one script saw, handed to the test thread once the script is over.
struct Seen {
  HttpRequest handshake;
  std::vector<std::optional<std::string>> answers;
  std::vector<std::string> pongs;
  std::string readEnd;
  std::optional<std::uint16_t> closeCode;
  std::string closeReason;
};

std::string expectedAnswer(const std::string& id, const std::string& body) {
  return R"({"type":"response","request_id":")" + id +
         R"(","status":200,"headers":{"Content-Length":")" + std::to_string(body.size()) +
         R"(","X-A":"1"},"body":")" + base64Encode(body) + R"("})";
}

TEST(ConnectTunnelTest, ForwardsRequestsAndAnswersPings) {
  HttpTestServer local([](const HttpRequest& req) {
    HttpReply reply;
    reply.headers = {{"X-A", "1"}};
    reply.body = req.method + " " + req.target + " " + req.body;
    return reply;
  });
  std::promise<Seen> seenPromise;
  auto seenFuture = seenPromise.get_future();
  TunnelServer server([&](TunnelPeer& peer) {
    Seen seen;
    seen.handshake = peer.handshake();
    if (!peer.accept()) return seenPromise.set_value(seen);
    peer.sendText(kReady);
    peer.ping("are-you-there");
    peer.sendText(R"({"type":"request","request_id":"r1","method":"GET","path":"/a?x=1"})");
    seen.answers.push_back(peer.read(10s));
    // Binary messages are read like text.
    peer.sendBinary(R"({"type":"request","request_id":"r2","method":"POST","path":"/b","body":"cGluZw=="})");
    seen.answers.push_back(peer.read(10s));
    // None of these ends the connection.
    peer.sendText(R"({"type":"pong"})");
    peer.sendText(R"({"type":"tunnel_ready","url":"https://other.test"})");
    peer.sendText("not json");
    peer.sendText(R"({"type":"request","request_id":5})");
    peer.sendText("null");
    peer.sendText(R"({"type":"request","request_id":"r3","method":"GET","path":"/c"})");
    seen.answers.push_back(peer.read(10s));
    seen.pongs = peer.pongs();
    // Stays until the client goes away.
    seen.answers.push_back(peer.read(20s));
    seen.readEnd = peer.lastReadEnd();
    seen.closeCode = peer.closeCode();
    seenPromise.set_value(seen);
  });

  ConnectRun run("http://127.0.0.1:1", {"--port", std::to_string(local.port()), "--name", "demo",
                                        "--server", server.baseURL()});
  ASSERT_TRUE(run.waitForErr("GET /c \u2192 200")) << run.err();
  EXPECT_EQ(run.stopWith(SIGINT), 0);
  ASSERT_EQ(seenFuture.wait_for(15s), std::future_status::ready);
  Seen seen = seenFuture.get();

  EXPECT_EQ(seen.handshake.target, "/_tunnel/connect?slug=demo");
  EXPECT_EQ(seen.handshake.header("Authorization"), std::string("Bearer ") + kTestAPIKey);
  EXPECT_FALSE(seen.handshake.hasHeader("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(seen.handshake.hasHeader("Sec-WebSocket-Extensions"));

  ASSERT_EQ(seen.answers.size(), 4u);
  EXPECT_EQ(seen.answers[0], expectedAnswer("r1", "GET /a?x=1 "));
  EXPECT_EQ(seen.answers[1], expectedAnswer("r2", "POST /b ping"));
  EXPECT_EQ(seen.answers[2], expectedAnswer("r3", "GET /c "));
  EXPECT_EQ(seen.answers[3], std::nullopt);
  EXPECT_EQ(seen.pongs, std::vector<std::string>{"are-you-there"});
  // Cancelled: the connection ends without a close frame.
  EXPECT_NE(seen.readEnd, "close");
  EXPECT_FALSE(seen.closeCode.has_value());

  std::string expectedPort = std::to_string(local.port());
  EXPECT_EQ(run.out(), "Tunnel connected!\n  URL:          https://demo.tunnel.test\n"
                       "  Forwarding to: http://localhost:" + expectedPort + "\n\n\nShutting down...\n");
  std::string err = run.err();
  EXPECT_NE(err.find(" GET /a?x=1 \u2192 200\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" POST /b \u2192 200\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" unknown message type: tunnel_ready\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" invalid message: "), std::string::npos) << err;
  EXPECT_NE(err.find(" invalid request: "), std::string::npos) << err;
  EXPECT_NE(err.find(" unknown message type: \n"), std::string::npos) << err;
  EXPECT_EQ(countOf(err, "unknown message type"), 2) << err;  // pong leaves no trace
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(local.requests().size(), 3u);
}

}  // namespace
}  // namespace ferrox::testing
