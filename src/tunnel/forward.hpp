#pragma once
// Forwards tunnel requests to the local server (http://localhost:PORT unless told
// otherwise) and turns the answers, or the reasons why there are none, into the answers
// to send back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "net/memory_budget.hpp"
#include "protocol/messages.hpp"

namespace ferrox {

// The 502 text of a request that would pass the cap on the bodies held in flight.
inline constexpr std::string_view kTooManyInFlight = "too many requests in flight";
// The 502 text of a WebSocket handshake, which is never passed on.
inline constexpr std::string_view kNoWebSocket =
    "WebSocket connections cannot pass through this tunnel";

// What the tunnel cannot carry, as an answer ran into it: the user is told why once.
enum class TunnelLimit {
  None,
  WebSocket,  // a handshake, answered 502 at once
  Stream,     // an answer still arriving when the local hop's time limit passed
};

// The line that explains `limit` to the user; `localLimit` is the local hop's time limit.
std::string tunnelLimitReason(TunnelLimit limit, std::chrono::milliseconds localLimit);

// The local server that requests go to, and the public URL that stands for it.
struct LocalTarget {
  std::int64_t port = 0;
  // The tunnel's public URL; a redirect passed on that names the local server names
  // this instead. Empty: no such rewriting.
  std::string publicURL;
  std::string host = "localhost";  // a name or an address (IPv6 without brackets)
  bool https = false;
  // The Host field the local server sees: the public one the service sends, when it
  // sends one, instead of host:port.
  bool publicHost = false;

  // "http://localhost:3000": where requests go, as the Forwarding line shows it.
  std::string origin() const;
};

// An answer to send, its body still raw (not yet Base64).
struct LocalAnswer {
  std::int64_t status = 0;
  AnswerFields headers;  // ordered by name
  std::string body;
  bool madeUp = false;  // by ferrox itself, not by the local server
  TunnelLimit limit = TunnelLimit::None;
};

// Sends `request`, whose body is `body` (already decoded; nullopt for none), on the
// local server through `client` (one per tunnel connection, shared by all its request
// tasks). Never fails: every failure is a 502 answer with a one-line text. A WebSocket
// handshake is answered so at once: the tunnel carries each answer whole.
// Redirects are followed only within the local server, and not when they set a cookie;
// one that is not followed is the answer. The request's header fields are used up; its
// other members stay. The answer body's bytes are taken from `hold` when it is given.
// When `bodyBack` is given, the request's body is moved there once it has been sent, for
// a caller that keeps it (the inspector) without a copy.
boost::asio::awaitable<LocalAnswer> forwardToLocal(const HttpClient& client,
                                                   const LocalTarget& target,
                                                   RequestMessage& request,
                                                   std::optional<std::string> body,
                                                   MemoryBudget::Hold* hold = nullptr,
                                                   std::string* bodyBack = nullptr);

// A 502 answer with "Content-Type: text/plain" and `text` as its body.
LocalAnswer localErrorAnswer(std::string_view text);
ResponseMessage tunnelErrorResponse(std::string_view requestID, std::string_view text);

}  // namespace ferrox
