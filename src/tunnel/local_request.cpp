#include "tunnel/local_request.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "net/url.hpp"
#include "protocol/base64.hpp"
#include "protocol/http_fields.hpp"

namespace ferrox {
namespace {

// The method as the "local server error: " texts name it: its first letter as it is and
// the rest in lower case ("Get" for GET, "get" for get); "Get" for an empty one, sent as GET.
std::string errorMethodName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string named(method);
  std::transform(named.begin() + 1, named.end(), named.begin() + 1,
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return named;
}

}  // namespace

std::string localServerError(std::string_view errorMethodName, std::string_view url,
                             std::string_view cause) {
  std::string text = "local server error: ";
  text += errorMethodName;
  text += ' ';
  text += quoted(redactedUrl(url));
  text += ": ";
  text += cause;
  return text;
}

Result<LocalRequest> buildLocalRequest(const LocalTarget& target, RequestMessage& message,
                                       std::optional<std::string>&& body) {
  const std::int64_t port = target.port;
  const Error cannotCreate("failed to create request");
  const std::string_view method = message.Method;
  if (!method.empty() && !isHttpToken(method)) return cannotCreate;
  const std::string_view path = message.Path;
  if (!path.empty() && path.front() != '/' && path.front() != '?') return cannotCreate;
  if (port < 0) return cannotCreate;
  if (hasControlByte(path)) return cannotCreate;

  // The fragment starts at the first "#", even inside the query; it is checked but not sent.
  const auto hash = path.find('#');
  const auto beforeFragment = path.substr(0, hash);
  const auto question = beforeFragment.find('?');
  const auto pathPart = beforeFragment.substr(0, question);
  if (!hasValidEscapes(pathPart)) return cannotCreate;
  if (hash != std::string_view::npos && !hasValidEscapes(path.substr(hash + 1)))
    return cannotCreate;

  LocalRequest request;
  request.method = method.empty() ? "GET" : std::string(method);
  request.errorMethodName = errorMethodName(method);
  request.url = target.origin();
  request.host = request.url.substr(request.url.find("//") + 2);
  request.url += escapeRequestPath(pathPart);
  if (question != std::string_view::npos)
    request.url += "?" + escapeRequestQuery(beforeFragment.substr(question + 1));

  // Entries are applied under their canonical names; a later name with the same canonical
  // form replaces an earlier one. Entries already in canonical form move over as they are.
  auto& fields = message.Headers;
  // The values of Connection: the fields they name belong to the visitor's connection too.
  std::vector<std::string> connectionFields;
  while (!fields.empty()) {
    auto entry = fields.extract(fields.begin());
    if (!isHttpToken(entry.key()))
      return Error(localServerError(request.errorMethodName, request.url,
                                    "invalid header field name " + quoted(entry.key())));
    auto canonical = canonicalHeaderName(entry.key());
    if (!isValidHeaderValue(entry.mapped()))
      return Error(localServerError(request.errorMethodName, request.url,
                                    "invalid header field value for " + quoted(canonical)));
    if (canonical == "Host") {
      // The public name, for an app that builds absolute URLs or checks where it is.
      if (target.publicHost && !entry.mapped().empty()) request.host = std::move(entry.mapped());
      continue;
    }
    if (canonical == "Content-Length" || isHopByHop(canonical)) {
      if (canonical == "Connection") connectionFields.push_back(std::move(entry.mapped()));
      continue;
    }
    if (canonical == entry.key()) {
      auto placed = request.headers.insert(std::move(entry));
      if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
    } else {
      request.headers[std::move(canonical)] = std::move(entry.mapped());
    }
  }

  for (const auto& names : connectionFields)
    forEachListItem(names, [&request](std::string_view name) {
      request.headers.erase(canonicalHeaderName(name));
      return true;
    });

  if (port == 0 || port > 65535)
    return Error(localServerError(request.errorMethodName, request.url,
                                  "invalid port " + std::to_string(port)));
  // Taken only now: a request refused above leaves the caller its body.
  request.body = std::move(body);
  return request;
}

bool asksForWebSocket(const HeaderMap& fields) {
  for (const auto& [name, value] : fields) {
    if (equalsIgnoreCase(name, "Sec-WebSocket-Key")) return true;
    if (!equalsIgnoreCase(name, "Upgrade")) continue;
    bool websocket = false;
    // A protocol may carry its version: "websocket/13".
    forEachListItem(value, [&websocket](std::string_view protocol) {
      websocket = equalsIgnoreCase(protocol.substr(0, protocol.find('/')), "websocket");
      return !websocket;
    });
    if (websocket) return true;
  }
  return false;
}

Result<LocalRequest> makeLocalRequest(std::int64_t port, const RequestMessage& message) {
  // The body comes first: a request with a bad body is refused whatever else is wrong.
  std::optional<std::string> body;
  if (!message.Body.empty()) {
    body = base64Decode(message.Body);
    if (!body) return Error("invalid request body encoding");
  }
  RequestMessage copy = message;
  return buildLocalRequest(LocalTarget{port}, copy, std::move(body));
}

}  // namespace ferrox
