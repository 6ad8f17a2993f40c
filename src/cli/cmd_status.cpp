#include <iostream>

#include "base/build_info.hpp"
#include "base/quote.hpp"
#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "account/config.hpp"
#include "account/tunnels.hpp"
#include "net/url.hpp"

namespace ferrox {

namespace {

// Enough of the key to tell keys apart: 12 bytes, and never a short key whole.
std::string_view keyPrefix(std::string_view key) {
  return key.substr(0, key.size() > 12 ? 12 : key.size() / 2);
}

}  // namespace

int cmdStatus(const std::vector<std::string>& args, std::ostream& out) {
  OptionSet set("status");
  std::string& server = set.addString("server", std::string(defaultServerURL), "server URL");
  if (auto status = set.parse(args)) return *status;

  auto config = LoadConfig();
  if (!config) {
    std::cerr << "Error reading config: " << terminalSafe(config.error().text()) << "\n";
    return 1;
  }
  if (config->APIKey.empty()) {
    out << "Not logged in. Run 'ferrox login' to authenticate.\n";
    return 0;
  }
  out << "Logged in (key: " << terminalSafe(keyPrefix(config->APIKey)) << "...)\n";
  if (!config->ServerURL.empty())
    out << "Server: " << terminalSafe(redactedUrl(config->ServerURL)) << "\n";
  if (config->Port != 0) out << "Default port: " << config->Port << "\n";

  // A stored server wins over the option left at (or set to) the built-in default.
  std::string serverURL = server;
  if (serverURL == defaultServerURL && !config->ServerURL.empty()) serverURL = config->ServerURL;
  out << std::flush;
  auto tunnels = GetTunnels(serverURL, config->APIKey);
  if (!tunnels) {
    std::cerr << "Failed to fetch tunnels: " << terminalSafe(tunnels.error().text()) << "\n";
    return 1;
  }
  if (tunnels->empty()) {
    out << "No active tunnels.\n";
    return 0;
  }
  out << "\nActive tunnels (" << tunnels->size() << "):\n";
  // Every field is the service's text.
  for (const auto& t : *tunnels) {
    out << "  " << terminalSafe(t.URL) << "  \u2192  " << terminalSafe(t.Slug) << "  (since "
        << terminalSafe(t.ConnectedAt) << ")\n";
  }
  return 0;
}

}  // namespace ferrox
