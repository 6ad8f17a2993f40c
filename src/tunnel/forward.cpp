#include "tunnel/forward.hpp"

#include <utility>

#include "base/duration.hpp"
#include "net/redirect.hpp"
#include "net/url.hpp"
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
  response.Headers = answer.headers.toMap();
  if (!answer.body.empty()) response.Body = base64Encode(answer.body);
  return response;
}

// The local hop talks to the local server only: a redirect elsewhere is for the visitor's
// browser to follow from its own network, not for this machine. A redirect that sets a
// cookie is the browser's too, or the cookie would be lost (a sign-in's 303, say).
// Credentials follow to subdomains of the local host as well.
// clang-format off: the rules side by side, as a table.
constexpr RedirectRules kLocalRedirects{
    .maxRequests = 10, .credentials = CredentialRule::Hosts::SameOrSubdomain,
    .withinOrigin = true, .answerSetCookie = true, .referer = true,
    .dropContentTypeWithBody = false, .websocketSchemes = false};
// clang-format on

// A redirect passed on whose Location names the local server (an app that builds it from
// the Host it saw) would send the visitor's browser to its own machine: that origin
// becomes the public URL's, as a reverse proxy does. Other Locations stay as they are.
void pointAtPublicURL(AnswerFields& headers, const LocalTarget& target) {
  auto location = headers.value("Location");
  if (!location) return;
  auto reference = parseUrl(*location);
  auto publicURL = parseUrl(target.publicURL);
  auto local = parseUrl(target.origin());
  if (!reference || !publicURL || !local || !reference->hasAuthority) return;
  // "//localhost:3000/x" keeps the scheme of the page it came from: the local server's.
  if (reference->scheme.empty()) reference->scheme = local->scheme;
  if (!sameOrigin(*reference, *local)) return;
  Url rewritten = std::move(*reference);
  rewritten.scheme = publicURL->scheme;
  rewritten.userinfo.reset();
  rewritten.host = publicURL->host;
  rewritten.port = publicURL->port;
  headers.set("Location", rewritten.str());
}

}  // namespace

std::string LocalTarget::origin() const {
  const bool literal6 = host.find(':') != std::string::npos;
  return std::string(https ? "https://" : "http://") + (literal6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

LocalAnswer localErrorAnswer(std::string_view text) {
  LocalAnswer answer;
  answer.status = 502;
  answer.headers.add("Content-Type", "text/plain");
  answer.body = std::string(text);
  answer.madeUp = true;
  return answer;
}

ResponseMessage tunnelErrorResponse(std::string_view requestID, std::string_view text) {
  return responseFor(std::string(requestID), localErrorAnswer(text));
}

std::string tunnelLimitReason(TunnelLimit limit, std::chrono::milliseconds localLimit) {
  switch (limit) {
    case TunnelLimit::None:
      break;
    case TunnelLimit::WebSocket:
      return "WebSocket connections cannot pass through this tunnel, which carries each answer "
             "whole: they are answered 502. Pages still work, but a dev server's hot reload "
             "does not reach visitors (they reload the page to see changes).";
    case TunnelLimit::Stream:
      return "answers cannot be streamed through this tunnel, which carries each answer whole: "
             "an endless one (an event stream, say) is cut at the local time limit of " +
             durationText(localLimit, DurationForm::Spaced) +
             " and answered 502. Streams that end within it arrive whole.";
  }
  return "";
}

net::awaitable<LocalAnswer> forwardToLocal(const HttpClient& client, const LocalTarget& target,
                                           RequestMessage& request, std::optional<std::string> body,
                                           MemoryBudget::Hold* hold, std::string* bodyBack) {
  if (asksForWebSocket(request.Headers)) {
    if (bodyBack && body) *bodyBack = std::move(*body);
    auto refused = localErrorAnswer(kNoWebSocket);
    refused.limit = TunnelLimit::WebSocket;
    co_return refused;
  }
  auto local = buildLocalRequest(target, request, std::move(body));
  if (!local) {
    if (bodyBack && body) *bodyBack = std::move(*body);
    co_return localErrorAnswer(local.error().text());
  }
  const std::string errorMethodName = std::move(local->errorMethodName);
  OutgoingRequest outgoing{std::move(local->method), std::move(local->url),
                           std::move(local->headers), std::move(local->body), kLocalRedirects,
                           target.publicHost ? std::move(local->host) : std::string()};
  auto answer = co_await client.send(std::move(outgoing), hold);
  if (bodyBack && answer.requestBody) *bodyBack = std::move(*answer.requestBody);
  switch (answer.outcome) {
    case HttpAnswer::Outcome::Answered:
      break;
    case HttpAnswer::Outcome::ExchangeFailed:
      co_return localErrorAnswer(localServerError(errorMethodName, answer.url, answer.cause));
    case HttpAnswer::Outcome::BodyFailed: {
      auto failed = localErrorAnswer("failed to read local response");
      if (answer.streamCut) failed.limit = TunnelLimit::Stream;
      co_return failed;
    }
    case HttpAnswer::Outcome::OverBudget:
      co_return localErrorAnswer(kTooManyInFlight);
  }
  if (isRedirectStatus(answer.status) && !target.publicURL.empty())
    pointAtPublicURL(answer.headers, target);
  co_return LocalAnswer{answer.status, std::move(answer.headers), std::move(answer.body)};
}

}  // namespace ferrox
