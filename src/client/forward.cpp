/*
 * Builds 502 responses for tunnel failures and lets a caller wait for the callback-style forward.
 * At present forward answers at once with such a response, on the caller's thread.
 */
#include "client/forward.hpp"

#include <future>
#include <utility>

#include "protocol/base64.hpp"

namespace ferrox {

struct LocalHttpClient::Impl {
  LocalClientLimits limits;
};

LocalHttpClient::LocalHttpClient(LocalClientLimits limits)
    : impl_(std::make_unique<Impl>(Impl{limits})) {}

LocalHttpClient::~LocalHttpClient() = default;

void LocalHttpClient::forward(std::int64_t /*port*/, RequestMessage request,
                              std::function<void(ResponseMessage)> done) {
  // Placeholder until the libcurl worker lands: every request fails.
  done(tunnelErrorResponse(request.RequestID, "local server error: not available yet"));
}

ResponseMessage forwardToLocal(LocalHttpClient& client, std::int64_t port,
                               RequestMessage request) {
  // The callback holds this local by reference, so this function must not return before the answer
  // is set. get() blocks until then; a second call of the callback would make set_value throw.
  std::promise<ResponseMessage> answer;
  auto ready = answer.get_future();
  client.forward(port, std::move(request),
                 [&answer](ResponseMessage response) { answer.set_value(std::move(response)); });
  return ready.get();
}

ResponseMessage tunnelErrorResponse(std::string_view requestID, std::string_view text) {
  ResponseMessage response;
  response.RequestID = std::string(requestID);
  response.Status = 502;
  response.Headers = {{"Content-Type", "text/plain"}};
  // The body travels as base64: "hi" becomes "aGk=".
  response.Body = base64Encode(text);
  return response;
}

}  // namespace ferrox
