#include "net/websocket.hpp"


#include <openssl/sha.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "net/answer_parser.hpp"
#include "net/as_tuple.hpp"
#include "net/dial.hpp"
#include "net/redirect.hpp"
#include "net/random_bytes.hpp"
#include "net/request_head.hpp"
#include "net/stream.hpp"
#include "net/url.hpp"
#include "net/ws_connection.hpp"
#include "protocol/base64.hpp"
#include "protocol/http_fields.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A refused handshake's body is read this far, for this long, and dropped.
constexpr std::size_t kRefusalBody = 1024;
constexpr auto kRefusalLimit = std::chrono::seconds(3);
// The handshake answer's head: a few short fields are all it needs.
constexpr std::uint32_t kHandshakeHeadLimit = 64 * 1024;

std::string describe(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) return "EOF";
  return ec.message();
}

// The value RFC 6455 derives from the key sent: Base64 of the SHA-1 of the key followed
// by the protocol's fixed GUID.
std::string expectedAccept(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string_view fieldOf(const HeaderMap& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string_view{} : std::string_view(it->second);
}

// The handshake follows ws and wss Locations too, carries the key to the same host only
// and names no Referer.
// clang-format off: the rules side by side, as a table.
constexpr RedirectRules kHandshakeRedirects{
    .maxRequests = 10, .credentials = CredentialRule::Hosts::Same, .withinOrigin = false,
    .answerSetCookie = false, .referer = false, .dropContentTypeWithBody = false,
    .websocketSchemes = true};
// clang-format on

struct Redirect {
  std::string location;
};
using DialOutcome = std::variant<std::shared_ptr<WsConnection>, Error, Redirect>;

// Reads and drops what a refused handshake's answer has of a body, up to its cap and its
// time, and closes the connection.
net::awaitable<void> dropRefusalBody(AnyStream& stream, beast::flat_buffer& buffer) {
  std::size_t read = buffer.size();
  net::steady_timer limit(stream.get_executor(), kRefusalLimit);
  limit.async_wait([&stream](const beast::error_code& ec) {
    if (!ec) stream.close();
  });
  std::array<char, kRefusalBody> sink;
  while (read < kRefusalBody) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink.data(), kRefusalBody - read),
                                                   asTuple);
    if (ec) break;
    read += n;
  }
  limit.cancel();
  stream.close();
}

// Sends the handshake over `stream` and checks its answer.
net::awaitable<DialOutcome> upgrade(AnyStream& stream, const Url& url,
                                    const std::string& authorization,
                                    std::chrono::milliseconds closeLimit, RandomBytes& random) {
  const auto keyBytes = random.next<16>();
  const std::string key =
      base64Encode(std::string_view(reinterpret_cast<const char*>(keyBytes.data()), 16));
  // Bytes that cannot stand in a request line (a blank in the slug) go out escaped.
  const std::string target = escapeRequestPath(url.path.empty() ? "/" : url.path);
  std::optional<std::string> query;
  if (url.query) query = escapeRequestQuery(*url.query);
  const std::string host = url.hostPort();
  std::vector<std::pair<std::string_view, std::string_view>> fields{
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", key},
      {"Sec-WebSocket-Version", "13"}};
  if (!authorization.empty()) fields.emplace_back("Authorization", authorization);
  std::string head;
  writeRequestHead(head,
                   RequestHead{.method = "GET",
                               .target = target,
                               .query = query ? std::optional<std::string_view>(*query)
                                              : std::nullopt,
                               .host = host},
                   fields);
  if (auto [ec, n] = co_await net::async_write(stream, net::buffer(head), asTuple); ec)
    co_return Error("failed to write handshake request: " + describe(ec));

  beast::flat_buffer buffer;
  BodySink sink;
  std::optional<AnswerParser> parser;
  do {
    parser.emplace(sink, nullptr);
    parser->header_limit(kHandshakeHeadLimit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, asTuple);
    if (ec) co_return Error("failed to read handshake response: " + describe(ec));
  } while (isInterim(parser->status));

  const HeaderMap fieldsSeen = parser->fields.toMap();
  if (parser->status != 101) {
    if (isRedirectStatus(parser->status) && parser->location && !parser->location->empty())
      co_return Redirect{std::move(*parser->location)};
    co_await dropRefusalBody(stream, buffer);
    co_return Error("expected handshake response status code 101 but got " +
                    std::to_string(parser->status));
  }
  if (!hasListItem(fieldOf(fieldsSeen, "Connection"), "upgrade"))
    co_return Error("handshake response has no \"Connection: Upgrade\"");
  if (!hasListItem(fieldOf(fieldsSeen, "Upgrade"), "websocket"))
    co_return Error("handshake response has no \"Upgrade: websocket\"");
  if (fieldOf(fieldsSeen, "Sec-Websocket-Accept") != expectedAccept(key))
    co_return Error("handshake response has a wrong Sec-WebSocket-Accept");
  // We offered neither a subprotocol nor an extension.
  if (auto protocol = fieldOf(fieldsSeen, "Sec-Websocket-Protocol"); !trimmed(protocol).empty())
    co_return Error("unexpected Sec-WebSocket-Protocol from server: " + quoted(protocol));
  if (auto it = fieldsSeen.find("Sec-Websocket-Extensions"); it != fieldsSeen.end()) {
    std::string_view list = it->second;
    bool any = false;
    while (!list.empty()) {
      auto comma = list.find(',');
      if (!trimmed(list.substr(0, comma)).empty()) any = true;
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    if (any)
      co_return Error("unexpected Sec-WebSocket-Extensions from server: " + quoted(it->second));
  }
  co_return makeWsConnection(std::move(stream), std::move(buffer), closeLimit);
}

// The URL as the dial takes it: ws and wss are asked for as http and https.
Result<Url> handshakeURL(std::string_view text) {
  auto url = parseUrl(text);
  if (!url || url->scheme.empty() || !url->hasAuthority)
    return Error("malformed URL " + quoted(redactedUrl(text)));
  std::string scheme = asciiLower(url->scheme);
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  if (scheme != "http" && scheme != "https")
    return Error("unsupported URL scheme " + quoted(asciiLower(url->scheme)));
  if (url->bareHost().empty()) return Error("missing host in URL " + quoted(redactedUrl(text)));
  url->scheme = scheme;
  url->fragment.reset();
  return url;
}

net::awaitable<DialOutcome> dialOnce(const Context& ctx, const Url& url,
                                     const std::string& authorization,
                                     std::chrono::milliseconds closeLimit, RandomBytes& random) {
  auto connection = co_await dial(ctx, url, {.alwaysTunnel = true, .keepAlive = true});
  if (ctx.done()) co_return ctx.err();
  if (!connection) co_return connection.error();
  AnyStream& stream = connection->stream;
  auto hook = ctx.onDone([&stream] { stream.close(); });
  co_return co_await upgrade(stream, url, authorization, closeLimit, random);
}

}  // namespace

net::awaitable<Result<std::shared_ptr<WsConnection>>> dialWebSocket(const Context& ctxRef,
                                                                    std::string rawURL,
                                                                    DialOptions options) {
  Context ctx = ctxRef;
  const auto failed = [](const Error& why) { return Error::wrap("failed to WebSocket dial", why); };
  // A line break in the key would end the field early and smuggle in another one; refused
  // before anything reaches the wire.
  if (!isValidHeaderValue(options.authorization))
    co_return failed(Error("invalid value for header \"Authorization\""));
  auto first = handshakeURL(rawURL);
  if (!first) co_return failed(first.error());
  Url url = std::move(*first);
  CredentialRule credentials(url, kHandshakeRedirects.credentials);
  bool sendKey = true;
  RandomBytes random;
  for (int requests = 1;; ++requests) {
    // Named before the co_await: g++ 12 mishandles temporaries in an awaited call.
    const std::string key = sendKey ? options.authorization : std::string();
    auto outcome = co_await dialOnce(ctx, url, key, options.closeLimit, random);
    if (ctx.done()) {
      if (auto* conn = std::get_if<std::shared_ptr<WsConnection>>(&outcome)) (*conn)->closeNow();
      co_return failed(ctx.err());
    }
    if (auto* conn = std::get_if<std::shared_ptr<WsConnection>>(&outcome))
      co_return std::move(*conn);
    if (auto* err = std::get_if<Error>(&outcome)) co_return failed(*err);
    NextHop hop = nextHop(url, std::get<Redirect>(outcome).location, 0, requests,
                          kHandshakeRedirects, credentials);
    if (hop.failure) co_return failed(Error(*hop.failure));
    // Once the key stayed behind, it never comes back.
    sendKey = sendKey && hop.credentials;
    url = std::move(hop.url);
  }
}

}  // namespace ferrox
