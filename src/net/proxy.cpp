/*
 * Picks the proxy for a URL from the environment and splits it into the parts a connection needs.
 * proxyForURL() reduces the URL to a lower-case scheme, host and port, reads the variable for that
 * scheme, and drops the proxy for loopback hosts and NO_PROXY matches. proxyServerFor() builds on
 * its result and adds the checks that can fail. The variables are read anew on each call, with
 * nothing cached.
 */
#include "net/proxy.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstdlib>
#include <optional>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace ferrox {

namespace {

namespace ip = boost::asio::ip;

// Blanks around variable values and NO_PROXY entries.
constexpr std::string_view kBlanks = " \t\r\n";

struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case, no brackets
  std::string port;    // explicit or the scheme's default
};

// The first of the two variables that is set and not empty.
std::string envAny(const char* upper, const char* lowerName) {
  // An empty variable counts as unset, so an empty upper-case one falls through to the lower-case
  // one. The values are never merged.
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::optional<Target> parseTarget(std::string_view url) {
  auto parsed = parseUrl(url);
  // A relative URL such as "/api/tunnels" has no scheme and gives no target, which proxyForURL()
  // turns into a direct connection.
  if (!parsed || parsed->scheme.empty()) return std::nullopt;
  Target t{asciiLower(parsed->scheme), asciiLower(parsed->bareHost()), parsed->port};
  if (t.port.empty()) t.port = (t.scheme == "https" || t.scheme == "wss") ? "443" : "80";
  return t;
}

std::optional<ip::address> parseIP(std::string_view host) {
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  return addr;
}

bool isLoopback(std::string_view host) {
  // ".localhost" is 10 characters long, so the size test asks for a name in front of it.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  auto addr = parseIP(host);
  return addr && addr->is_loopback();
}

bool inNetwork(const ip::address& addr, const std::string& cidr) {
  boost::system::error_code ec;
  if (addr.is_v4()) {
    auto net = ip::make_network_v4(cidr, ec);
    if (ec) return false;
    auto mask = net.netmask().to_uint();
    return (addr.to_v4().to_uint() & mask) == (net.address().to_uint() & mask);
  }
  auto net = ip::make_network_v6(cidr, ec);
  if (ec) return false;
  auto want = net.address().to_bytes();
  auto have = addr.to_v6().to_bytes();
  int bits = net.prefix_length();
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes first, then the bits left over. For fe80::/10 the second byte has 2 bits left
    // and the mask 0xC0, so febf:: matches (0xBF & 0xC0 is 0x80) and fec0:: does not. A /0
    // compares nothing and matches every IPv6 address.
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((want[i] & mask) != (have[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry (already trimmed and lower case) covers the target.
bool excludedBy(std::string entry, const Target& t) {
  // The entry must not be empty, since front() is called on it below; excluded() skips empty ones.
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) {
    auto addr = parseIP(t.host);
    return addr && inNetwork(*addr, entry);
  }
  // Split off an optional port: "host:port" or "[v6]:port"; a bare v6 address has no port.
  std::string port;
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!port.empty() && port != t.port) return false;

  // Compared as addresses, not text, so different spellings of one IPv6 address are equal.
  if (auto entryIP = parseIP(entry)) {
    auto hostIP = parseIP(t.host);
    return hostIP && *hostIP == *entryIP;
  }
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with(".")) entry.erase(0, 1);
  if (entry.empty()) return false;
  // The added dot keeps "example.com" from covering badexample.com.
  return t.host == entry || (t.host.size() > entry.size() && t.host.ends_with("." + entry));
}

bool excluded(const Target& t) {
  std::string list = envAny("NO_PROXY", "no_proxy");
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = asciiLower(trimmed(rest.substr(0, comma), kBlanks));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && excludedBy(entry, t)) return true;
  }
  return false;
}

}  // namespace

std::string proxyForURL(std::string_view url) {
  auto target = parseTarget(url);
  if (!target || target->host.empty()) return "";
  std::string proxy;
  if (target->scheme == "https" || target->scheme == "wss")
    proxy = envAny("HTTPS_PROXY", "https_proxy");
  else if (target->scheme == "http" || target->scheme == "ws")
    proxy = envAny("HTTP_PROXY", "http_proxy");
  proxy = std::string(trimmed(proxy, kBlanks));
  if (proxy.empty() || isLoopback(target->host) || excluded(*target)) return "";
  // A bare "host:port" means a plain HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Result<std::optional<ProxyServer>> proxyServerFor(std::string_view url) {
  std::string text = proxyForURL(url);
  if (text.empty()) return std::optional<ProxyServer>();
  auto parsed = parseUrl(text);
  if (!parsed || parsed->bareHost().empty()) return Error("proxy: cannot read the proxy URL");
  ProxyServer proxy;
  const std::string scheme = asciiLower(parsed->scheme);
  if (scheme != "http" && scheme != "https")
    return Error("proxy: unsupported proxy scheme " + quoted(scheme) + " (http or https)");
  proxy.secure = scheme == "https";
  proxy.host = parsed->bareHost();
  proxy.port = parsed->port.empty() ? (proxy.secure ? "443" : "80") : parsed->port;
  if (parsed->userinfo && !parsed->userinfo->empty())
    proxy.authorization = basicAuthorization(*parsed->userinfo);
  return std::optional<ProxyServer>(std::move(proxy));
}

}  // namespace ferrox
