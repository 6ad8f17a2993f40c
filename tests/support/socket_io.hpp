#pragma once
// Blocking socket writes for the test servers and proxies.

#include <string>
#include <string_view>

namespace ferrox::testing {

// Writes all of `data` to the connected socket `fd`; false once the peer is gone.
// Never raises SIGPIPE.
bool sendAll(int fd, std::string_view data);

// A listening TCP socket on 127.0.0.1 at a free port, which goes to `port`; throws with
// `what` in the message when it cannot listen.
int listenOnLoopback(int& port, const std::string& what);

// A socket connected to the IPv4 `address` at `port`, or -1.
int connectTo(const std::string& address, int port);

}  // namespace ferrox::testing
