#pragma once
// Where the inspector listens, as the user names it (ADDR:PORT), and which Host header
// fields name it: an address, never a DNS name that a hostile page could point at it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

struct ListenAddress {
  std::string ip;  // canonical text, IPv6 without brackets
  bool v6 = false;
  std::uint16_t port = 0;  // 0 picks a free one

  bool loopback() const;
  bool wildcard() const;  // 0.0.0.0 or ::
  // "127.0.0.1:4040" or "[::1]:4040", with `port` in place of the one named.
  std::string hostPort(std::uint16_t actualPort) const;
};

inline constexpr std::string_view kDefaultInspectAddress = "127.0.0.1:4040";

// "127.0.0.1:4040", "[::1]:0", "0.0.0.0:8000", "localhost:4040" (taken as 127.0.0.1).
Result<ListenAddress> parseListenAddress(std::string_view text);

// Whether a Host header field names the inspector at `bound`, now listening on `port`:
// its own address, "localhost" when it listens on loopback or on every address, any
// address when it listens on every address; always with the port.
bool hostNamesInspector(std::string_view hostField, const ListenAddress& bound, std::uint16_t port);

}  // namespace ferrox
