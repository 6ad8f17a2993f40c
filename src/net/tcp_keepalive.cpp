/*
 * Sets TCP keepalive options on an open descriptor through one helper, which turns a failed
 * setsockopt into an Error naming the option and the system's reason.
 */
#include "net/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ferrox {

namespace {

struct Option {
  int level, name, value;
  const char* label;
};

Result<void> apply(int fd, const Option& o) {
  if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0)
    return Error(std::string("setsockopt ") + o.label + ": " + std::strerror(errno));
  return {};
}

}  // namespace

Result<void> enableKeepAlive(int fd, const KeepAlive& settings) {
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(settings.idle.count()), "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(settings.interval.count()), "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, settings.probes, "TCP_KEEPCNT"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(settings.userTimeout.count()),
       "TCP_USER_TIMEOUT"},
  };
  // Stops at the first option the kernel refuses and returns its error; options set before it stay
  // in force.
  for (const auto& o : options)
    if (auto applied = apply(fd, o); !applied) return applied;
  return {};
}

// Changes only the idle time before the first probe; it does not switch keepalive on, which takes
// enableKeepAlive.
Result<void> setKeepAliveIdle(int fd, std::chrono::seconds idle) {
  return apply(fd, {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()), "TCP_KEEPIDLE"});
}

}  // namespace ferrox
