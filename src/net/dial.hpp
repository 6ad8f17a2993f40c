#pragma once
// Connection set-up for every request that leaves for another machine: the proxy the
// environment names (http or https, a CONNECT tunnel or request forwarding), the name
// lookup, TCP, and TLS with the shared TLS set-up. Service calls and the tunnel's
// WebSocket dial both go through here.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/event_loop.hpp"
#include "net/stream.hpp"
#include "net/url.hpp"

namespace ferrox {

struct DialSettings {
  // Through a proxy, always ask for a tunnel (CONNECT), also for plain http: a WebSocket
  // cannot go through a proxy that forwards single requests.
  bool alwaysTunnel = false;
  // TCP keep-alive probes, for a connection that may stay quiet for a long time.
  bool keepAlive = false;
};

struct Connection {
  AnyStream stream;
  // An http URL reached through a proxy that forwards requests: each request goes to
  // the proxy with its absolute URL, and with this Proxy-Authorization when not empty.
  bool forwarded = false;
  std::string proxyAuthorization;
};

// Whether an idle connection's socket `fd` is still open and quiet: false once the
// server has closed it (or sent something unasked), so it must not be reused.
bool idleConnectionUsable(int fd);

// Connects to the server that the absolute http or https URL `url` names, through the
// proxy the environment chooses for it. Fails with ctx.err() once `ctx` ends; errors
// never repeat a proxy's user name or password.
boost::asio::awaitable<Result<Connection>> dial(const Context& ctx, const Url& url,
                                                DialSettings settings = {});

}  // namespace ferrox
