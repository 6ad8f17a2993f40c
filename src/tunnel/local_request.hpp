#pragma once
// How a tunnel request becomes a request on the local server: the checks that decide
// whether a request can be built at all, the request target as it goes on the wire, and
// the header fields in the form they are sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/messages.hpp"

namespace ferrox {

// A request ready to be sent, with the URL of its first hop.
struct LocalRequest {
  std::string method;               // as sent: the message's method, "GET" when it had none
  std::string errorOp;              // how failures name the method: "Get", "Post", ...
  std::string url;                  // "http://localhost:PORT" + target, no fragment
  std::string host;                 // the Host field of the first hop
  std::optional<std::string> body;  // decoded; nullopt when the message had none
  HeaderMap headers;                // canonical names; Host, Content-Length and
                                    // Transfer-Encoding entries already left out
};

// Builds the request, or fails with the text of the 502 answer to send instead:
// "invalid request body encoding", "failed to create request", or "local server error: "
// with the description of a request that cannot be sent (bad header field, bad port).
Result<LocalRequest> makeLocalRequest(std::int64_t port, const RequestMessage& message);

// "local server error: Get \"http://localhost:3000/\": cause".
std::string localServerError(std::string_view errorOp, std::string_view url,
                             std::string_view cause);

// First letter and every letter after a hyphen upper case, the rest lower case; a name
// holding a byte that may not stand in a token comes back unchanged.
std::string canonicalHeaderName(std::string_view name);

bool isHttpToken(std::string_view text);
// No control bytes other than the horizontal tab.
bool isValidHeaderValue(std::string_view value);

// The path as sent: valid path characters and percent-escapes unchanged, every other
// byte percent-encoded, "/" for an empty path.
std::string escapeRequestPath(std::string_view path);
// The query as sent: unchanged except for blanks, which cannot stand in a request line.
std::string escapeRequestQuery(std::string_view query);
// Whether every "%" starts an escape of two hexadecimal digits.
bool hasValidEscapes(std::string_view text);

}  // namespace ferrox
