#pragma once
// What every redirect we follow has in common: which answers are redirects, and where
// credentials may go once one is followed.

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

// Which redirects a client follows itself and which it hands back as the answer.
struct RedirectRules {
  int maxRequests = 10;  // in a row, the first one included
  CredentialRule::Hosts credentials = CredentialRule::Hosts::Same;
  // A redirect that leaves the first request's origin is the answer: the client talks to
  // no other server.
  bool withinOrigin = false;
  // A redirect that sets a cookie is the answer, so that the cookie reaches the browser.
  bool answerSetCookie = false;
};

}  // namespace ferrox
