#pragma once
// The options of `connect` beyond the port, the name and the server: the inspector,
// basic authentication on the public URL, the local server's host and TLS, the Host it
// sees, and the form of the log. None changes anything unless given, and none is part of
// the option listing or the usage text, which stay as they are.

#include <optional>
#include <string>

#include "cli/options.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox {

// The values, filled in when the set is parsed.
struct ConnectOptions {
  bool& inspect;
  std::string& inspectAddr;
  std::string& basicAuth;
  std::string& basicAuthFile;
  bool& localHttps;
  std::string& localCA;
  bool& localInsecure;
  std::string& localHost;
  std::string& hostHeader;
  std::string& logFormat;
};

// Declares them in `set`.
ConnectOptions addConnectOptions(OptionSet& set);

// Checks the parsed values and puts them into `settings`. A value that cannot be used is
// refused through `set` as a bad option, and the status to end with (2) is returned. A
// password given on the command line is overwritten where ps shows it.
std::optional<int> readConnectOptions(const OptionSet& set, const ConnectOptions& options,
                                      TunnelSettings& settings);

}  // namespace ferrox
