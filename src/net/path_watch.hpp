#pragma once
// Watches the path under one tunnel connection from the machine's side: its local address
// going away ends it at once, and a wake from sleep has it checked at once rather than
// after keep-alive's quiet time. Nothing of this is sent on the connection itself.

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace boost::asio {
class io_context;
}

namespace ferrox {

class AddressWatch;

// How long the machine has been suspended since it started: the boot clock counts the
// time asleep, the monotonic clock does not.
std::chrono::nanoseconds timeAsleep();

struct PathWatchSettings {
  // The sleep check: one timer per tick, two clock readings.
  std::chrono::milliseconds tick{2'000};
  // A gap between the clocks that grew by at least this much in one tick was a sleep.
  std::chrono::milliseconds minSleep{2'000};
  std::function<std::chrono::nanoseconds()> asleep = timeAsleep;  // a seam for tests
};

class PathWatch {
 public:
  // Watches the connected TCP socket `fd` until dropped. `gone` is called at most once,
  // on the loop, with the reason the connection cannot carry anything again; the caller
  // ends the connection. Without netlink, only the sleep check runs.
  PathWatch(boost::asio::io_context& io, int fd, std::function<void(Error)> gone,
            PathWatchSettings settings = {});
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<AddressWatch> addresses_;
};

}  // namespace ferrox
