/*
 * Turns the command line into an Options value, or into the first Error met. parseOptions walks
 * the arguments once, splits "--name=value", and hands the values to small parsers that either
 * return a finished value or add accounts to the Options being built. Rules that tie several
 * options together are checked after the walk, so the options can come in any order. Nothing is
 * printed here: the message travels in the Error, and a half-filled Options is dropped with it.
 */
#include "options.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace standin {

namespace net = boost::asio;
using ferrox::Error;
using ferrox::Result;

// parseOptions doesn't read this text, so an option added or changed there has to be changed here
// by hand.
const char* const kUsage =
    "Usage: ferrox-standin [options]\n"
    "\n"
    "A local stand-in for the ferrox service: sign-in API, tunnel endpoint and public\n"
    "listener, all in one process. Listens on loopback unless told otherwise.\n"
    "\n"
    "Options:\n"
    "  --api-listen ADDR:PORT      service API and tunnel endpoint (default 127.0.0.1:8080;\n"
    "                              port 0 picks a free port)\n"
    "  --public-listen ADDR:PORT   public listener, tunnels by Host SLUG.localhost\n"
    "                              (default 127.0.0.1:8081)\n"
    "  --account EMAIL:PASSWORD    an account for password sign-in (repeatable)\n"
    "  --account-file PATH         accounts, one EMAIL:PASSWORD a line ('#' comments)\n"
    "  --auto-approve              approve browser sign-in codes at once\n"
    "  --response-timeout DUR      how long a public request waits for its tunnel\n"
    "                              (default 35s; DUR is N, Ns, Nms or Nm)\n"
    "  --ping-interval DUR         WebSocket ping on an idle tunnel (default 20s)\n"
    "  --tls-cert FILE             serve the API, the tunnel endpoint and the public\n"
    "  --tls-key FILE              listener over TLS with this certificate (PEM, chain\n"
    "                              after it) and key; the public URLs become https\n"
    "  --tls-generate              the same with a throwaway certificate authority made at\n"
    "                              start, which issues certificates for localhost,\n"
    "                              127.0.0.1, ::1 and each SLUG.localhost; prints\n"
    "                              \"certificate FILE\", the authority to trust\n"
    "                              (SSL_CERT_FILE=FILE), removed when the stand-in stops\n"
    "  --plain-public              with TLS, keep the public listener on plain HTTP\n"
    "  -h, --help                  this text\n"
    "\n"
    "Prints \"api http://ADDR:PORT\" and \"public http://localhost:PORT\" once listening\n"
    "(https with TLS).\n"
    "SIGUSR1 drops every tunnel connection (the clients reconnect); SIGINT and SIGTERM stop.\n";

namespace {

Result<net::ip::tcp::endpoint> parseEndpoint(std::string_view text) {
  auto bad = [&] { return Error("invalid address \"" + std::string(text) + "\": want ADDR:PORT"); };
  // The last colon splits off the port, as an IPv6 address has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets come off below. The host must be a numeric address,
  // because make_address doesn't look up names; "localhost:80" is refused.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  auto host = text.substr(0, colon);
  auto portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that isn't a digit, so "80x" is caught by `end` and
  // not by `ec`. 70000 fits an unsigned and needs the range test, which also makes the cast to 16
  // bits below lossless.
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() ||
      port > 65535)
    return bad();
  boost::system::error_code aec;
  auto address = net::ip::make_address(std::string(host), aec);
  if (aec) return bad();
  return net::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Whatever follows the digits is the unit: "2m" gives n = 2 and scale 60000, so 120000 ms.
  // "1.5s" leaves ".5s", which is no known unit and gets scale 0.
  std::string_view unit(end, text.data() + text.size() - end);
  std::int64_t scale = unit == "ms"                ? 1
                       : unit == "" || unit == "s" ? 1000
                       : unit == "m"               ? 60000
                                                   : 0;
  // The order matters: scale == 0 is tested before the division by it. Dividing the limit instead
  // of multiplying n keeps a huge n from overflowing. With minutes the limit is 86'400'000 / 60000
  // = 1440, so "1440m" passes and "1441m" doesn't.
  if (ec != std::errc() || end == text.data() || n <= 0 || scale == 0 || n > 86'400'000 / scale)
    return Error("invalid duration \"" + std::string(text) + "\": want N, Ns, Nms or Nm");
  return std::chrono::milliseconds(n * scale);
}

// The first colon splits, so a password may contain colons: "user:a:b" has the password "a:b". A
// repeated e-mail replaces the earlier password. The error leaves out the entry, which may hold a
// password.
Result<void> addAccount(Options& options, std::string_view entry) {
  auto colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size())
    return Error("invalid account: want EMAIL:PASSWORD");
  options.accounts[std::string(entry.substr(0, colon))] = std::string(entry.substr(colon + 1));
  return {};
}

Result<void> readAccountFile(Options& options, const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read account file " + path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // getline strips only '\n'; in a file with CRLF line ends the '\r' would become part of the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (auto r = addAccount(options, line); !r)
      return Error(path + ":" + std::to_string(number) + ": " + r.error().text());
  }
  // getline stops in the same way at the end of the file and on a read error; bad() tells them
  // apart.
  if (in.bad()) return Error("cannot read account file " + path);
  return {};
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // Only names that start with "--" are split, at the first '=': "--account=user:a=b" gives the
    // value "user:a=b". "-h=1" stays whole and ends as an unknown option.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    // Moves i past the argument it takes, so a branch may call it just once. The next argument is
    // taken even if it starts with "--".
    auto value = [&]() -> Result<std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return Error("option " + name + " needs a value");
      return args[++i];
    };
    auto flag = [&]() -> Result<void> {
      if (inlineValue) return Error("option " + name + " takes no value");
      return {};
    };

    Result<void> step;
    if (name == "-h" || name == "--help") {
      step = flag();
      // Parsing goes on after this, so a bad option later on still gives an error instead of the
      // help.
      options.help = true;
    } else if (name == "--auto-approve") {
      step = flag();
      options.autoApprove = true;
    } else if (name == "--tls-generate") {
      step = flag();
      options.tlsGenerate = true;
    } else if (name == "--plain-public") {
      step = flag();
      options.plainPublic = true;
    } else if (name == "--tls-cert" || name == "--tls-key") {
      auto v = value();
      if (!v) return v.error();
      // An empty name means "not given" in the checks after the loop, so it can't be accepted as a
      // value.
      if (v->empty()) return Error("option " + name + " needs a file name");
      (name == "--tls-cert" ? options.tlsCert : options.tlsKey) = *v;
    } else if (name == "--api-listen" || name == "--public-listen") {
      auto v = value();
      if (!v) return v.error();
      auto endpoint = parseEndpoint(*v);
      if (!endpoint) return endpoint.error();
      (name == "--api-listen" ? options.apiListen : options.publicListen) = *endpoint;
    } else if (name == "--account") {
      auto v = value();
      if (!v) return v.error();
      step = addAccount(options, *v);
    } else if (name == "--account-file") {
      auto v = value();
      if (!v) return v.error();
      step = readAccountFile(options, *v);
    } else if (name == "--response-timeout" || name == "--ping-interval") {
      auto v = value();
      if (!v) return v.error();
      auto d = parseDuration(*v);
      if (!d) return d.error();
      (name == "--response-timeout" ? options.responseTimeout : options.pingInterval) = *d;
    } else {
      return Error("unknown option " + name);
    }
    if (!step) return step.error();
  }
  if (options.tlsCert.empty() != options.tlsKey.empty())
    return Error("--tls-cert and --tls-key go together");
  // The check above leaves both names set or both empty, so from here on testing tlsCert covers
  // the key too.
  if (options.tlsGenerate && !options.tlsCert.empty())
    return Error("--tls-generate makes its own certificate: leave out --tls-cert and --tls-key");
  if (options.plainPublic && !options.tlsGenerate && options.tlsCert.empty())
    return Error("--plain-public needs --tls-cert and --tls-key, or --tls-generate");
  return options;
}

}  // namespace standin
