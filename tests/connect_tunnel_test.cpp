// `ferrox connect` against the scripted tunnel stand-in and a real local web server:
// what travels over the WebSocket in both directions and what the user sees.

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base64.hpp"
#include "support/connect_run.hpp"
#include "support/http_server.hpp"
#include "support/tunnel_server.hpp"

namespace ferrox::testing {
namespace {

using namespace std::chrono_literals;

// The first message a script sends after accepting. Its URL is the one the tests expect on
// standard output, and a script without it leaves the client short of "Tunnel connected!".
constexpr char kReadyWithSlug[] =
    R"({"type":"tunnel_ready","url":"https://demo.tunnel.test","slug":"demo"})";

// What one script saw, handed to the test thread once the script is over.
struct Seen {
  HttpRequest handshake;
  // One entry for each read a script records, in order; nullopt stands for a read that ended
  // without a message.
  std::vector<std::optional<std::string>> answers;
  std::vector<std::string> pongs;
  // How the last read ended: "close" when the client sent a close frame, something else when the
  // connection just went away.
  std::string readEnd;
  std::optional<std::uint16_t> closeCode;
  std::string closeReason;
};

// Builds the whole answer as one string, so comparing it also fixes the order of fields and
// headers. It fits only local servers that reply 200 with the single header X-A: 1. For id "r1"
// and body "ok" the Content-Length is "2" and the body is "b2s=".
std::string expectedAnswer(const std::string& id, const std::string& body) {
  return R"({"type":"response","request_id":")" + id +
         R"(","status":200,"headers":{"Content-Length":")" + std::to_string(body.size()) +
         R"(","X-A":"1"},"body":")" + base64Encode(body) + R"("})";
}

// The script plays the service and records what it receives; the test thread stops the client and
// then checks the record. The promise can be set only once, which holds because a single
// connection is expected.
TEST(ConnectTunnelTest, ForwardsRequestsAndAnswersPings) {
  HttpTestServer local([](const HttpRequest& req) {
    HttpReply reply;
    reply.headers = {{"X-A", "1"}};
    // Echoes method, target and body, so each answer proves what reached the local server. A GET
    // without a body leaves a trailing blank, as in "GET /a?x=1 ".
    reply.body = req.method + " " + req.target + " " + req.body;
    return reply;
  });
  std::promise<Seen> seenPromise;
  auto seenFuture = seenPromise.get_future();
  TunnelServer server([&](TunnelPeer& peer) {
    Seen seen;
    seen.handshake = peer.handshake();
    // Even a failed handshake fills the promise, so the test fails on the number of answers
    // instead of waiting for its timeout.
    if (!peer.accept()) return seenPromise.set_value(seen);
    peer.sendText(kReadyWithSlug);
    peer.ping("are-you-there");
    peer.sendText(R"({"type":"request","request_id":"r1","method":"GET","path":"/a?x=1"})");
    seen.answers.push_back(peer.read(10s));
    // Binary messages are read like text.
    peer.sendBinary(
        R"({"type":"request","request_id":"r2","method":"POST","path":"/b","body":"cGluZw=="})");
    // The body "cGluZw==" must reach the local server decoded: the expected answer echoes "ping".
    seen.answers.push_back(peer.read(10s));
    // None of these ends the connection.
    peer.sendText(R"({"type":"pong"})");
    // A second tunnel_ready on a connection that is already up counts as an unknown type and must
    // not replace the URL.
    peer.sendText(R"({"type":"tunnel_ready","url":"https://other.test"})");
    peer.sendText("not json");
    // The id is a number where a string is needed, so this is logged as an invalid request and
    // gets no answer.
    peer.sendText(R"({"type":"request","request_id":5})");
    // Valid JSON but no object, hence without a type: the log line ends in an empty type name.
    peer.sendText("null");
    // An ordinary request after the bad messages; its answer shows that the connection outlived
    // them.
    peer.sendText(R"({"type":"request","request_id":"r3","method":"GET","path":"/c"})");
    seen.answers.push_back(peer.read(10s));
    // Read only after three answers have come back, which leaves the reply to the early ping time
    // to arrive.
    seen.pongs = peer.pongs();
    // Stays until the client goes away.
    seen.answers.push_back(peer.read(20s));
    seen.readEnd = peer.lastReadEnd();
    seen.closeCode = peer.closeCode();
    seenPromise.set_value(seen);
  });

  ConnectRun run("http://127.0.0.1:1", {"--port", std::to_string(local.port()), "--name", "demo",
                                        "--server", server.baseURL()});
  // The log line of the last request marks the point where all three were handled; stopping
  // earlier could cut an answer off.
  ASSERT_TRUE(run.waitForErr("GET /c \u2192 200")) << run.err();
  EXPECT_EQ(run.stopWith(SIGINT), 0);
  // The script's last read ends when the client is gone, so the record becomes ready only after
  // the stop above.
  ASSERT_EQ(seenFuture.wait_for(15s), std::future_status::ready);
  Seen seen = seenFuture.get();

  EXPECT_EQ(seen.handshake.target, "/_tunnel/connect?slug=demo");
  EXPECT_EQ(seen.handshake.header("Authorization"), std::string("Bearer ") + kTestAPIKey);
  EXPECT_FALSE(seen.handshake.hasHeader("Sec-WebSocket-Protocol"));
  // Extensions such as compression must be offered by the client in this header, so without it
  // none can be in use.
  EXPECT_FALSE(seen.handshake.hasHeader("Sec-WebSocket-Extensions"));

  // Three answers plus the final read that found the connection gone. An ASSERT, since the lines
  // below index into the vector.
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
  // Of the three newlines after the port, the first ends the line, the second closes the block
  // with an empty line, and the third comes with the shutdown message.
  EXPECT_EQ(run.out(),
            "Tunnel connected!\n  URL:          https://demo.tunnel.test\n"
            "  Forwarding to: http://localhost:" +
                expectedPort + "\n\n\nShutting down...\n");
  std::string err = run.err();
  EXPECT_NE(err.find(" GET /a?x=1 \u2192 200\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" POST /b \u2192 200\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" unknown message type: tunnel_ready\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" invalid message: "), std::string::npos) << err;
  EXPECT_NE(err.find(" invalid request: "), std::string::npos) << err;
  EXPECT_NE(err.find(" unknown message type: \n"), std::string::npos) << err;
  EXPECT_EQ(countOf(err, "unknown message type"), 2) << err;  // pong leaves no trace
  EXPECT_EQ(server.connections(), 1);
  // Only r1, r2 and r3 get through; the request with the bad id never reaches the local server.
  EXPECT_EQ(local.requests().size(), 3u);
}

// A pong message padded with blanks to exactly `size` bytes.
std::string paddedPong(std::size_t size) {
  std::string text = R"({"type":"pong"})";
  // The blanks go right after the opening brace, where JSON allows whitespace, so the message
  // stays a valid pong. The text itself has 15 characters: a size of 10'485'760 inserts 10'485'745
  // blanks, and a size below 15 would wrap around in the subtraction.
  text.insert(1, size - text.size(), ' ');
  return text;
}

// Tests both sides of the limit, 10 * 1024 * 1024 = 10'485'760 bytes, on one connection: a message
// of that size passes, one byte more ends the connection.
TEST(ConnectTunnelTest, RefusesMessagesOverTheLimitWithCloseCode1009) {
  HttpTestServer local([](const HttpRequest&) {
    HttpReply reply;
    reply.headers = {{"X-A", "1"}};
    reply.body = "ok";
    return reply;
  });
  std::promise<Seen> seenPromise;
  TunnelServer server([&](TunnelPeer& peer) {
    if (!peer.accept()) return;
    peer.sendText(kReadyWithSlug);
    // The client comes back after the refusal. Later connections are only held open, so that the
    // promise is not set a second time.
    if (server.connections() > 1) {
      peer.read(20s);
      return;
    }
    Seen seen;
    peer.sendText(paddedPong(10'485'760));  // exactly the limit: accepted
    peer.sendText(R"({"type":"request","request_id":"r1","method":"GET","path":"/"})");
    // The answer to r1 shows that the connection survived the message of exactly the limit.
    seen.answers.push_back(peer.read(10s));
    peer.sendText(paddedPong(10'485'761));
    // No message comes any more: this read meets the client's close frame, whose code and reason
    // are recorded below.
    seen.answers.push_back(peer.read(10s));
    seen.readEnd = peer.lastReadEnd();
    seen.closeCode = peer.closeCode();
    seen.closeReason = peer.closeReason();
    seenPromise.set_value(seen);
  });

  ConnectRun run(server.baseURL(), {"--port", std::to_string(local.port())});
  ASSERT_TRUE(run.waitForOut("Reconnecting in 1s...\n")) << run.out() << run.err();
  // The script may have set the promise already; the value is kept in the shared state, so taking
  // the future this late loses nothing.
  auto seenFuture = seenPromise.get_future();
  ASSERT_EQ(seenFuture.wait_for(10s), std::future_status::ready);
  Seen seen = seenFuture.get();
  EXPECT_EQ(seen.answers[0], expectedAnswer("r1", "ok"));
  EXPECT_EQ(seen.answers[1], std::nullopt);
  EXPECT_EQ(seen.readEnd, "close");
  EXPECT_EQ(seen.closeCode, 1009);
  // The number in the reason is one more than the largest accepted size, and the same text shows
  // up in the client's "Disconnected" line.
  EXPECT_EQ(seen.closeReason, "read limited at 10485761 bytes");
  EXPECT_NE(run.out().find(
                "\nDisconnected: connection lost: failed to read: read limited at 10485761 bytes\n"
                "Reconnecting in 1s...\n"),
            std::string::npos)
      << run.out();
  EXPECT_EQ(run.stopWith(SIGTERM), 0);
}

// Three connections in a row, each ended differently by the service; every one is
// reported, the delays grow, and each new connection prints its own URL.
TEST(ConnectTunnelTest, ReportsEachEndAndReconnectsWithGrowingDelays) {
  HttpTestServer local([](const HttpRequest&) { return HttpReply{}; });
  std::mutex mutex;
  // Written by the script and read by the test thread, so both sides hold the mutex.
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::promise<Seen> closed;
  TunnelServer server([&](TunnelPeer& peer) {
    int n;
    {
      std::lock_guard lock(mutex);
      starts.push_back(std::chrono::steady_clock::now());
      // The number of the connection, counted from 1, selects both its URL and the way it ends.
      n = static_cast<int>(starts.size());
    }
    if (!peer.accept()) return;
    peer.sendText(R"({"type":"tunnel_ready","url":"https://t)" + std::to_string(n) +
                  R"(.tunnel.test"})");
    if (n == 1) {
      peer.sendText(R"({"type":"error","message":"tunnel expired"})");
      // Leaves the connection open after the error message, so that it is the client that ends the
      // attempt and not a drop from this side.
      peer.read(10s);
    } else if (n == 2) {
      Seen seen;
      // The code and reason read afterwards are those the client sent back, not the ones given
      // here.
      peer.close(4000, "bye", 10s);
      seen.closeCode = peer.closeCode();
      seen.closeReason = peer.closeReason();
      closed.set_value(seen);
    } else if (n == 3) {
      peer.drop();
    } else {
      // The fourth connection stays up until the test stops the client.
      peer.read(20s);
    }
  });

  ConnectRun run(server.baseURL(), {"--port", std::to_string(local.port())});
  // The delays alone add up to 1 + 2 + 4 = 7 s, hence the longer timeout.
  ASSERT_TRUE(run.waitForOut("https://t4.tunnel.test", 20s)) << run.out() << run.err();
  EXPECT_EQ(run.stopWith(SIGTERM), 0);

  std::string port = std::to_string(local.port());
  auto block = [&](int n) {
    return "Tunnel connected!\n  URL:          https://t" + std::to_string(n) +
           ".tunnel.test\n  Forwarding to: http://localhost:" + port + "\n\n";
  };
  // Compares the complete output, so an extra or missing line fails too. The delay doubles from 1
  // to 2 to 4 s although every tunnel had connected: a short-lived connection does not reset it.
  EXPECT_EQ(
      run.out(),
      block(1) + "\nDisconnected: server error: tunnel expired\nReconnecting in 1s...\n" +
          block(2) +
          "\nDisconnected: connection lost: failed to read: received close frame: status = 4000 "
          "and "
          "reason = \"bye\"\nReconnecting in 2s...\n" +
          block(3) +
          "\nDisconnected: connection lost: failed to read: failed to read frame header: EOF\n"
          "Reconnecting in 4s...\n" +
          block(4) + "\nShutting down...\n");
  auto seenFuture = closed.get_future();
  ASSERT_EQ(seenFuture.wait_for(1s), std::future_status::ready);
  Seen seen = seenFuture.get();
  // The close frame is echoed with its code and reason.
  EXPECT_EQ(seen.closeCode, 4000);
  EXPECT_EQ(seen.closeReason, "bye");
  std::lock_guard lock(mutex);
  ASSERT_EQ(starts.size(), 4u);
  // Only lower bounds, each 100 ms below the announced delay: a slow machine may take longer
  // without failing the test.
  EXPECT_GE(starts[1] - starts[0], 900ms);
  EXPECT_GE(starts[2] - starts[1], 1900ms);
  EXPECT_GE(starts[3] - starts[2], 3900ms);
}

// A request still at the local server when its connection ends is answered on that
// connection only: the write fails and is logged, and nothing reaches the next one.
TEST(ConnectTunnelTest, AnswerOfALostConnectionIsDropped) {
  HttpTestServer local([](const HttpRequest&) {
    // Long enough for the next tunnel to be up first: the drop comes after about 0.2 s, the
    // reconnect 1 s later at about 1.2 s, and the answer only at 1.5 s.
    std::this_thread::sleep_for(1500ms);
    return HttpReply{};
  });
  std::promise<Seen> secondPromise;
  TunnelServer server([&](TunnelPeer& peer) {
    if (!peer.accept()) return;
    peer.sendText(kReadyWithSlug);
    if (server.connections() == 1) {
      peer.sendText(R"({"type":"request","request_id":"r9","method":"GET","path":"/slow"})");
      // Gives the request time to reach the local server before the connection is dropped.
      std::this_thread::sleep_for(200ms);
      peer.drop();
      return;
    }
    Seen seen;
    // Had the late answer been sent on this connection, this read would return it instead of
    // nullopt.
    seen.answers.push_back(peer.read(20s));
    seen.readEnd = peer.lastReadEnd();
    secondPromise.set_value(seen);
  });

  ConnectRun run(server.baseURL(), {"--port", std::to_string(local.port())});
  ASSERT_TRUE(run.waitForErr("[r9] write error: ")) << run.err();
  EXPECT_TRUE(run.waitForOut("Tunnel connected!", 5s));
  EXPECT_EQ(run.stopWith(SIGINT), 0);
  auto second = secondPromise.get_future();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get().answers[0], std::nullopt);
  // An answer that could not be written leaves only the write error, with no request line in the
  // log.
  EXPECT_EQ(countOf(run.err(), "/slow \u2192"), 0) << run.err();
}

// Texts from the service reach the terminal with their control characters made visible:
// the tunnel URL, the method and path of the request log line, a message type and the
// reason of an "error" message.
TEST(ConnectTunnelTest, ServiceTextsAreEscapedOnTheTerminal) {
  HttpTestServer local([](const HttpRequest&) { return HttpReply{}; });
  TunnelServer server([&](TunnelPeer& peer) {
    if (!peer.accept()) return;
    if (server.connections() > 1) {
      peer.sendText(kReadyWithSlug);
      peer.read(20s);
      return;
    }
    peer.sendText(
        R"({"type":"tunnel_ready","url":"https://demo.tunnel.test/\u001b]0;owned\u0007"})");
    peer.sendText(R"({"type":"request","request_id":"r1","method":"GET","path":"/\u001b[2J"})");
    // Waiting for each answer keeps the error message below from ending the connection before the
    // requests are handled.
    peer.read(10s);
    peer.sendText(R"({"type":"request","request_id":"r2","method":"G\u001bT","path":"/"})");
    peer.read(10s);
    peer.sendText(R"({"type":"\u001b[31m\u009b"})");
    peer.sendText(R"({"type":"error","message":"gone\u001b[2J\r\n"})");
    peer.read(10s);
  });

  ConnectRun run(server.baseURL(), {"--port", std::to_string(local.port())});
  ASSERT_TRUE(run.waitForOut("Reconnecting in 1s...\n")) << run.out() << run.err();
  EXPECT_EQ(run.stopWith(SIGINT), 0);
  const std::string first =
      "Tunnel connected!\n  URL:          https://demo.tunnel.test/\\x1b]0;owned\\x07\n"
      "  Forwarding to: http://localhost:" +
      std::to_string(local.port()) +
      "\n\n"
      "\nDisconnected: server error: gone\\x1b[2J\\x0d\\x0a\nReconnecting in 1s...\n";
  // Only the beginning is compared, because the second connection may or may not have printed its
  // block before the stop.
  EXPECT_EQ(run.out().substr(0, first.size()), first);
  std::string err = run.err();
  // A control byte in a path cannot go to the local server: 502, and logged escaped.
  EXPECT_NE(err.find(" GET /\\x1b[2J \u2192 502\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" G\\x1bT / \u2192 502\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" unknown message type: \\x1b[31m\\u009b\n"), std::string::npos) << err;
  EXPECT_EQ(run.out().find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

// The keep-alive timer of the TCP connection from `pid` to 127.0.0.1:`port`, read from
// /proc: the timer kind ("tr", 2 for keep-alive) and the seconds until it fires.
std::optional<std::pair<int, double>> connectionTimer(pid_t pid, int port) {
  // The kernel's TCP table lists no process ids, only socket inodes. So the inodes of the process
  // are collected first and then used to pick its line from the table.
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // A socket's link reads like "socket:[12345]": 8 characters in front and one bracket behind,
    // so substr(8, 14 - 9) gives "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // The heading line fails the address test. The inode test drops connections that other
    // processes hold to the same port, and the length test admits only timers of the form
    // "02:000001F4".
    if (rem != remote || !inodes.count(inode) || timer.size() != 11) continue;
    // Both parts are hexadecimal and the time is in clock ticks: "02:000001F4" is kind 2 with 500
    // ticks, or 5.0 s at 100 ticks per second.
    return std::pair{std::stoi(timer.substr(0, 2), nullptr, 16),
                     std::stol(timer.substr(3), nullptr, 16) / double(::sysconf(_SC_CLK_TCK))};
  }
  return std::nullopt;
}

// An idle tunnel connection probes its peer after 5 s of quiet, so a path that dies
// silently ends the attempt within seconds instead of holding it for minutes.
TEST(ConnectTunnelTest, TunnelConnectionKeepsItselfAlive) {
  if (!std::filesystem::exists("/proc/net/tcp")) GTEST_SKIP() << "no /proc/net/tcp";
  TunnelServer server([](TunnelPeer& peer) {
    if (peer.accept() && peer.sendText(kReadyWithSlug)) peer.read(20s);
  });
  // No request is ever sent through this tunnel, so nothing has to listen on the local port.
  ConnectRun run(server.baseURL(), {"--port", "9"});
  ASSERT_TRUE(run.waitForOut("Tunnel connected!")) << run.out() << run.err();
  // Must be read before the stop, since the entries in /proc go away with the process.
  auto timer = connectionTimer(run.process().pid(), server.port());
  EXPECT_EQ(run.stopWith(SIGINT), 0);
  ASSERT_TRUE(timer.has_value()) << "no connection to the stand-in found in /proc/net/tcp";
  EXPECT_EQ(timer->first, 2) << "keep-alive timer";
  EXPECT_GT(timer->second, 1.0);
  // The timer counts down from its full delay, so a value of at most 5 s shows that the option
  // took effect; the usual Linux default is two hours.
  EXPECT_LE(timer->second, 5.0);
}

// Stopped while requests wait at the local server, the program ends at once with status
// 0; in the sanitizer build a leak report would change that status.
TEST(ConnectTunnelTest, StopsCleanlyWithRequestsInFlight) {
  // Declared before the local server, so it is destroyed after it and the handlers can still read
  // it.
  std::atomic<bool> done{false};
  HttpTestServer local([&](const HttpRequest&) {
    // Holds each request for up to 1000 * 10 ms = 10 s, or until the test sets the flag.
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
    return HttpReply{};
  });
  TunnelServer server([&](TunnelPeer& peer) {
    if (!peer.accept() || !peer.sendText(kReadyWithSlug)) return;
    for (int i = 0; i < 5; ++i) {
      peer.sendText(R"({"type":"request","request_id":"r)" + std::to_string(i) +
                    R"(","method":"POST","path":"/wait","body":"cGluZw=="})");
    }
    peer.read(20s);
  });

  ConnectRun run(server.baseURL(), {"--port", std::to_string(local.port())});
  // Waits up to 500 * 20 ms = 10 s for all five requests to arrive; the stop below has to hit them
  // while they are still unanswered.
  for (int i = 0; i < 500 && local.requests().size() < 5; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(local.requests().size(), 5u) << run.err();
  EXPECT_EQ(run.stopWith(SIGTERM), 0) << run.err();
  EXPECT_EQ(run.err().find("LeakSanitizer"), std::string::npos) << run.err();
  // Set only after the client has ended; it releases the waiting handlers so that they need not
  // sit out their 10 s.
  done = true;
}

}  // namespace
}  // namespace ferrox::testing
