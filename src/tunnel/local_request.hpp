#pragma once
// How a tunnel request becomes a request on the local server: the checks that decide
// whether a request can be built at all, the URL it goes to, and the header fields in
// the form they are sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/messages.hpp"
#include "tunnel/forward.hpp"

namespace ferrox {

// A request ready to be sent, with the URL of its first hop.
struct LocalRequest {
  std::string method;               // as sent: the message's method, "GET" when it had none
  std::string errorMethodName;      // how failures name the method: "Get", "Post", "get"
  std::string url;                  // the target's origin + the path, no fragment
  std::string host;                 // the Host field
  std::optional<std::string> body;  // decoded; nullopt when the message had none
  HeaderMap headers;                // canonical names; Host, Content-Length and the
                                    // hop-by-hop fields already left out
};

// Builds the request from `message` and its body, already decoded (nullopt for none),
// or fails with the text of the 502 answer to send instead: "failed to create request",
// or "local server error: " with the description of a request that cannot be sent (bad
// header field, bad port). The header fields are taken out of `message`; its other
// members stay as they are. The body is taken only when the request is built.
Result<LocalRequest> buildLocalRequest(const LocalTarget& target, RequestMessage& message,
                                       std::optional<std::string>&& body);

// Whether the message's fields ask for a WebSocket: an Upgrade field naming websocket,
// or a Sec-WebSocket-Key field (a service may strip the one and keep the other).
bool asksForWebSocket(const HeaderMap& fields);

// The same for a message whose Body is still Base64: a body that does not decode fails
// first, with "invalid request body encoding".
Result<LocalRequest> makeLocalRequest(std::int64_t port, const RequestMessage& message);

// "local server error: Get \"http://localhost:3000/\": cause".
std::string localServerError(std::string_view errorMethodName, std::string_view url,
                             std::string_view cause);

}  // namespace ferrox
