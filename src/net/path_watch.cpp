#include "net/path_watch.hpp"

#include <time.h>

#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/address_watch.hpp"
#include "net/tcp_keepalive.hpp"

namespace ferrox {

namespace net = boost::asio;

std::chrono::nanoseconds timeAsleep() {
  timespec boot{}, mono{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  return std::chrono::seconds(boot.tv_sec - mono.tv_sec) +
         std::chrono::nanoseconds(boot.tv_nsec - mono.tv_nsec);
}

struct PathWatch::State : std::enable_shared_from_this<PathWatch::State> {
  State(net::io_context& io, int fd, std::function<void(Error)> gone, PathWatchSettings settings)
      : fd(fd), gone(std::move(gone)), settings(std::move(settings)), timer(io) {}

  void report(const IpAddress& address) {
    if (stopped || !local || !(address == *local)) return;
    // Another interface may hold the same address, and the connection go on through it.
    if (addressPresent(*local)) return;
    stopped = true;
    timer.cancel();
    gone(Error("the network address " + local->text() + " went away"));
  }

  void tick() {
    timer.expires_after(settings.tick);
    // A tick already due when the watch is dropped still runs: it finds the state gone.
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!ec && self && !self->stopped) self->check();
    });
  }

  void check() {
    const auto now = settings.asleep();
    if (probing) {
      // The probe went out with the short quiet time; the usual one comes back.
      (void)setKeepAliveIdle(fd, KeepAlive{}.idle);
      probing = false;
    }
    if (now - asleep >= settings.minSleep) {
      // Asleep since the last tick: the path may be gone (another network, a NAT that
      // forgot the connection, a service that dropped it), so have it checked now.
      probing = setKeepAliveIdle(fd, std::chrono::seconds(1)).ok();
    }
    asleep = now;
    tick();
  }

  int fd;
  std::function<void(Error)> gone;
  PathWatchSettings settings;
  net::steady_timer timer;
  std::optional<IpAddress> local;
  std::chrono::nanoseconds asleep{};
  bool probing = false;
  bool stopped = false;
};

PathWatch::PathWatch(net::io_context& io, int fd, std::function<void(Error)> gone,
                     PathWatchSettings settings)
    : state_(std::make_shared<State>(io, fd, std::move(gone), std::move(settings))) {
  auto& s = *state_;
  s.local = localAddressOf(fd);
  s.asleep = s.settings.asleep();
  s.tick();
  if (!s.local) return;
  // Without netlink (a restricted sandbox) the watch goes on with the sleep check alone.
  auto watch =
      AddressWatch::open(io, {.removed = [&s](const IpAddress& address) { s.report(address); },
                              .missed = [&s] { s.report(*s.local); }});
  if (watch) addresses_ = std::move(*watch);
}

PathWatch::~PathWatch() {
  addresses_.reset();
  state_->stopped = true;
  state_->timer.cancel();
}

}  // namespace ferrox
