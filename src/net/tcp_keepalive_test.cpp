/*
 * Checks that the keep-alive settings reach the kernel, by reading each socket option back rather
 * than by waiting for a connection to drop. One test connects a loopback pair, turns keep-alive on
 * with the default settings and then changes the idle time twice. The other passes an invalid
 * descriptor and compares the error text.
 */
#include "net/tcp_keepalive.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ferrox {
namespace {

// A failed getsockopt leaves -1, which matches no value expected here, so the caller's comparison
// fails as well.
int optionOf(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// A connected loopback pair, closed at the end.
struct LoopbackPair {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  int server = -1;
  LoopbackPair() {
    // The zeroed port lets the kernel pick a free one; getsockname then writes it back into `sa`
    // for connect.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // One thread can connect first and accept afterwards, because the kernel completes the
    // connection in the listener's backlog.
    server = ::accept(listener, nullptr, nullptr);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

TEST(KeepAliveTest, ProbesAfterFiveSecondsOfQuietAndBoundsUnacknowledgedData) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  // Off beforehand, so the 1 read later comes from enableKeepAlive.
  EXPECT_EQ(optionOf(pair.client, SOL_SOCKET, SO_KEEPALIVE), 0);

  auto enabled = enableKeepAlive(pair.client);
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_EQ(optionOf(pair.client, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(optionOf(pair.client, IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(optionOf(pair.client, IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(optionOf(pair.client, IPPROTO_TCP, TCP_KEEPCNT), 3);
  // In milliseconds, unlike the three options above, which are seconds and a count.
  EXPECT_EQ(optionOf(pair.client, IPPROTO_TCP, TCP_USER_TIMEOUT), 10'000);

  // A wake from sleep shortens the quiet time for one check, then puts it back.
  ASSERT_TRUE(setKeepAliveIdle(pair.client, std::chrono::seconds(1)));
  EXPECT_EQ(optionOf(pair.client, IPPROTO_TCP, TCP_KEEPIDLE), 1);
  ASSERT_TRUE(setKeepAliveIdle(pair.client, std::chrono::seconds(5)));
  EXPECT_EQ(optionOf(pair.client, IPPROTO_TCP, TCP_KEEPIDLE), 5);
}

TEST(KeepAliveTest, FailureIsAnErrorNotACrash) {
  auto result = enableKeepAlive(-1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "setsockopt SO_KEEPALIVE: Bad file descriptor");
}

}  // namespace
}  // namespace ferrox
