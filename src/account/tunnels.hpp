#pragma once
// The user's active tunnels, as the service lists them.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ferrox {

struct Tunnel {
  std::string Slug;         // the subdomain label
  std::string URL;          // the public URL
  std::string ConnectedAt;  // as the service writes it, never interpreted
};

// The active tunnels of the account the API key belongs to, in the service's order.
Result<std::vector<Tunnel>> GetTunnels(std::string_view serverURL, std::string_view apiKey);

}  // namespace ferrox
