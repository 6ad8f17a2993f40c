#include "inspect/route.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <string>

#include "base/text.hpp"

namespace ferrox {

namespace {

using Routed = std::variant<Route, Refusal>;

// The body of an edited replay.
constexpr std::uint64_t kReplayBodyLimit = 16u << 20;

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of `name` in a query ("a=1&token=x"), undecoded; empty when absent.
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::optional<std::uint64_t> readId(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// Where the head asks to go, before the size of its body is looked at.
Routed routeOf(const RoutingHead& head, const InspectorIdentity& self) {
  using Endpoint = Route::Endpoint;
  const Refusal notAllowed{405, "method not allowed"};
  const Refusal notFound{404, "not found"};
  // A page of another site can point a name of its own at this address (DNS rebinding);
  // its requests then carry that name.
  const std::string_view host = trimmed(head.host);
  if (!hostNamesInspector(host, self.address, self.port)) return Refusal{403, "unknown host"};
  const std::string_view path = head.target.substr(0, head.target.find('?'));
  const std::string_view query =
      path.size() < head.target.size() ? head.target.substr(path.size() + 1) : std::string_view();
  const bool get = head.method == "GET";
  const bool post = head.method == "POST";

  if (!path.starts_with("/api/")) {
    if (!get) return notAllowed;
    if (path == "/") return Route{Endpoint::Page};
    const WebAsset* asset = path == "/index.html" ? nullptr : findWebAsset(path);
    if (!asset) return notFound;
    return Route{Endpoint::Asset, 0, asset};
  }

  // Only the inspector's own page knows the token: it is in the page, which no other
  // origin can read. An event stream cannot send fields of its own, so it names the
  // token in its query.
  std::string_view given = head.token;
  if (given.empty() && path == "/api/events") given = queryValue(query, "token");
  if (!sameSecret(given, self.token)) return Refusal{403, "wrong token"};
  // Browsers name the origin of every POST and of every request from another origin.
  if ((post || !head.origin.empty()) &&
      !equalsIgnoreCase(head.origin, "http://" + std::string(host)))
    return Refusal{403, "other origin"};

  if (path == "/api/events") {
    if (!get) return notAllowed;
    return Route{Endpoint::Events};
  }
  if (path == "/api/clear") {
    if (!post) return notAllowed;
    return Route{Endpoint::Clear};
  }
  constexpr std::string_view prefix = "/api/exchanges/";
  if (!path.starts_with(prefix)) return notFound;
  const std::string_view rest = path.substr(prefix.size());
  const auto slash = rest.find('/');
  const auto id = readId(rest.substr(0, slash));
  if (!id) return notFound;
  const std::string_view action =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (action.empty()) {
    if (!get) return notAllowed;
    return Route{Endpoint::Detail, *id};
  }
  if (action == "/request/body" || action == "/answer/body") {
    if (!get) return notAllowed;
    return Route{action == "/request/body" ? Endpoint::RequestBody : Endpoint::AnswerBody, *id};
  }
  if (action == "/replay") {
    if (!post) return notAllowed;
    return Route{Endpoint::Replay, *id, nullptr, kReplayBodyLimit};
  }
  return notFound;
}

}  // namespace

std::variant<Route, Refusal> routeRequest(const RoutingHead& head, const InspectorIdentity& self) {
  auto routed = routeOf(head, self);
  const auto* route = std::get_if<Route>(&routed);
  if (route && head.contentLength && *head.contentLength > route->bodyLimit)
    return Refusal{413, "body too large"};
  return routed;
}

}  // namespace ferrox
