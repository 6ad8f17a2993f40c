#pragma once
// TCP keep-alive for the tunnel socket. The tunnel reads with no idle limit, so without
// probes a path that dies silently (a NAT drops its entry, a laptop sleeps) would leave
// the attempt waiting for ever; with them the read fails and the client reconnects.

#include <chrono>

#include "base/error.hpp"

namespace ferrox {

struct KeepAlive {
  std::chrono::seconds idle{15};      // quiet time before the first probe
  std::chrono::seconds interval{15};  // between unanswered probes
  int probes = 9;                     // unanswered probes before the connection is dropped
};

// Turns keep-alive on for the connected TCP socket `fd`.
Result<void> enableKeepAlive(int fd, const KeepAlive& settings = {});

}  // namespace ferrox
