/*
 * Tests the tunnel's URL building and its reconnect loop. The loop tests run Connect against a
 * local server that refuses, drops or ignores connections, cancel it from a second thread once
 * enough connections were seen, and then compare the captured output.
 */
#include "client/tunnel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/tunnel_server.hpp"

namespace ferrox {
namespace {

using namespace std::chrono_literals;
using testing::TunnelPeer;
using testing::TunnelServer;

TEST(TunnelTest, BuildWSURL) {
  struct Case {
    const char* server;
    const char* slug;
    const char* want;
  };
  // The expected strings show text replacement without URL parsing: a trailing slash yields
  // "//_tunnel", the slug is appended unescaped, and an address without a scheme keeps its form.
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
std::string runConnect(const std::string& server, const TunnelSettings& settings, Stop stop) {
  EventLoop loop;
  Context ctx(loop);
  std::atomic<bool> over{false};
  std::thread watcher([&] {
    // Polls for at most 1000 × 10 ms, about 10 s, so a condition that never holds cannot hang the
    // test.
    for (int i = 0; i < 1000 && !over && !stop(); ++i) std::this_thread::sleep_for(10ms);
    // Posted so that the cancellation runs on the loop's thread, not on this one.
    boost::asio::post(loop.io(), [&] { ctx.cancel(); });
  });
  ::testing::internal::CaptureStdout();
  auto result = Connect(ctx, server, "key", 9, "", settings);
  // Releases the watcher if Connect returned early. The join must come before `ctx` and `loop` are
  // destroyed, because the watcher uses both by reference.
  over = true;
  watcher.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result.ok());
  if (!result.ok()) {
    EXPECT_EQ(result.error().text(), "context canceled");
  }
  return out;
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
    // The third connection succeeds and is then dropped; all others are refused.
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
  // The third delay follows the successful attempt and is 40ms, not 10ms again. Doubling 160ms
  // gives 320ms, which the cap cuts to 300ms.
  EXPECT_EQ(seen, (std::vector<std::string>{"10ms", "20ms", "40ms", "80ms", "160ms", "300ms",
                                            "300ms", "300ms"}));
  EXPECT_NE(out.find("Tunnel connected!"), std::string::npos);
}

TEST(TunnelTest, DialLimitEndsAHandshakeThatGetsNoAnswer) {
  // Holds the connection for 1 s without a reply, well past the 200 ms dial limit.
  TunnelServer server([](TunnelPeer&) { std::this_thread::sleep_for(1s); });
  TunnelSettings settings;
  settings.dialLimit = 200ms;
  std::string out =
      runConnect(server.baseURL(), settings, [&] { return server.connections() >= 2; });
  // rfind from position 0 is a prefix test, as later attempts add more output. firstDelay is not
  // set here, so 1s is its default.
  EXPECT_EQ(
      out.rfind(
          "\nDisconnected: connection failed: failed to WebSocket dial: context deadline exceeded\n"
          "Reconnecting in 1s...\n",
          0),
      0u)
      << out;
}

TEST(TunnelTest, FirstMessageLimitIsAParameter) {
  // Completes the handshake but sends no message, so only the first-message limit can end the wait
  // early.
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

}  // namespace
}  // namespace ferrox
