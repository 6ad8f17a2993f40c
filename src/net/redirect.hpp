#pragma once
// What every redirect we follow has in common: which answers are redirects, and where
// credentials may go once one is followed.

#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace ferrox {

// 301, 302, 303, 307 and 308.
bool isRedirectStatus(int status);

// Fields that carry credentials or cookies (Authorization, Cookie and their kin), which
// a redirect may have to drop; letter case ignored.
bool isCredentialField(std::string_view name);

// Whether `host` names this machine's loopback: localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// Whether two absolute URLs share an origin: scheme, host and port (the scheme's default
// when none is given). The loopback names of one port count as one host.
bool sameOrigin(const Url& a, const Url& b);

// Decides, hop by hop, whether Authorization and cookies go with a redirected request:
// only to the first request's host, and never again once a redirect has lowered the
// scheme from https or wss to http or ws.
class CredentialRule {
 public:
  enum class Hosts { Same, SameOrSubdomain };
  CredentialRule(const Url& first, Hosts hosts = Hosts::Same);

  // Moves on from `from` to `to`; true when the credentials go to `to`.
  bool follow(const Url& from, const Url& to);

 private:
  std::string firstHost_;
  Hosts hosts_;
  bool lowered_ = false;
};

// How a client follows redirects. Every client of ferrox's takes the same step
// (nextHop); what differs between them is written here, so one call shows it all.
struct RedirectRules {
  int maxRequests = 10;  // in a row, the first one included
  CredentialRule::Hosts credentials = CredentialRule::Hosts::Same;
  // A redirect that leaves the first request's origin is the answer: the client talks to
  // no other server.
  bool withinOrigin = false;
  // A redirect that sets a cookie is the answer, so that the cookie reaches the browser.
  bool answerSetCookie = false;
  // The next request names the page that redirected in a Referer field.
  bool referer = false;
  // A body's Content-Type goes when a redirect drops the body.
  bool dropContentTypeWithBody = false;
  // ws and wss Locations are followed, as http and https (a WebSocket handshake).
  bool websocketSchemes = false;
};

// Where a redirect leads and how the request changes on the way.
struct NextHop {
  // Set when the redirect cannot be followed: why, and `url` is the URL to name (the
  // redirect's target when it got that far, else the URL that was redirected).
  std::optional<std::string> failure;
  Url url;                  // absolute, without fragment, path and query as on the wire
  bool asGet = false;       // the method becomes GET (HEAD stays HEAD) and the body goes
  std::string referer;      // for the next request's Referer field when not empty
  bool credentials = true;  // Authorization and cookies go along
};

// The one redirect step: the answer to the `requests`-th request in a row, for `current`,
// had `status` and `location`. `hasReferer`: the request names a Referer of its own.
NextHop nextHop(const Url& current, std::string_view location, int status, int requests,
                const RedirectRules& rules, CredentialRule& credentials, bool hasReferer = false);

}  // namespace ferrox
