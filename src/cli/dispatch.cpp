/*
 * Maps the command word to its handler and passes the handler's exit status back. Handlers receive
 * the arguments behind the command word, except logout, which takes none, so further words after
 * it have no effect. Version and help are answered here: the version line goes to standard output,
 * the usage text to standard error even when it was asked for.
 */
#include "cli/dispatch.hpp"

#include <cstdio>
#include <string_view>

#include "base/build_info.hpp"
#include "cli/commands.hpp"

namespace ferrox {
namespace {

// Writes by length, so the text needs no terminating zero and a `%` in it has no special meaning.
void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

std::string versionLine() {
  std::string line = "ferrox ";
  line += buildVersion;
  line += " (";
  line += buildCommit;
  line += ") built ";
  line += buildDate;
  line += '\n';
  return line;
}

}  // namespace

std::string usageText() {
  const std::string server(defaultServerURL);
  std::string text = "ferrox ";
  text += buildVersion;
  text +=
      " \u2014 Ferrox client\n"
      "\n"
      "Usage: ferrox <command> [options]\n"
      "\n"
      "Commands:\n"
      "  login       Authenticate with Ferrox\n"
      "  logout      Clear stored credentials\n"
      "  version     Show version information\n"
      "  status      Show login status and active tunnels\n"
      "  connect     Start a tunnel to expose a local port\n"
      "\n"
      "Connect options:\n"
      "  --port PORT     Local port to forward to (required)\n"
      "  --name SLUG     Request a specific subdomain\n"
      "  --server URL    Server URL (default: " +
      server +
      ")\n"
      "\n"
      "Options:\n"
      "  --interactive   Use email/password instead of browser (login)\n"
      "  --server URL    Server URL (default: " +
      server + ")\n";
  return text;
}

int dispatch(const std::vector<std::string>& args) {
  // Besides reporting a missing command, this check keeps `args.begin() + 2` below within the
  // vector. The same text asked for through `help` ends with 0 instead of 1.
  if (args.size() < 2) {
    writeTo(stderr, usageText());
    return 1;
  }
  const std::string& command = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());

  if (command == "login") return cmdLogin(rest);
  if (command == "logout") return cmdLogout();
  if (command == "status") return cmdStatus(rest);
  if (command == "connect") return cmdConnect(rest);
  if (command == "version" || command == "-v" || command == "--version") {
    writeTo(stdout, versionLine());
    return 0;
  }
  if (command == "help" || command == "-h" || command == "--help") {
    writeTo(stderr, usageText());
    return 0;
  }
  writeTo(stderr, "unknown command: " + command + "\n" + usageText());
  return 1;
}

}  // namespace ferrox
