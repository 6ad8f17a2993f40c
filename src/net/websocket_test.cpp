// The tunnel's WebSocket client against the scripted stand-in: the close frame it sends
// for each way a read can end, and a name lookup that never ends.
#include "net/websocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/scratch_dir.hpp"
#include "support/test_pki.hpp"
#include "support/tunnel_server.hpp"

namespace ferrox {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::TunnelPeer;
using testing::TunnelServer;

// Starts a write without waiting for it, as the tunnel's request tasks do, many at once;
// `done` gets its outcome.
void startWrite(
    net::io_context& io, WsConnection& conn, std::string text,
    std::function<void(Result<void>)> done = [](Result<void>) {}) {
  net::co_spawn(io, conn.write(std::move(text)),
                [done = std::move(done)](std::exception_ptr, Result<void> written) {
                  done(std::move(written));
                });
}

// Dials `url` and reads until a read fails; the text of that failure, or of the dial's.
// Each step is bounded, and so is the loop.
std::string readUntilFailure(const std::string& url, std::size_t limit, DialOptions options = {},
                             std::chrono::milliseconds dialLimit = 10s) {
  EventLoop loop;
  Context ctx(loop);
  std::optional<std::string> outcome;
  net::co_spawn(
      loop.io(),
      [&]() -> net::awaitable<void> {
        auto conn = co_await dialWebSocket(ctx.withTimeout(dialLimit), url, options);
        if (!conn) {
          outcome = conn.error().text();
          co_return;
        }
        (*conn)->setReadLimit(limit);
        for (int i = 0; i < 10; ++i) {
          auto message = co_await (*conn)->read(ctx.withTimeout(10s));
          if (!message) {
            outcome = message.error().text();
            (*conn)->closeNow();
            co_return;
          }
        }
        outcome = "no failure";
        (*conn)->closeNow();
      },
      net::detached);
  loop.io().run_for(30s);
  return outcome.value_or("still running");
}

// What the stand-in got back after it broke the rules one way.
struct PeerSaw {
  std::string readEnd;
  std::optional<std::uint16_t> code;
  std::string reason;
};

TEST(WsClientTest, AnswersEachEndOfAReadWithTheRightCloseFrame) {
  struct Case {
    const char* name;
    std::string frames;  // raw, as the service sends them
    std::string readError;
    std::optional<std::uint16_t> code;  // of the client's close frame; none for an empty one
    std::string reason;
  };
  const std::string c = "received close frame";
  const Case cases[] = {
      {"close with code and reason",
       std::string("\x88\x05\x0f\xa0"
                   "bye",
                   7),
       c + ": status = 4000 and reason = \"bye\"", 4000, "bye"},
      {"close with code only", std::string("\x88\x02\x03\xe8", 4),
       c + ": status = 1000 and reason = \"\"", 1000, ""},
      {"close without code", std::string("\x88\x00", 2), c + " without a status code", std::nullopt,
       ""},
      {"over the limit", "\x81\x11" + std::string(17, 'x'), "read limited at 17 bytes", 1009,
       "read limited at 17 bytes"},
      {"undefined opcode", std::string("\x83\x00", 2), "received frame with an undefined opcode",
       1002, "received frame with an undefined opcode"},
      {"reserved bits", std::string("\xc1\x01x", 3), "received frame with reserved bits set", 1002,
       "received frame with reserved bits set"},
      {"fragmented control frame", std::string("\x09\x00", 2), "received fragmented control frame",
       1002, "received fragmented control frame"},
      {"over-long control frame", "\x89\x7e\x00\x7e" + std::string(126, 'p'),
       "received control frame over 125 bytes", 1002, "received control frame over 125 bytes"},
      {"continuation with no message", std::string("\x80\x01x", 3),
       "received continuation frame with no message begun", 1002,
       "received continuation frame with no message begun"},
      {"message inside a message",
       std::string("\x01\x01"
                   "a"
                   "\x81\x01"
                   "b",
                   6),
       "received new message inside an unfinished one", 1002,
       "received new message inside an unfinished one"},
      {"masked frame",
       std::string("\x81\x81\x01\x02\x03\x04"
                   "a",
                   7),
       "received masked frame from the server", 1002, "received masked frame from the server"},
      {"close frame of one byte", std::string("\x88\x01\x03", 3),
       "received close frame with a one-byte payload", 1002,
       "received close frame with a one-byte payload"},
      {"close code that may not be sent", std::string("\x88\x02\x03\xed", 4),
       "received close frame with an invalid status code", 1002,
       "received close frame with an invalid status code"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::promise<PeerSaw> sawPromise;
    TunnelServer server([&](TunnelPeer& peer) {
      PeerSaw saw;
      if (peer.accept() && peer.sendText("first") && peer.sendRaw(k.frames)) {
        auto more = peer.read(5s);
        saw.readEnd = more ? "message " + *more : peer.lastReadEnd();
        saw.code = peer.closeCode();
        saw.reason = peer.closeReason();
      }
      sawPromise.set_value(saw);
    });
    std::string error = readUntilFailure(server.baseURL(), 16);
    EXPECT_EQ(error, "failed to read: " + k.readError);
    auto sawFuture = sawPromise.get_future();
    ASSERT_EQ(sawFuture.wait_for(10s), std::future_status::ready);
    PeerSaw saw = sawFuture.get();
    EXPECT_EQ(saw.readEnd, "close");
    EXPECT_EQ(saw.code, k.code);
    EXPECT_EQ(saw.reason, k.reason);
  }
}

// The tunnel's messages are JSON whatever their WebSocket kind: a text message whose
// bytes are not UTF-8 is read like a binary one, and its bytes are the JSON reader's to
// judge.
TEST(WsClientTest, TextAndBinaryMessagesAreReadAlike) {
  TunnelServer server([](TunnelPeer& peer) {
    if (peer.accept() && peer.sendRaw(std::string("\x81\x02\xff\xfe", 4)) &&
        peer.sendBinary("\xff\xfe") && peer.sendText("end"))
      peer.read(5s);
  });
  EventLoop loop;
  Context ctx(loop);
  std::vector<std::string> got;
  net::co_spawn(
      loop.io(),
      [&]() -> net::awaitable<void> {
        DialOptions options;
        auto conn = co_await dialWebSocket(ctx.withTimeout(10s), server.baseURL(), options);
        if (!conn) {
          got.push_back(conn.error().text());
          co_return;
        }
        for (int i = 0; i < 3; ++i) {
          auto message = co_await (*conn)->read(ctx.withTimeout(10s));
          got.push_back(message ? *message : message.error().text());
          if (!message) break;
        }
        (*conn)->closeNow();
      },
      net::detached);
  loop.io().run_for(20s);
  EXPECT_EQ(got, (std::vector<std::string>{"\xff\xfe", "\xff\xfe", "end"}));
}

// A refused handshake whose body never ends: a little of it is read, and the status is
// reported well within the dial's limit, not when the limit ends the dial.
TEST(WsClientTest, RefusalWithABodyThatNeverEndsReportsItsStatus) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::promise<void> finished;
  std::thread peer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char head[4096];
    (void)::recv(fd, head, sizeof head, 0);
    const std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5000\r\n\r\n" +
                               std::string(100, 'x');
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Holds the connection open until the test is over.
    finished.get_future().wait_for(30s);
    ::close(fd);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // The dial's own limit is far off; only the refusal's short wait can end it in time.
  EXPECT_EQ(readUntilFailure(url, 1024, {}, 60s),
            "failed to WebSocket dial: expected handshake response status code 101 but got 401");
  finished.set_value();
  peer.join();
  ::close(listener);
}

// The refused message keeps coming after the close frame has gone out; the client reads
// it to its end instead of resetting the connection under it, and the service gets the
// close frame and then a clean end.
TEST(WsClientTest, DrainsAMessageOverTheLimitAfterItsCloseFrame) {
  std::promise<PeerSaw> sawPromise;
  TunnelServer server([&](TunnelPeer& peer) {
    PeerSaw saw;
    if (peer.accept() && peer.sendText(std::string(8 << 20, 'x'))) {
      auto more = peer.read(5s);
      saw.readEnd = more ? "message " + *more : peer.lastReadEnd();
      saw.code = peer.closeCode();
      saw.reason = peer.closeReason();
    } else {
      saw.readEnd = "the big message could not be sent whole";
    }
    sawPromise.set_value(saw);
  });
  EXPECT_EQ(readUntilFailure(server.baseURL(), 1024), "failed to read: read limited at 1025 bytes");
  auto sawFuture = sawPromise.get_future();
  ASSERT_EQ(sawFuture.wait_for(20s), std::future_status::ready);
  PeerSaw saw = sawFuture.get();
  EXPECT_EQ(saw.readEnd, "close");
  EXPECT_EQ(saw.code, 1009);
  EXPECT_EQ(saw.reason, "read limited at 1025 bytes");
}

// Messages queued together go out together, each its own masked frame. The service reads
// them whole and in order whatever their size (every form of the length, payloads copied
// beside their header and payloads sent where they lie), and the pings it sends meanwhile
// get their pongs, which share the socket with those writes. Over TLS as well.
TEST(WsClientTest, QueuedMessagesArriveWholeBesidePongs) {
  const std::size_t sizes[] = {0, 1, 125, 126, 16384, 16385, 65535, 65536, 3 << 20, 7, 300000};
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string text(sizes[i], ' ');
    for (std::size_t j = 0; j < text.size(); ++j)
      text[j] = static_cast<char>('!' + (i + j * 7) % 90);
    messages.push_back(std::move(text));
  }
  testing::ScratchDir dir;
  const auto pki = testing::makeTestPKI(dir.path());
  ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    struct Saw {
      std::vector<std::string> messages;
      std::optional<std::string> last;
      std::vector<std::string> pongs;
    };
    std::promise<Saw> sawPromise;
    TunnelServer server(
        [&](TunnelPeer& peer) {
          Saw saw;
          if (peer.accept()) {
            for (std::size_t i = 0; i < messages.size(); ++i) {
              if (!peer.ping("p" + std::to_string(i))) break;
              auto message = peer.read(10s);
              if (!message) break;
              saw.messages.push_back(std::move(*message));
            }
            if (peer.sendText("done")) saw.last = peer.read(10s);
            saw.pongs = peer.pongs();
          }
          sawPromise.set_value(std::move(saw));
        },
        tls ? std::optional(testing::TunnelTls{pki.certPem, pki.keyPem}) : std::nullopt);

    EventLoop loop;
    Context ctx(loop);
    int written = 0;
    std::vector<std::string> failures;
    std::optional<std::string> readEnd;
    net::co_spawn(
        loop.io(),
        [&]() -> net::awaitable<void> {
          DialOptions options;
          auto conn = co_await dialWebSocket(ctx.withTimeout(10s), server.baseURL(), options);
          if (!conn) {
            readEnd = conn.error().text();
            co_return;
          }
          auto record = [&written, &failures](Result<void> outcome) {
            if (outcome) {
              ++written;
            } else {
              failures.push_back(outcome.error().text());
            }
          };
          for (const auto& text : messages) startWrite(loop.io(), **conn, text, record);
          // Reads (and so answers pings) until the service has seen everything.
          auto message = co_await (*conn)->read(ctx.withTimeout(20s));
          readEnd = message ? *message : message.error().text();
          std::shared_ptr<WsConnection> keep = *conn;
          record(co_await keep->write("end"));
          keep->closeNow();
        },
        net::detached);
    loop.io().run_for(30s);

    EXPECT_EQ(readEnd, "done");
    EXPECT_EQ(written, static_cast<int>(messages.size()) + 1);
    EXPECT_TRUE(failures.empty()) << failures.front();
    auto sawFuture = sawPromise.get_future();
    ASSERT_EQ(sawFuture.wait_for(10s), std::future_status::ready);
    Saw saw = sawFuture.get();
    // Each arrives whole. Small messages may go ahead of large ones queued before them,
    // but the small ones keep their order, and so do the large ones.
    ASSERT_EQ(saw.messages.size(), messages.size());
    for (bool small : {true, false}) {
      std::vector<std::string> sent;
      std::vector<std::string> arrived;
      for (const auto& m : messages)
        if ((m.size() <= 65536) == small) sent.push_back(m);
      for (const auto& m : saw.messages)
        if ((m.size() <= 65536) == small) arrived.push_back(m);
      EXPECT_TRUE(arrived == sent) << (small ? "small" : "large") << " messages";
    }
    EXPECT_EQ(saw.last, "end");
    std::vector<std::string> pings;
    for (std::size_t i = 0; i < messages.size(); ++i) pings.push_back("p" + std::to_string(i));
    EXPECT_EQ(saw.pongs, pings);
  }
  ::unsetenv("SSL_CERT_FILE");
}

// Small messages go ahead of a large one queued before them, and the large one is not
// starved: it lets one write's worth of them pass, then goes.
TEST(WsClientTest, SmallMessagesGoAheadOfALargeOneButDoNotStarveIt) {
  const std::string large(1 << 20, 'L');
  std::vector<std::string> smalls;
  for (int i = 0; i < 60; ++i) smalls.push_back(std::to_string(i) + std::string(10240, 's'));
  std::promise<std::vector<std::string>> sawPromise;
  TunnelServer server([&](TunnelPeer& peer) {
    std::vector<std::string> saw;
    if (peer.accept()) {
      for (std::size_t i = 0; i < smalls.size() + 2; ++i) {
        auto message = peer.read(10s);
        if (!message) break;
        saw.push_back(std::move(*message));
      }
    }
    sawPromise.set_value(std::move(saw));
    peer.read(5s);
  });
  EventLoop loop;
  Context ctx(loop);
  net::co_spawn(
      loop.io(),
      [&]() -> net::awaitable<void> {
        DialOptions options;  // named: g++ 12 destroys a braced temporary in a co_await twice
        auto conn = co_await dialWebSocket(ctx.withTimeout(10s), server.baseURL(), options);
        if (!conn) co_return;
        std::shared_ptr<WsConnection> keep = *conn;
        // The first goes at once; the rest wait for it together.
        startWrite(loop.io(), *keep, "first");
        startWrite(loop.io(), *keep, large);
        for (const auto& text : smalls) startWrite(loop.io(), *keep, text);
        // Reads until the service has seen everything and the test cancels the context.
        auto ended = co_await keep->read(ctx.withTimeout(15s));
        (void)ended;
      },
      net::detached);
  auto sawFuture = sawPromise.get_future();
  std::thread stopper([&] {
    sawFuture.wait_for(20s);
    net::post(loop.io(), [&] { ctx.cancel(); });
  });
  loop.io().run_for(30s);
  stopper.join();
  auto saw = sawFuture.get();
  ASSERT_EQ(saw.size(), smalls.size() + 2);
  EXPECT_EQ(saw.front(), "first");
  const auto at = std::find(saw.begin(), saw.end(), large) - saw.begin();
  EXPECT_GT(at, 1) << "a small message queued after the large one goes first";
  EXPECT_LT(at, static_cast<long>(saw.size()) - 1) << "the large one waits for every small one";
  std::vector<std::string> arrived;
  for (const auto& m : saw)
    if (m != large && m != "first") arrived.push_back(m);
  EXPECT_TRUE(arrived == smalls);
}

// Names under "stall.test" hang in getaddrinfo for a minute (a shim linked into this test).
TEST(WsClientTest, DialLimitEndsANameLookupThatHangs) {
  std::optional<Result<std::shared_ptr<WsConnection>>> dialed;
  {
    EventLoop loop;
    Context ctx(loop);
    net::co_spawn(
        loop.io(),
        [&]() -> net::awaitable<void> {
          // Named: g++ 12 destroys a braced temporary in a co_await twice.
          DialOptions options;
          std::string url = "ws://stall.test:1/x";
          dialed = co_await dialWebSocket(ctx.withTimeout(300ms), url, options);
        },
        net::detached);
    loop.io().run_for(20s);
  }  // the loop goes away while the lookup still hangs
  ASSERT_TRUE(dialed.has_value()) << "the dial did not end within its limit";
  ASSERT_FALSE(*dialed);
  EXPECT_EQ(dialed->error().text(), "failed to WebSocket dial: context deadline exceeded");
}

TEST(WsClientTest, DialsAHostNameThroughTheLookup) {
  TunnelServer server([](TunnelPeer& peer) {
    if (peer.accept() && peer.sendText("hello")) peer.read(5s);
  });
  // "localhost" may give ::1 first, where nothing listens; the next address is tried.
  std::string url = "ws://localhost:" + std::to_string(server.port()) + "/";
  EventLoop loop;
  Context ctx(loop);
  std::optional<std::string> got;
  net::co_spawn(
      loop.io(),
      [&]() -> net::awaitable<void> {
        DialOptions options;
        auto conn = co_await dialWebSocket(ctx.withTimeout(10s), url, options);
        if (!conn) {
          got = conn.error().text();
          co_return;
        }
        auto message = co_await (*conn)->read(ctx.withTimeout(10s));
        got = message ? *message : message.error().text();
        (*conn)->closeNow();
      },
      net::detached);
  loop.io().run_for(30s);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace ferrox
