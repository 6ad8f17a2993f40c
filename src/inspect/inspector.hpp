#pragma once
// The request inspector: keeps the tunnel's exchanges and shows them on a page of its
// own, served on the tunnel's event loop, from which a request can be sent again to the
// local server.

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "inspect/capture.hpp"
#include "inspect/listen_address.hpp"
#include "net/event_loop.hpp"
#include "net/http_client.hpp"
#include "tunnel/exchange_observer.hpp"
#include "tunnel/forward.hpp"

namespace ferrox {

struct InspectorSettings {
  CaptureLimits capture;
  HttpLimits local;  // the replays' client: the tunnel's limits unless a test says otherwise
};

class Inspector final : public ExchangeObserver {
 public:
  // Listens at `address` now and serves once the loop runs; replays go to `local` as the
  // tunnel's requests do. Fails when it cannot listen there. The "Inspector:" line goes
  // to `out` (the tunnel's reports' stream) after the first "Tunnel connected!" block.
  static Result<std::unique_ptr<Inspector>> start(EventLoop& loop, const ListenAddress& address,
                                                  LocalTarget local,
                                                  InspectorSettings settings = {},
                                                  std::ostream* out = &std::cout);
  ~Inspector() override;
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Where a browser on this machine opens it: "http://127.0.0.1:4040".
  const std::string& url() const;
  // The address and port it listens on, as a Host header names it.
  std::string hostPort() const;
  // The secret the page sends with every call of its API; only the page holds it.
  const std::string& token() const;
  const CaptureRing& ring() const;

  void tunnelConnected(std::string_view publicURL) override;
  void exchangeFinished(FinishedExchange exchange) override;

 private:
  struct Impl;
  explicit Inspector(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;  // shared with the loop's tasks, which may outlive this
};

}  // namespace ferrox
