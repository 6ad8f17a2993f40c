#include <iostream>

#include "base/build_info.hpp"
#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "client/config.hpp"
#include "client/tunnels.hpp"

namespace ferrox {

namespace {

// Enough of the key to tell keys apart: 12 bytes, and never a short key whole.
std::string_view keyPrefix(std::string_view key) {
  return key.substr(0, key.size() > 12 ? 12 : key.size() / 2);
}

}  // namespace

int cmdStatus(const std::vector<std::string>& args) {
  OptionSet set("status");
  std::string& server = set.addString("server", std::string(defaultServerURL), "server URL");
  if (auto status = set.parse(args)) return *status;

  auto config = LoadConfig();
  if (!config) {
    std::cerr << "Error reading config: " << config.error().text() << "\n";
    return 1;
  }
  if (config->APIKey.empty()) {
    std::cout << "Not logged in. Run 'ferrox login' to authenticate.\n";
    return 0;
  }
  std::cout << "Logged in (key: " << keyPrefix(config->APIKey) << "...)\n";
  if (!config->ServerURL.empty()) std::cout << "Server: " << config->ServerURL << "\n";
  if (config->Port != 0) std::cout << "Default port: " << config->Port << "\n";

  // A stored server wins over the option left at (or set to) the built-in default.
  std::string serverURL = server;
  if (serverURL == defaultServerURL && !config->ServerURL.empty()) serverURL = config->ServerURL;
  std::cout << std::flush;
  auto tunnels = GetTunnels(serverURL, config->APIKey);
  if (!tunnels) {
    std::cerr << "Failed to fetch tunnels: " << tunnels.error().text() << "\n";
    return 1;
  }
  if (tunnels->empty()) {
    std::cout << "No active tunnels.\n";
    return 0;
  }
  std::cout << "\nActive tunnels (" << tunnels->size() << "):\n";
  for (const auto& t : *tunnels)
    std::cout << "  " << t.URL << "  \u2192  " << t.Slug << "  (since " << t.ConnectedAt << ")\n";
  return 0;
}

}  // namespace ferrox
