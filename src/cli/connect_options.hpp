#pragma once
// The options of `connect` beyond the port, the name and the server: basic
// authentication on the public URL, the local server's host and TLS, the Host it sees,
// and the form of the log. Each is checked here, as a bad option would be.

#include <optional>
#include <string_view>

#include "cli/options.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox {

struct ConnectOptionValues {
  std::string_view basicAuth;
  std::string_view basicAuthFile;
  bool localHttps = false;
  std::string_view localCA;
  bool localInsecure = false;
  std::string_view localHost;
  std::string_view hostHeader;
  std::string_view logFormat;
};

// Puts the values into `settings`. A value that cannot be used is refused through `set`,
// and the status to end with (2) is returned.
std::optional<int> readConnectOptions(const OptionSet& set, TunnelSettings& settings,
                                      const ConnectOptionValues& values);

}  // namespace ferrox
