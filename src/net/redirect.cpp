/*
 * Decides what happens when a request is answered with a redirect: the next URL, whether the
 * request becomes a GET, and which Referer and credentials go along. nextHop resolves and
 * normalizes the Location, checks it, and only then asks the caller's CredentialRule about the
 * credentials. That rule carries state from hop to hop, so one object has to serve a whole chain,
 * with its hops passed in order.
 */
#include "net/redirect.hpp"

#include "base/quote.hpp"
#include "base/text.hpp"
#include "net/url.hpp"
#include "protocol/http_fields.hpp"

namespace ferrox {

namespace {

bool isSecure(const std::string& scheme) {
  return equalsIgnoreCase(scheme, "https") || equalsIgnoreCase(scheme, "wss");
}

std::string effectivePort(const Url& url) {
  if (!url.port.empty()) return url.port;
  return isSecure(url.scheme) ? "443" : "80";
}

// A dotted IPv4 literal in 127.0.0.0/8.
bool isLoopbackV4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int dots = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  // The loop refuses an empty part only when it meets the next dot, so an empty last part, as in
  // "127.0.0.", is caught here.
  return dots == 3 && digits > 0;
}

}  // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isCredentialField(std::string_view name) {
  return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Www-Authenticate") ||
         equalsIgnoreCase(name, "Cookie") || equalsIgnoreCase(name, "Cookie2");
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // A fully qualified name may end in a dot: "LOCALHOST." becomes "LOCALHOST" and matches.
  if (host.ends_with('.')) host.remove_suffix(1);
  return equalsIgnoreCase(host, "localhost") || host == "::1" || isLoopbackV4(host);
}

bool sameOrigin(const Url& a, const Url& b) {
  if (!equalsIgnoreCase(a.scheme, b.scheme) || effectivePort(a) != effectivePort(b)) return false;
  return equalsIgnoreCase(a.bareHost(), b.bareHost()) ||
         (isLoopbackHost(a.host) && isLoopbackHost(b.host));
}

CredentialRule::CredentialRule(const Url& first, Hosts hosts)
    : firstHost_(first.bareHost()), hosts_(hosts) {}

bool CredentialRule::follow(const Url& from, const Url& to) {
  // Set before the hosts are compared and never reset, so a later hop back to https on the first
  // host still gets false.
  if (isSecure(from.scheme) && !isSecure(to.scheme)) lowered_ = true;
  if (lowered_) return false;
  const std::string host = to.bareHost();
  if (equalsIgnoreCase(host, firstHost_)) return true;
  // The dot check keeps the match on a label boundary. With "a.test" as first host, "b.a.test" has
  // 8 characters against 6, its character 1 is a dot and the rest matches; "xya.test" has a 'y'
  // there and is refused.
  return hosts_ == Hosts::SameOrSubdomain && host.size() > firstHost_.size() + 1 &&
         host[host.size() - firstHost_.size() - 1] == '.' &&
         equalsIgnoreCase(std::string_view(host).substr(host.size() - firstHost_.size()),
                          firstHost_);
}

NextHop nextHop(const Url& current, std::string_view location, int status, int requests,
                const RedirectRules& rules, CredentialRule& credentials, bool hasReferer) {
  NextHop hop;
  const auto fail = [&hop](std::string why) {
    hop.failure = std::move(why);
    return std::move(hop);
  };
  // Until the target is fully resolved, a failure names the URL that was redirected.
  hop.url = current;
  auto reference = parseUrl(location);
  const auto badLocation = [&](std::string_view why) {
    return fail("failed to parse Location header " + quoted(redactedUrl(location)) + ": " +
                std::string(why));
  };
  if (!reference) return badLocation(reference.error().text());
  Url next = resolveReference(current, *reference);
  next.fragment.reset();  // never sent
  // The scheme comparisons below are exact, so "HTTPS" has to be lowered first.
  next.scheme = asciiLower(next.scheme);
  if (!hasValidEscapes(next.path)) return badLocation("invalid URL escape");
  if (rules.websocketSchemes && next.scheme == "ws") next.scheme = "http";
  if (rules.websocketSchemes && next.scheme == "wss") next.scheme = "https";
  next.path = escapeRequestPath(next.path);
  if (next.query) next.query = escapeRequestQuery(*next.query);
  hop.url = std::move(next);

  // With a limit of 10, the answer to the ninth request is still followed and the answer to the
  // tenth fails, already naming the new target.
  if (requests >= rules.maxRequests)
    return fail("stopped after " + std::to_string(rules.maxRequests) + " redirects");
  if (hop.url.scheme != "http" && hop.url.scheme != "https")
    return fail("unsupported URL scheme " + quoted(hop.url.scheme));
  if (hop.url.bareHost().empty()) return fail("the URL has no host");

  hop.asGet = status == 301 || status == 302 || status == 303;
  // The Referer names the page that redirected, without credentials; none from an https
  // page to an http one.
  if (rules.referer && !hasReferer &&
      !(isSecure(current.scheme) && !isSecure(hop.url.scheme))) {
    Url from = current;
    from.userinfo.reset();
    from.fragment.reset();
    hop.referer = from.str();
  }
  // Reached only by a hop that will be followed, so a failed one leaves the rule's state as it
  // was.
  hop.credentials = credentials.follow(current, hop.url);
  return hop;
}

}  // namespace ferrox
