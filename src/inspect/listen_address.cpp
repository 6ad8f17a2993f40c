/*
 * Turns the text ADDR:PORT into a ListenAddress and decides whether a Host field names the address
 * listened on. Both ways split the text at its port, read the port strictly and bring the IP into
 * canonical text, so that addresses can then be compared as plain strings. No name is ever looked
 * up: apart from localhost, only IP literals pass.
 */
#include "inspect/listen_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "base/quote.hpp"
#include "base/text.hpp"

namespace ferrox {

namespace {

// Both views point into the text that was split, which must outlive this. The brackets also choose
// the address family later on.
struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  bool bracketed = false;
  std::string_view port;
};

// "host:port" or "[v6]:port"; nullopt when there is no port.
std::optional<HostPort> splitHostPort(std::string_view text) {
  HostPort out;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // If "]" is the last character, substr gives an empty view and does not throw, so "[::1]" is
    // refused for want of a port.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    out.port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;  // v6 needs brackets
    out.port = text.substr(colon + 1);
  }
  return out;
}

// from_chars takes neither sign nor blanks for an unsigned value, and stopping early counts as
// failure, so "-1" and "80x" are refused. At most five characters pass: "00080" is 80, "000080" is
// none.
std::optional<std::uint16_t> readPort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.size() > 5 || ec != std::errc() || end != text.data() + text.size() ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The canonical text of an IP literal, or nullopt when `text` is none.
std::optional<std::string> canonicalIP(std::string_view text, bool v6) {
  // inet_pton needs a terminated string, which a view does not promise. Going through the raw
  // bytes makes "0:0::0" come out as "::".
  std::string copy(text);
  unsigned char raw[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  const int family = v6 ? AF_INET6 : AF_INET;
  if (::inet_pton(family, copy.c_str(), raw) != 1) return std::nullopt;
  if (!::inet_ntop(family, raw, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

}  // namespace

bool ListenAddress::loopback() const { return v6 ? ip == "::1" : ip.starts_with("127."); }

bool ListenAddress::wildcard() const { return v6 ? ip == "::" : ip == "0.0.0.0"; }

std::string ListenAddress::hostPort(std::uint16_t actualPort) const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(actualPort);
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
  const std::string prefix = "invalid inspector address " + quoted(text);
  auto parts = splitHostPort(text);
  if (!parts) return Error(prefix + ": want ADDR:PORT, such as 127.0.0.1:4040");
  auto port = readPort(parts->port);
  if (!port) return Error(prefix + ": the port must be a number from 0 to 65535");
  ListenAddress address;
  address.port = *port;
  // Bracketed "[localhost]" does not match here and fails below as an IPv6 literal.
  if (!parts->bracketed && equalsIgnoreCase(parts->host, "localhost")) {
    address.ip = "127.0.0.1";
    return address;
  }
  address.v6 = parts->bracketed;
  auto ip = canonicalIP(parts->host, address.v6);
  if (!ip) return Error(prefix + ": the address must be an IP address or localhost");
  address.ip = std::move(*ip);
  return address;
}

bool hostNamesInspector(std::string_view hostField, const ListenAddress& bound,
                        std::uint16_t port) {
  auto parts = splitHostPort(trimmed(hostField));
  // An unreadable port is nullopt, which never equals `port`, so it is refused too.
  if (!parts || readPort(parts->port) != port) return false;
  if (!parts->bracketed && equalsIgnoreCase(parts->host, "localhost"))
    return bound.loopback() || bound.wildcard();
  auto ip = canonicalIP(parts->host, parts->bracketed);
  if (!ip) return false;
  // Must stay after the literal was read: listening on every address accepts any IP, of either
  // family, but still no name.
  if (bound.wildcard()) return true;
  return parts->bracketed == bound.v6 && *ip == bound.ip;
}

}  // namespace ferrox
