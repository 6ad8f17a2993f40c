/*
 * Writes a request head into one string in three steps: the request line and Host, then the
 * caller's fields one by one, then the fields the head itself supplies and the closing blank line.
 * HeadFieldState links the last two steps: it records which caller fields were seen, so that the
 * end does not add its own beside them.
 */
#include "net/request_head.hpp"

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "net/redirect.hpp"
#include "net/url.hpp"

namespace ferrox::detail {

namespace {

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

void beginRequestHead(std::string& out, const RequestHead& head) {
  out.clear();
  out += head.method;
  out += ' ';
  out += head.target;
  // Tests presence, not content: a query that is set but empty still writes the "?".
  if (head.query) {
    out += '?';
    out += *head.query;
  }
  out += " HTTP/1.1\r\n";
  appendField(out, "Host", head.host);
}

void appendCallerField(std::string& out, const RequestHead& head, std::string_view name,
                       std::string_view value, HeadFieldState& state) {
  if (head.dropCredentials && isCredentialField(name)) return;
  if (!head.referer.empty() && equalsIgnoreCase(name, "Referer")) return;
  if (equalsIgnoreCase(name, "User-Agent")) {
    // Set before the empty value returns, so that endRequestHead does not put the default
    // User-Agent back.
    state.userAgent = true;
    if (value.empty()) return;  // none at all
  } else if (value.empty() && equalsIgnoreCase(name, "Accept-Encoding")) {
    return;
  }
  // Stays true once set, whatever fields follow; the user information then adds no second
  // Authorization.
  state.authorization = state.authorization || equalsIgnoreCase(name, "Authorization");
  appendField(out, name, value);
}

void endRequestHead(std::string& out, const RequestHead& head, const HeadFieldState& state) {
  if (!state.userAgent) {
    out += "User-Agent: ferrox/";
    out += buildVersion;
    out += "\r\n";
  }
  if (!head.referer.empty()) appendField(out, "Referer", head.referer);
  if (head.askGzip) appendField(out, "Accept-Encoding", "gzip");
  if (head.userinfo && !state.authorization)
    appendField(out, "Authorization", basicAuthorization(*head.userinfo));
  if (!head.proxyAuthorization.empty())
    appendField(out, "Proxy-Authorization", head.proxyAuthorization);
  // A length of 0 is still written; only an unset one leaves the field out.
  if (head.contentLength) appendField(out, "Content-Length", std::to_string(*head.contentLength));
  out += "\r\n";
}

}  // namespace ferrox::detail
