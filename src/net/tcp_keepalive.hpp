#pragma once
// TCP keep-alive and the user timeout for the tunnel socket. The tunnel reads with no
// idle limit and sends nothing of its own, so without them a path that dies silently (a
// NAT forgets the connection, the Wi-Fi changes, a laptop sleeps) would leave the attempt
// waiting for minutes; with them the read fails within seconds and the client reconnects.

#include <chrono>

#include "base/error.hpp"

namespace ferrox {

// The probes cost one small packet each way per quiet `idle` and are answered by the
// peer's kernel, so a live but quiet tunnel is never cut.
struct KeepAlive {
  std::chrono::seconds idle{5};      // quiet time before the first probe
  std::chrono::seconds interval{2};  // between unanswered probes
  int probes = 3;                    // unanswered probes before the connection is dropped
  // Data left unacknowledged this long ends the connection: keep-alive does not probe
  // while an answer is being retransmitted, which by the kernel's defaults goes on for
  // about 15 minutes. It also bounds the probes: with both, a path that stopped
  // answering ends the connection after about this long (the first probe check past it).
  // A slow link acknowledges as it goes and is not affected.
  std::chrono::milliseconds userTimeout{10'000};
};

// Turns keep-alive and the user timeout on for the connected TCP socket `fd`.
Result<void> enableKeepAlive(int fd, const KeepAlive& settings = {});

// Sets the quiet time before the next probe. On an established socket this re-arms the
// keep-alive timer, so a short value has the path checked at once.
Result<void> setKeepAliveIdle(int fd, std::chrono::seconds idle);

}  // namespace ferrox
