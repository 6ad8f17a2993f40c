#include <csignal>
#include <cstdio>

#include "account/config.hpp"
#include "base/build_info.hpp"
#include "base/quote.hpp"
#include "cli/commands.hpp"
#include "cli/connect_options.hpp"
#include "cli/options.hpp"
#include "inspect/inspector.hpp"
#include "net/event_loop.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox {

int cmdConnect(const std::vector<std::string>& args) {
  OptionSet set("connect");
  auto& port = set.addInt("port", 0, "local port to forward to (required)");
  auto& name = set.addString("name", "", "request a specific subdomain");
  auto& server = set.addString("server", "", "server URL");
  // Beyond the documented set, so its listing and the usage text stay as they are.
  const ConnectOptions more = addConnectOptions(set);
  if (auto status = set.parse(args)) return *status;
  TunnelSettings settings;
  if (auto status = readConnectOptions(set, more, settings)) return *status;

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
  if (settings.localHttps && !settings.local.tls.verify)
    std::fputs("Warning: the local server's certificate is not checked (--local-insecure).\n",
               stderr);
  // Listening before the tunnel is dialled: a port in use ends the command at once.
  std::unique_ptr<Inspector> inspector;
  if (more.inspect || !more.inspectAddr.empty()) {
    auto address = parseListenAddress(more.inspectAddr.empty() ? kDefaultInspectAddress
                                                               : std::string_view(more.inspectAddr));
    // Replays go where the tunnel's requests go, with the same client settings.
    LocalTarget local{port, "", settings.localHost, settings.localHttps, settings.publicHost};
    auto started = address ? Inspector::start(loop, *address, std::move(local),
                                              InspectorSettings{{}, settings.local})
                           : address.error();
    if (!started) {
      std::fprintf(stderr, "Error: %s\n", terminalSafe(started.error().text()).c_str());
      return 1;
    }
    inspector = std::move(*started);
    settings.observer = inspector.get();
    if (!address->loopback()) {
      std::fprintf(stderr,
                   "Warning: the inspector listens on %s: anyone who can reach it sees every "
                   "request and can replay them.\n",
                   inspector->hostPort().c_str());
    }
  }
  auto result = Connect(ctx, serverURL, config->APIKey, port, name, settings);
  if (!result && !ctx.done()) {
    std::fprintf(stderr, "Error: %s\n", terminalSafe(result.error().text()).c_str());
    return 1;
  }
  ctx.cancel();
  return 0;
}

}  // namespace ferrox
