#pragma once
// Connection set-up for every request that leaves for another machine: the proxy the
// environment names (http or https, a CONNECT tunnel or request forwarding), the name
// lookup, TCP, and TLS with the shared TLS set-up. Service calls and the tunnel's
// WebSocket dial both go through here.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/event_loop.hpp"
#include "net/lookup.hpp"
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

// Connects `socket` to each of `endpoints` in turn until one accepts: a server may listen
// on only one of its addresses (::1 or 127.0.0.1). `stopped` is asked after each attempt,
// and once it says so no other address is tried. Returns the last attempt's error
// (host_not_found when there was none), and in `failedAt`, when given, the address of the
// last attempt that failed.
boost::asio::awaitable<boost::system::error_code> connectInTurn(
    boost::asio::ip::tcp::socket& socket, const Endpoints& endpoints,
    const std::function<bool()>& stopped, boost::asio::ip::tcp::endpoint* failedAt = nullptr);

// Connects to the server that the absolute http or https URL `url` names, through the
// proxy the environment chooses for it. Fails with ctx.err() once `ctx` ends; errors
// never repeat a proxy's user name or password.
boost::asio::awaitable<Result<Connection>> dial(const Context& ctx, const Url& url,
                                                DialSettings settings = {});

}  // namespace ferrox
