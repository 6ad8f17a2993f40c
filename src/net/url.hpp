#pragma once
// URLs and URL references (RFC 3986): their parts, and a reference such as a redirect's
// Location resolved against the URL it answers.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

// The parts of a URL or of a relative reference, as written: percent-escapes are kept.
struct Url {
  std::string scheme;                   // empty in a relative reference
  bool hasAuthority = false;            // "//" was there
  std::optional<std::string> userinfo;  // before "@"
  std::string host;                     // an IPv6 literal keeps its brackets
  std::string port;                     // digits, or empty when none is given
  std::string path;
  std::optional<std::string> query;     // after "?"
  std::optional<std::string> fragment;  // after "#"

  // "host" or "host:port", as the Host field names the server.
  std::string hostPort() const;
  // The host without the brackets of an IPv6 literal, for looking it up.
  std::string bareHost() const;
  // The URL written out again (RFC 3986, section 5.3).
  std::string str() const;
};

// Splits `text` into its parts. Fails on control bytes, an unclosed IPv6 bracket, a port
// that is not a number up to 65535, and a colon in the first segment of a relative path.
Result<Url> parseUrl(std::string_view text);

// Whether the host is a name of valid characters (RFC 3986 reg-name) or a bracketed
// IPv6 literal; false for an empty host.
bool hasValidHost(const Url& url);

// `reference` resolved against the absolute URL `base` (RFC 3986, section 5.2), with
// dot segments removed from the resulting path.
Url resolveReference(const Url& base, const Url& reference);

// `text` with every "%XX" escape decoded; a "%" that starts no escape stays as it is.
std::string percentDecode(std::string_view text);
// The same for a field of a query or form body, where a "+" also stands for a blank.
std::string formDecode(std::string_view text);

// `text` as it may be shown: the password of its user information, when it has one,
// written as "***" ("user:***@host"). Works on any text, also one that does not parse.
std::string redactedUrl(std::string_view text);

// The Authorization (or Proxy-Authorization) value for a URL's user information:
// "Basic " and the Base64 of the decoded "user:password".
std::string basicAuthorization(std::string_view userinfo);

}  // namespace ferrox
