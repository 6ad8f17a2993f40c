#pragma once
// The head of an HTTP/1.1 request, as every client of ferrox's writes it: the local hop,
// the service calls and the WebSocket handshake.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ferrox {

struct RequestHead {
  std::string_view method;
  std::string_view target;  // as it goes on the wire: a path, or an absolute URL
  std::optional<std::string_view> query;  // after the target and a "?"
  std::string_view host;    // the Host field
  // The URL's user information, sent as Basic Authorization unless a field gives one.
  std::optional<std::string_view> userinfo;
  bool dropCredentials = false;  // leave out the fields that carry credentials or cookies
  std::string_view referer;      // replaces any Referer field when not empty
  bool askGzip = false;          // Accept-Encoding: gzip
  std::string_view proxyAuthorization;  // for a request handed to a proxy
  std::optional<std::size_t> contentLength;
};

namespace detail {
struct HeadFieldState {
  bool userAgent = false;
  bool authorization = false;
};
// Appends one of the caller's fields, unless the head's rules leave it out.
void appendCallerField(std::string& out, const RequestHead& head, std::string_view name,
                       std::string_view value, HeadFieldState& state);
void beginRequestHead(std::string& out, const RequestHead& head);
void endRequestHead(std::string& out, const RequestHead& head, const HeadFieldState& state);
}  // namespace detail

// Replaces `out` with the head: the request line, Host, `fields` in their order (any
// range of name and value pairs), then the head's own fields: ferrox's User-Agent unless
// the fields name one (an empty one sends none), Referer, Accept-Encoding, the
// Authorization of the user information, Proxy-Authorization and Content-Length.
// An empty Accept-Encoding field is not sent.
template <class Fields>
void writeRequestHead(std::string& out, const RequestHead& head, const Fields& fields) {
  detail::beginRequestHead(out, head);
  detail::HeadFieldState state;
  for (const auto& [name, value] : fields)
    detail::appendCallerField(out, head, name, value, state);
  detail::endRequestHead(out, head, state);
}

}  // namespace ferrox
