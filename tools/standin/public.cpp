// The public listener: finds the tunnel by the Host name, hands the request to its
// client as a "request" message and answers with the "response" that comes back.

#include <array>
#include <charconv>
#include <memory>
#include <tuple>

#include <boost/beast/core/buffers_suffix.hpp>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "protocol/base64.hpp"
#include "protocol/http_fields.hpp"
#include "service.hpp"
#include "stream.hpp"
#include "web_text.hpp"

namespace standin {

namespace {

// The client refuses messages over 10 MiB, and Base64 grows a body by 4/3: request
// bodies must stay under 7.5 MiB.
constexpr std::size_t kMaxClientInbound = 10'485'760;
constexpr std::size_t kMaxPublicBody = kMaxClientInbound / 4 * 3;
constexpr auto kPublicIdle = std::chrono::seconds(120);

// Fields that belong to one connection, not to the request or answer itself.
bool hopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Te",
      "Trailer",    "Upgrade",    "Expect",           "Content-Length"};
  // Lengths first: this runs for every field of every answer, and few lengths match.
  for (std::string_view h : kNames)
    if (name.size() == h.size() && ferrox::equalsIgnoreCase(name, h)) return true;
  return false;
}

// Fields of a public request that the stand-in has dealt with itself: the body's framing
// (the message carries the body whole) and Expect, which it answered. All others reach
// the client as they came, a WebSocket handshake's included: the client makes the answer.
bool consumedHere(std::string_view canonicalName) {
  return canonicalName == "Content-Length" || canonicalName == "Transfer-Encoding" ||
         canonicalName == "Expect";
}

void appendStatusLine(std::string& head, unsigned version, unsigned status) {
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  head.append(digits, end);
  head += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
}

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

// One of the stand-in's own responses as it goes on the wire.
PublicAnswer laidOut(Response res) {
  PublicAnswer out;
  out.head.reserve(256);
  appendStatusLine(out.head, res.version(), res.result_int());
  for (const auto& field : res) {
    auto name = field.name_string();
    auto value = field.value();
    appendField(out.head, {name.data(), name.size()}, {value.data(), value.size()});
  }
  out.head += "\r\n";
  out.keepAlive = res.keep_alive();
  out.body = std::move(res.body());
  return out;
}

Response textReply(const Request& req, http::status status, std::string text) {
  return reply(req, status, "text/plain; charset=utf-8", std::move(text) + "\n");
}

// The client's answer as an HTTP response, or nullopt when it cannot be one. Its fields
// go from the message straight into the head, in the message's order, then the
// connection's field and the length, where Beast would put them: a Beast response would
// store every field and its serializer walk them a piece at a time, which cost more than
// the rest of a small answer. The body moves over: it was decoded once, straight from
// the message text.
std::optional<PublicAnswer> toHttp(const Request& req, ferrox::InboundResponse& answer) {
  const auto& message = answer.Response;
  if (message.Status < 200 || message.Status > 999) return std::nullopt;
  PublicAnswer out;
  out.head.reserve(256);
  appendStatusLine(out.head, req.version(), static_cast<unsigned>(message.Status));
  std::optional<std::uint64_t> headLength;
  for (const auto& [name, value] : message.Headers) {
    if (!ferrox::isHttpToken(name) || !ferrox::isValidHeaderValue(value)) return std::nullopt;
    if (ferrox::equalsIgnoreCase(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) headLength = n;
    }
    if (!hopByHop(name)) appendField(out.head, name, value);
  }
  if (answer.bodyInvalid) return std::nullopt;
  out.keepAlive = req.keep_alive();
  if (req.version() == 10 && out.keepAlive) appendField(out.head, "Connection", "keep-alive");
  if (req.version() != 10 && !out.keepAlive) appendField(out.head, "Connection", "close");
  auto status = message.Status;
  std::optional<std::uint64_t> length;
  if (req.method() == http::verb::head) {
    // The answer to HEAD has no body but tells the length a GET would get.
    length = headLength;
  } else if (status != 204 && status != 304) {
    out.body = std::move(answer.body);
    length = out.body.size();
  }
  if (length) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *length).ptr;
    appendField(out.head, "Content-Length", std::string_view(digits, end - digits));
  }
  out.head += "\r\n";
  return out;
}

// A public client's connection. It is closed once nothing has moved on it for
// kPublicIdle while no answer is being awaited from the tunnel. One timer watches it
// for its whole life: a timer set and cancelled around every read and write cost more
// than the rest of the stand-in's work on a small request.
struct PublicConnection {
  explicit PublicConnection(ferrox::AnyStream s)
      : stream(std::move(s)), idle(stream.get_executor()) {}

  void active() { lastActive = std::chrono::steady_clock::now(); }

  ferrox::AnyStream stream;
  net::steady_timer idle;
  std::chrono::steady_clock::time_point lastActive = std::chrono::steady_clock::now();
  bool awaitingTunnel = false;
};

void watchIdle(const std::shared_ptr<PublicConnection>& conn) {
  conn->idle.expires_at(conn->lastActive + kPublicIdle);
  conn->idle.async_wait([weak = std::weak_ptr(conn)](const boost::system::error_code& ec) {
    auto conn = weak.lock();
    if (ec || !conn) return;
    if (conn->awaitingTunnel) conn->active();
    if (std::chrono::steady_clock::now() - conn->lastActive < kPublicIdle) {
      watchIdle(conn);
      return;
    }
    conn->stream.close();  // ends the read or write under way
  });
}

}  // namespace

net::awaitable<void> Service::servePublic(ferrox::AnyStream accepted) {
  auto conn = std::make_shared<PublicConnection>(std::move(accepted));
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
  watchIdle(conn);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxPublicBody);
    auto [hec, hn] =
        co_await http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    boost::system::error_code ec = hec;
    if (!ec && parser.get()[http::field::expect] == "100-continue") {
      // Large uploads (curl's among them) wait for this before sending the body.
      http::response<http::empty_body> go(http::status::continue_, 11);
      auto [cec, cn] = co_await http::async_write(stream, go, net::as_tuple(net::use_awaitable));
      ec = cec;
    }
    // A request without a body is complete with its head: no read to wait for.
    if (!ec && !parser.is_done()) {
      auto [bec, bn] =
          co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
      ec = bec;
    }
    if (ec) {
      Request head;
      head.version(11);
      std::optional<Response> refusal;
      if (ec == http::error::body_limit)
        refusal = textReply(
            head, http::status::payload_too_large,
            "request body too large (limit " + std::to_string(kMaxPublicBody) + " bytes)");
      else if (ec == http::error::header_limit)
        refusal = textReply(head, http::status::request_header_fields_too_large,
                            "request header too large");
      else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        refusal = textReply(head, http::status::bad_request, "malformed request");
      if (refusal) {
        refusal->keep_alive(false);
        co_await http::async_write(stream, *refusal, net::as_tuple(net::use_awaitable));
      }
      break;
    }
    Request req = parser.release();
    conn->awaitingTunnel = true;
    auto answer = co_await forwardPublic(req);
    conn->awaitingTunnel = false;
    conn->active();
    std::array<net::const_buffer, 2> pieces{net::buffer(answer.head), net::buffer(answer.body)};
    // Straight into the send buffer, which nearly always has room; only the rest waits
    // (all of it under TLS).
    boost::system::error_code wec;
    const std::size_t sent = stream.writeNow(pieces, wec);
    if (!wec && sent < net::buffer_size(pieces)) {
      beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(pieces);
      rest.consume(sent);
      std::tie(wec, std::ignore) =
          co_await net::async_write(stream, rest, net::as_tuple(net::use_awaitable));
    }
    if (wec || !answer.keepAlive) break;
    conn->active();
  }
  shutdownSocket(stream, tcp::socket::shutdown_send);
}

net::awaitable<PublicAnswer> Service::forwardPublic(Request& req) {
  auto slug = slugFromHost(req[http::field::host]);
  auto found = tunnels_.find(slug);
  if (found == tunnels_.end()) {
    if (pastSlugs_.contains(slug))
      co_return laidOut(textReply(req, http::status::bad_gateway,
                                  "tunnel " + ferrox::quoted(slug) + " is not connected"));
    co_return laidOut(textReply(
        req, http::status::not_found,
        slug.empty() ? std::string("no tunnel here: use ") + (publicTls() ? "https" : "http") +
                           "://SLUG.localhost:" + std::to_string(publicPort_) + "/"
                     : "tunnel " + ferrox::quoted(slug) + " not found"));
  }
  auto tunnel = found->second;

  auto requestID = "r" + std::to_string(nextRequestID_++);
  ferrox::HeaderMap headers;
  for (const auto& field : req) {
    auto name = ferrox::canonicalHeaderName(field.name_string());
    if (consumedHere(name)) continue;
    auto [it, fresh] = headers.try_emplace(std::move(name), field.value());
    if (!fresh) it->second.append(", ").append(field.value());
  }
  // The message is written straight into the tunnel's queue, the body Base64-encoded
  // from the request as it goes.
  auto& queue = beginFrame(*tunnel);
  auto before = queue.size();
  ferrox::encodeRequestTo(queue, requestID, req.method_string(), req.target(), headers, req.body());
  if (queue.size() - before > kMaxClientInbound) {
    dropFrame(*tunnel);
    co_return laidOut(
        textReply(req, http::status::payload_too_large, "request too large for the tunnel"));
  }
  req.body().clear();
  req.body().shrink_to_fit();

  auto pending = std::make_shared<Pending>(io_.get_executor());
  tunnel->pending[requestID] = pending;
  endFrame(tunnel, Opcode::Text);
  pending->timer.expires_after(options_.responseTimeout);
  co_await pending->timer.async_wait(net::as_tuple(net::use_awaitable));
  tunnel->pending.erase(requestID);

  if (pending->response) {
    if (auto answer = toHttp(req, *pending->response)) co_return std::move(*answer);
    co_return laidOut(
        textReply(req, http::status::bad_gateway, "invalid response from the tunnel"));
  }
  if (pending->tunnelGone)
    co_return laidOut(textReply(req, http::status::bad_gateway,
                                "tunnel " + ferrox::quoted(slug) + " disconnected"));
  co_return laidOut(textReply(req, http::status::gateway_timeout,
                              "tunnel " + ferrox::quoted(slug) + " did not answer in time"));
}

}  // namespace standin
