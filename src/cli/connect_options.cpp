/*
 * Declares the additional `connect` options in an OptionSet and, once that set has parsed the
 * arguments, checks their values and turns them into TunnelSettings. ConnectOptions links the two
 * steps: its members are references into the set, so the set must outlive it and parse() must run
 * in between. The first check that fails ends the reading with the status from refuse(), and by
 * then the settings of earlier checks have already been written.
 */
#include "cli/connect_options.hpp"

#include <string>

#include "base/files.hpp"
#include "cli/argument_memory.hpp"
#include "net/tls_context.hpp"
#include "net/url.hpp"

namespace ferrox {

namespace {

// A host name or address as the local server's: brackets around an IPv6 address are
// taken off.
std::optional<std::string> localHostName(std::string_view text) {
  std::string host(text);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  const bool v6 = host.find(':') != std::string::npos;
  auto url = parseUrl("http://" + (v6 ? "[" + host + "]" : host) + ":1/");
  if (!url || !hasValidHost(*url) || url->bareHost() != host) return std::nullopt;
  return host;
}

}  // namespace

ConnectOptions addConnectOptions(OptionSet& set) {
  // The initializers fill the members by position, so their order must match the struct. Swapping
  // two options of the same type would still compile and bind each value to the wrong member.
  ConnectOptions options{
      set.addBool("inspect", false, "open the request inspector on 127.0.0.1:4040"),
      set.addString("inspect-addr", "", "the inspector's address ADDR:PORT (implies --inspect)"),
      set.addString("basic-auth", "",
                    "require USER:PASS on the public URL (safer: --basic-auth-file, which ps "
                    "does not show)"),
      set.addString("basic-auth-file", "", "require the USER:PASS line of this private file"),
      set.addBool("local-https", false, "speak HTTPS to the local server"),
      set.addString("local-ca", "",
                    "trust the local server's certificate from this CA file (implies "
                    "--local-https)"),
      set.addBool("local-insecure", false,
                  "do not check the local server's certificate (implies --local-https)"),
      set.addString("local-host", "localhost", "the local server's host"),
      set.addString("host-header", "local",
                    "the Host the local server sees: local (HOST:PORT) or public"),
      set.addString("log-format", "text", "the request log: text or json"),
  };
  // unlisted() ignores a name it does not know, so a misspelled entry here would leave that option
  // visible in the listing.
  for (const char* name : {"inspect", "inspect-addr", "basic-auth", "basic-auth-file",
                           "local-https", "local-ca", "local-insecure", "local-host",
                           "host-header", "log-format"})
    set.unlisted(name);
  return options;
}

std::optional<int> readConnectOptions(const OptionSet& set, const ConnectOptions& v,
                                      TunnelSettings& settings) {
  // The password leaves the argument list that everyone can read as soon as it is read.
  hideArgument(v.basicAuth);
  if (!v.basicAuth.empty() && !v.basicAuthFile.empty())
    return set.refuse("basic-auth", "give --basic-auth or --basic-auth-file, not both");
  // With neither option given, settings.basicAuth keeps what the caller put there.
  if (!v.basicAuth.empty() || !v.basicAuthFile.empty()) {
    std::string credentials = v.basicAuth;
    if (!v.basicAuthFile.empty()) {
      auto content = readPrivateFile(v.basicAuthFile);
      if (!content) return set.refuse("basic-auth-file", content.error().text());
      credentials = std::move(*content);
    }
    auto parsed = BasicAuth::parse(credentials);
    if (!parsed)
      return set.refuse(v.basicAuthFile.empty() ? "basic-auth" : "basic-auth-file",
                        parsed.error().text());
    settings.basicAuth = std::move(*parsed);
  }

  if (!v.localCA.empty() && v.localInsecure)
    return set.refuse("local-insecure", "give --local-ca or --local-insecure, not both");
  // Either certificate option turns HTTPS on by itself, even next to `--local-https=false`.
  settings.localHttps = v.localHttps || !v.localCA.empty() || v.localInsecure;
  settings.local.tls = TlsTrust{v.localCA, !v.localInsecure};
  // The context is built just to learn whether the CA file is usable, then dropped, so a bad file
  // ends the command at this point.
  if (!v.localCA.empty()) {
    if (auto usable = makeTlsClientContext(settings.local.tls); !usable)
      return set.refuse("local-ca", usable.error().text());
  }

  auto host = localHostName(v.localHost);
  if (!host) return set.refuse("local-host", "want a host name or an IP address");
  settings.localHost = std::move(*host);

  if (v.hostHeader != "local" && v.hostHeader != "public")
    return set.refuse("host-header", "want local or public");
  settings.publicHost = v.hostHeader == "public";

  if (v.logFormat != "text" && v.logFormat != "json")
    return set.refuse("log-format", "want text or json");
  settings.logFormat = v.logFormat == "json" ? LogFormat::Json : LogFormat::Text;
  return std::nullopt;
}

}  // namespace ferrox
