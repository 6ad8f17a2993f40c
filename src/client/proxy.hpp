#pragma once
// The one place that decides whether a request to a URL goes through a proxy.
// Used by the service HTTP client and by the tunnel's WebSocket handshake.

#include <string>
#include <string_view>

namespace ferrox {

// The proxy URL for `url`, or "" for a direct connection.
// https and wss URLs: HTTPS_PROXY, else https_proxy. http and ws URLs: HTTP_PROXY, else
// http_proxy. NO_PROXY / no_proxy exclude hosts ("*" excludes all; "example.com" and
// ".example.com" cover the domain and its subdomains; an entry may carry ":port").
// Loopback hosts (localhost, *.localhost, 127.0.0.0/8, ::1) are never proxied.
std::string proxyForURL(std::string_view url);

}  // namespace ferrox
