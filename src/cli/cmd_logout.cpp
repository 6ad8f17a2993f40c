#include <iostream>

#include "base/quote.hpp"
#include "cli/commands.hpp"
#include "account/config.hpp"

namespace ferrox {

// Forgets the key locally; the service is not told, and the server and port stay.
int cmdLogout() {
  auto config = LoadConfig();
  if (!config || config->APIKey.empty()) {
    std::cout << "Not logged in.\n";
    return 0;
  }
  config->APIKey.clear();
  if (auto saved = SaveConfig(*config); !saved) {
    std::cerr << "Failed to clear credentials: " << terminalSafe(saved.error().text()) << "\n";
    return 1;
  }
  std::cout << "Logged out.\n";
  return 0;
}

}  // namespace ferrox
