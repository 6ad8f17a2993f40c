#pragma once
// The tunnel: one WebSocket to the service, carrying public HTTP requests to the local
// server and the answers back, reopened with a growing delay whenever it ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/event_loop.hpp"
#include "tunnel/basic_auth.hpp"
#include "tunnel/exchange_observer.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/tunnel_log.hpp"

namespace ferrox {

// Limits and delays of the tunnel. The program uses the defaults; tests pass shorter ones.
struct TunnelSettings {
  std::chrono::milliseconds dialLimit{10'000};          // TCP, TLS, proxy and handshake
  std::chrono::milliseconds firstMessageLimit{10'000};  // wait for "tunnel_ready"
  std::chrono::milliseconds firstDelay{1'000};          // before the second attempt
  std::chrono::milliseconds maxDelay{30'000};           // the delay doubles up to this
  std::chrono::milliseconds closeLimit{5'000};          // an ending close exchange
  std::size_t readLimit = 10'485'760;                   // largest incoming message
  std::size_t inflightCap = 256u << 20;                 // body bytes held by all requests in flight
  HttpLimits local;                                     // the local hop of each attempt
  std::string localHost = "localhost";                  // the local server's host
  bool localHttps = false;                              // TLS to it, checked as local.tls says
  bool publicHost = false;                              // it sees the public Host field
  std::optional<BasicAuth> basicAuth;                   // what every public request must carry
  LogFormat logFormat = LogFormat::Text;                // of the log on standard error
  std::ostream* out = &std::cout;                       // where connections and ends are reported
  ExchangeObserver* observer = nullptr;                 // told of every exchange, when set
};

// The tunnel's WebSocket URL: https:// becomes wss:// and http:// becomes ws:// (first
// occurrence, wherever it stands), then "/_tunnel/connect" and "?slug=" with the slug
// as it is, when there is one.
std::string buildWSURL(std::string_view serverURL, std::string_view slug);

// Runs connection attempts until `ctx` ends, reporting each end on `settings.out` and
// waiting 1 s, 2 s, 4 s ... 30 s before the next. Runs ctx's event loop on the calling
// thread, which does all the work: the WebSocket, every local exchange, the timers.
// Returns ctx's error once it has ended; request tasks still running are left on the
// loop, and end when it is destroyed.
Result<void> Connect(const Context& ctx, std::string_view serverURL, std::string_view apiKey,
                     std::int64_t port, std::string_view slug, const TunnelSettings& settings = {});

}  // namespace ferrox
