#include <csignal>
#include <cstdio>

#include "account/config.hpp"
#include "base/build_info.hpp"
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
  // From here on, with --log-format json, connect's own lines on standard error are objects.
  const TunnelLog log(settings.logFormat);
  if (settings.localHttps && !settings.local.tls.verify)
    log.warning("the local server's certificate is not checked (--local-insecure).");
  // Listening before the tunnel is dialled: a port in use ends the command at once.
  std::unique_ptr<Inspector> inspector;
  if (more.inspect || !more.inspectAddr.empty()) {
    auto address = parseListenAddress(
        more.inspectAddr.empty() ? kDefaultInspectAddress : std::string_view(more.inspectAddr));
    // Replays go where the tunnel's requests go, with the same client settings.
    LocalTarget local{port, "", settings.localHost, settings.localHttps, settings.publicHost};
    auto started = address ? Inspector::start(loop, *address, std::move(local),
                                              InspectorSettings{{}, settings.local})
                           : address.error();
    if (!started) {
      log.error(started.error().text());
      return 1;
    }
    inspector = std::move(*started);
    settings.observer = inspector.get();
    if (!address->loopback()) {
      log.warning("the inspector listens on " + inspector->hostPort() +
                  ": anyone who can reach it sees every request and can replay them.");
    }
  }
  auto result = Connect(ctx, serverURL, config->APIKey, port, name, settings);
  if (!result && !ctx.done()) {
    log.error(result.error().text());
    return 1;
  }
  ctx.cancel();
  return 0;
}

}  // namespace ferrox
