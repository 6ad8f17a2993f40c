#pragma once
// The one place that decides whether a request to a URL goes through a proxy.
// Used by the service HTTP client and by the tunnel's WebSocket handshake.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

// The proxy URL for `url`, or "" for a direct connection.
// https and wss URLs: HTTPS_PROXY, else https_proxy. http and ws URLs: HTTP_PROXY, else
// http_proxy. NO_PROXY / no_proxy exclude hosts ("*" excludes all; "example.com" and
// ".example.com" cover the domain and its subdomains; an entry may carry ":port").
// Loopback hosts (localhost, *.localhost, 127.0.0.0/8, ::1) are never proxied.
std::string proxyForURL(std::string_view url);

// A proxy server as a connection reaches it.
struct ProxyServer {
  bool secure = false;        // https: TLS to the proxy itself
  std::string host;           // without brackets
  std::string port;           // explicit or the scheme's default
  std::string authorization;  // "Basic ..." from the URL's user name and password, or ""
};

// The proxy for `url`, or nullopt for a direct connection. Fails on a proxy URL that is
// not http or https, or cannot be read; the error never repeats the URL, which may hold
// a password.
Result<std::optional<ProxyServer>> proxyServerFor(std::string_view url);

}  // namespace ferrox
