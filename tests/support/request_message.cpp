/*
 * Builds a request message with a fixed ID, moving its arguments in and encoding a body that is
 * not empty in Base64.
 */
#include "support/request_message.hpp"

#include <utility>

#include "protocol/base64.hpp"

namespace ferrox::testing {

RequestMessage requestMessage(std::string method, std::string path, HeaderMap headers,
                              std::string body) {
  RequestMessage m;
  m.Type = "request";
  m.RequestID = "req-1";
  m.Method = std::move(method);
  m.Path = std::move(path);
  m.Headers = std::move(headers);
  m.Body = body.empty() ? "" : base64Encode(body);
  return m;
}

}  // namespace ferrox::testing
