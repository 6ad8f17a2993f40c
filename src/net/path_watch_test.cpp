#include "net/path_watch.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "net/tcp_keepalive.hpp"
#include "support/socket_io.hpp"

namespace ferrox {
namespace {

using namespace std::chrono_literals;

// A connected loopback pair with the tunnel's keep-alive on the client, closed at the end.
struct WatchedPair {
  int port = 0;
  int listener = testing::listenOnLoopback(port, "path watch test");
  int client = testing::connectTo("127.0.0.1", port);
  int server = ::accept(listener, nullptr, nullptr);
  WatchedPair() { EXPECT_TRUE(enableKeepAlive(client)); }
  ~WatchedPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
  int idle() const {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(client, IPPROTO_TCP, TCP_KEEPIDLE, &value, &len);
    return value;
  }
};

TEST(PathWatchTest, AWakeFromSleepHasThePathCheckedForOneTick) {
  WatchedPair pair;
  boost::asio::io_context io;
  auto asleep = 0s;
  int readings = 0;  // one per tick, after the first when the watch starts
  bool gone = false;
  PathWatch watch(io, pair.client, [&](Error) { gone = true; },
                  {.tick = 5ms, .asleep = [&] {
                     ++readings;
                     return std::chrono::nanoseconds(asleep);
                   }});
  auto ticks = [&](int n) {
    for (int until = readings + n; readings < until;) ASSERT_GT(io.run_one_for(5s), 0u);
  };
  ticks(3);
  EXPECT_EQ(pair.idle(), 5);  // awake all along: nothing changes

  asleep = 1s;  // a short nap is not worth a probe
  ticks(1);
  EXPECT_EQ(pair.idle(), 5);

  asleep = 601s;  // ten minutes asleep: probed at once, for one tick
  ticks(1);
  EXPECT_EQ(pair.idle(), 1);
  ticks(1);
  EXPECT_EQ(pair.idle(), 5);
  ticks(2);
  EXPECT_EQ(pair.idle(), 5);
  EXPECT_FALSE(gone);  // loopback stays
}

}  // namespace
}  // namespace ferrox
