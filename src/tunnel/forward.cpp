#include "tunnel/forward.hpp"

#include <utility>

#include "protocol/base64.hpp"
#include "tunnel/local_request.hpp"

namespace ferrox {

namespace net = boost::asio;

namespace {

// The message that carries `answer` back.
ResponseMessage responseFor(std::string requestID, LocalAnswer answer) {
  ResponseMessage response;
  response.RequestID = std::move(requestID);
  response.Status = answer.status;
  response.Headers = std::move(answer.headers);
  if (!answer.body.empty()) response.Body = base64Encode(answer.body);
  return response;
}

}  // namespace

LocalAnswer localErrorAnswer(std::string_view text) {
  LocalAnswer answer;
  answer.status = 502;
  answer.headers = {{"Content-Type", "text/plain"}};
  answer.body = std::string(text);
  return answer;
}

ResponseMessage tunnelErrorResponse(std::string_view requestID, std::string_view text) {
  return responseFor(std::string(requestID), localErrorAnswer(text));
}

net::awaitable<LocalAnswer> replayRequest(const LocalHttpClient& client, std::int64_t port,
                                          RequestMessage& request, std::optional<std::string> body,
                                          MemoryBudget::Hold* hold) {
  auto local = buildLocalRequest(port, request, std::move(body));
  if (!local) co_return localErrorAnswer(local.error().text());
  const std::string errorOp = std::move(local->errorOp);
  OutgoingRequest outgoing{std::move(local->method), std::move(local->url),
                           std::move(local->headers), std::move(local->body)};
  auto answer = co_await client.send(std::move(outgoing), hold);
  switch (answer.outcome) {
    case HttpAnswer::Outcome::Answered:
      break;
    case HttpAnswer::Outcome::ExchangeFailed:
      co_return localErrorAnswer(localServerError(errorOp, answer.url, answer.cause));
    case HttpAnswer::Outcome::BodyFailed:
      co_return localErrorAnswer("failed to read local response");
    case HttpAnswer::Outcome::OverBudget:
      co_return localErrorAnswer(kTooManyInFlight);
  }
  co_return LocalAnswer{answer.status, std::move(answer.headers), std::move(answer.body)};
}

net::awaitable<ResponseMessage> forwardToLocal(const LocalHttpClient& client, std::int64_t port,
                                               RequestMessage request) {
  std::optional<std::string> body;
  if (!request.Body.empty()) {
    body = base64Decode(request.Body);
    if (!body) co_return tunnelErrorResponse(request.RequestID, "invalid request body encoding");
  }
  auto answer = co_await replayRequest(client, port, request, std::move(body));
  co_return responseFor(request.RequestID, std::move(answer));
}

}  // namespace ferrox
