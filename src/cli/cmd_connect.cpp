#include <csignal>
#include <cstdio>

#include "base/build_info.hpp"
#include "base/quote.hpp"
#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "account/config.hpp"
#include "net/event_loop.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox {

int cmdConnect(const std::vector<std::string>& args) {
  OptionSet set("connect");
  auto& port = set.addInt("port", 0, "local port to forward to (required)");
  auto& name = set.addString("name", "", "request a specific subdomain");
  auto& server = set.addString("server", "", "server URL");
  if (auto status = set.parse(args)) return *status;

  if (port == 0) {
    std::fputs("Error: --port is required\n", stderr);
    std::fputs("Usage: ferrox connect --port PORT [--name SLUG]\n", stderr);
    return 1;
  }
  auto config = LoadConfig();
  if (!config || config->APIKey.empty()) {
    std::fputs("Not logged in. Run 'ferrox login' first.\n", stderr);
    return 1;
  }
  std::string serverURL = !server.empty()              ? server
                          : !config->ServerURL.empty() ? config->ServerURL
                                                       : std::string(defaultServerURL);

  EventLoop loop;
  Context ctx(loop);
  // Handled on the loop, so the tunnel sees the cancellation between two steps of its own.
  loop.onFirstSignal({SIGINT, SIGTERM}, [&ctx] {
    std::fputs("\nShutting down...\n", stdout);
    std::fflush(stdout);
    ctx.cancel();
  });
  auto result = Connect(ctx, serverURL, config->APIKey, port, name);
  if (!result && !ctx.done()) {
    std::fprintf(stderr, "Error: %s\n", terminalSafe(result.error().text()).c_str());
    return 1;
  }
  ctx.cancel();
  return 0;
}

}  // namespace ferrox
