#pragma once
// Which of the inspector's endpoints a request asks for, or why it is refused, decided
// from the request's head alone: a request the inspector will not serve costs it no more
// than its head, whatever body it announces.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "inspect/listen_address.hpp"
#include "inspect/web_assets.hpp"

namespace ferrox {

// The fields of a request's head that decide where it goes.
struct RoutingHead {
  std::string_view method;                     // "GET", "POST", ...
  std::string_view target;                     // "/api/exchanges/3/replay", query included
  std::string_view host;                       // the Host field
  std::string_view token;                      // the X-Ferrox-Token field
  std::string_view origin;                     // the Origin field
  std::optional<std::uint64_t> contentLength;  // none for a chunked body or none at all
};

// What a request must name and hold to be served.
struct InspectorIdentity {
  const ListenAddress& address;
  std::uint16_t port;  // the one it listens on
  std::string_view token;
};

struct Route {
  enum class Endpoint { Page, Asset, Events, Clear, Detail, RequestBody, AnswerBody, Replay };
  Endpoint endpoint;
  std::uint64_t id = 0;             // the exchange, for the endpoints of one
  const WebAsset* asset = nullptr;  // for Asset
  // The most body it reads. Only a replay's edits are large; nothing else the page sends
  // has a body, and a little is read and dropped.
  std::uint64_t bodyLimit = 4096;
};

struct Refusal {
  int status;  // 403, 404, 405 or 413
  std::string_view reason;
};

std::variant<Route, Refusal> routeRequest(const RoutingHead& head, const InspectorIdentity& self);

}  // namespace ferrox
