#include "client/ws_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/build_info.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "client/proxy.hpp"
#include "net/tls_context.hpp"
#include "protocol/base64.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto asTuple = net::as_tuple(net::use_awaitable);

// A TCP stream whose closing handshake gives up after a limit: a peer that takes our close
// frame but keeps the TCP connection open must not hold a read forever.
class TunnelTcp : public beast::tcp_stream {
 public:
  TunnelTcp(const net::any_io_executor& ex, std::chrono::milliseconds closeLimit)
      : beast::tcp_stream(ex), closeLimit_(closeLimit) {}
  TunnelTcp(TunnelTcp&&) = default;

  // Closes the socket if the close exchange is not over within the limit.
  void armCloseGuard() {
    guard_ = std::make_shared<net::steady_timer>(get_executor(), closeLimit_);
    guard_->async_wait([this, alive = std::weak_ptr(guard_)](const beast::error_code& ec) {
      if (ec || !alive.lock()) return;
      beast::error_code ignored;
      socket().close(ignored);
    });
  }

 private:
  std::chrono::milliseconds closeLimit_;
  std::shared_ptr<net::steady_timer> guard_;
};

// Beast ends a connection that saw a close frame, a protocol error or an oversized
// message with this teardown; it is found by argument-dependent lookup. Bounded by the
// guard, and its own failure is not the reason the read failed, so it reports success.
template <class Handler>
void async_teardown(beast::role_type role, TunnelTcp& stream, Handler&& handler) {
  stream.armCloseGuard();
  websocket::async_teardown(
      role, stream.socket(),
      [h = std::forward<Handler>(handler)](beast::error_code) mutable { h(beast::error_code{}); });
}

template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<TunnelTcp>& stream, Handler&& handler) {
  stream.next_layer().armCloseGuard();
  boost::beast::async_teardown(
      role, stream,
      [h = std::forward<Handler>(handler)](beast::error_code) mutable { h(beast::error_code{}); });
}

struct ParsedURL {
  std::string scheme;    // lower case
  bool secure = false;   // wss or https
  std::string userinfo;  // before "@", still percent-encoded
  std::string host;      // without brackets
  std::string port;      // always set
  std::string hostHeader;
  std::string target;  // path and query, never empty
};

bool isIPv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

Result<ParsedURL> parseURL(std::string_view url, bool proxy = false) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Error("malformed URL " + quoted(url));
  ParsedURL u;
  u.scheme = asciiLower(url.substr(0, sep));
  if (u.scheme == "ws" || u.scheme == "http") {
    u.secure = false;
  } else if (!proxy && (u.scheme == "wss" || u.scheme == "https")) {
    u.secure = true;
  } else {
    return Error("unsupported URL scheme " + quoted(u.scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (target.empty() || target.front() != '/')
    u.target = "/" + std::string(target);
  else
    u.target = std::string(target);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("malformed URL " + quoted(url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("malformed URL " + quoted(url));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error("missing host in URL " + quoted(url));
  u.host = std::string(host);
  u.hostHeader = isIPv6Literal(host) ? "[" + u.host + "]" : u.host;
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
      return Error("invalid port " + quoted(port) + " in URL " + quoted(url));
    }
    u.port = std::string(port);
    u.hostHeader += ":" + u.port;
  } else {
    u.port = u.secure ? "443" : "80";
  }
  return u;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Where a redirect's Location leads, relative to the URL that was asked for.
std::string resolveLocation(const ParsedURL& from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  std::string origin = from.scheme + "://" + from.hostHeader;
  if (location.substr(0, 2) == "//") return from.scheme + ":" + std::string(location);
  if (!location.empty() && location.front() == '/') return origin + std::string(location);
  std::string path = from.target.substr(0, from.target.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

std::string describe(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) return "EOF";
  return ec.message();
}

template <class Stream>
class WsConnectionImpl final : public WsConnection,
                               public std::enable_shared_from_this<WsConnectionImpl<Stream>> {
 public:
  WsConnectionImpl(std::unique_ptr<Stream> ws, std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(std::move(ws)) {}

  ~WsConnectionImpl() override {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  void setReadLimit(std::size_t bytes) override {
    limit_ = bytes;
    ws_->read_message_max(bytes);
  }

  net::awaitable<Result<std::string>> read(const Context& ctxRef) override {
    Context ctx = ctxRef;
    auto self = this->shared_from_this();
    if (closed_) co_return Error("failed to read: use of closed connection");
    auto hook = ctx.onDone([this] { closeNow(); });
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, asTuple);
    if (ctx.done()) co_return Error::wrap("failed to read", ctx.err());
    if (ec) co_return Error("failed to read: " + describeReadError(ec));
    co_return beast::buffers_to_string(buffer.data());
  }

  void write(std::string text, std::function<void(Result<void>)> done) override {
    queue_.push_back(Pending{std::move(text), std::move(done)});
    if (!writing_) writeNext();
  }

  void closeNow() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  struct Pending {
    std::string text;
    std::function<void(Result<void>)> done;
  };

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    if (closed_) {
      // Completions are posted so a writer never re-enters its own caller.
      net::post(ws_->get_executor(), [self = this->shared_from_this()] {
        auto item = std::move(self->queue_.front());
        self->queue_.pop_front();
        item.done(Error("failed to write: use of closed connection"));
        self->writeNext();
      });
      return;
    }
    ws_->async_write(net::buffer(queue_.front().text),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       auto item = std::move(self->queue_.front());
                       self->queue_.pop_front();
                       if (self->closed_) {
                         item.done(Error("failed to write: use of closed connection"));
                       } else if (ec) {
                         item.done(Error("failed to write: " + describe(ec)));
                       } else {
                         item.done({});
                       }
                       self->writeNext();
                     });
  }

  std::string describeReadError(const beast::error_code& ec) {
    if (ec == websocket::error::message_too_big) {
      return "read limited at " + std::to_string(limit_ + 1) + " bytes";
    }
    if (ec == websocket::error::closed) {
      const auto& reason = ws_->reason();
      if (reason.code == websocket::close_code::none)
        return "received close frame without a status code";
      return "received close frame: status = " + std::to_string(reason.code) + " and reason = " +
             quoted(std::string_view(reason.reason.data(), reason.reason.size()));
    }
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      return "failed to read frame header: EOF";
    }
    return ec.message();
  }

  std::shared_ptr<ssl::context> tls_;  // must outlive the stream that uses it
  std::unique_ptr<Stream> ws_;
  std::size_t limit_ = 0;
  bool closed_ = false;
  bool writing_ = false;
  std::deque<Pending> queue_;  // deque: the front's text stays put while it is written
};

struct Redirect {
  std::string location;
};
using DialOutcome = std::variant<std::shared_ptr<WsConnection>, Error, Redirect>;

template <class Stream>
net::awaitable<DialOutcome> upgrade(std::unique_ptr<Stream> ws, std::shared_ptr<ssl::context> tls,
                                    ParsedURL url, std::string authorization) {
  ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  ws->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.set(http::field::user_agent, "ferrox/" + std::string(buildVersion));
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
  }));
  // One frame per message; a 14 MB answer must not go out as thousands of fragments.
  ws->auto_fragment(false);
  ws->text(true);

  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, url.hostHeader, url.target, asTuple);
  if (ec == websocket::error::upgrade_declined) {
    int status = res.result_int();
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && res.find(http::field::location) != res.end()) {
      co_return Redirect{std::string(res[http::field::location])};
    }
    co_return Error("expected handshake response status code 101 but got " +
                    std::to_string(status));
  }
  if (ec) {
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
      co_return Error(ec.message());
    }
    co_return Error("failed to read handshake response: " + describe(ec));
  }
  // Beast leaves these two to us: we offered neither a subprotocol nor an extension.
  if (auto it = res.find(http::field::sec_websocket_protocol);
      it != res.end() && !trimmed(it->value()).empty()) {
    co_return Error("unexpected Sec-WebSocket-Protocol from server: " + quoted(it->value()));
  }
  if (auto it = res.find(http::field::sec_websocket_extensions); it != res.end()) {
    std::string_view list = it->value();
    bool any = false;
    while (!list.empty()) {
      auto comma = list.find(',');
      if (!trimmed(list.substr(0, comma)).empty()) any = true;
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    if (any)
      co_return Error("unexpected Sec-WebSocket-Extensions from server: " + quoted(it->value()));
  }
  co_return std::make_shared<WsConnectionImpl<Stream>>(std::move(ws), std::move(tls));
}

// Asks an HTTP proxy for a tunnel to `authority` (host:port).
net::awaitable<Result<void>> proxyConnect(TunnelTcp& stream, const std::string& authority,
                                          const std::string& userinfo) {
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  req.set(http::field::user_agent, "ferrox/" + std::string(buildVersion));
  if (!userinfo.empty()) {
    req.set(http::field::proxy_authorization, "Basic " + base64Encode(percentDecode(userinfo)));
  }
  auto [wec, written] = co_await http::async_write(stream, req, asTuple);
  if (wec) co_return Error("proxyconnect: " + describe(wec));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body; the tunnel follows
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, asTuple);
  if (rec) co_return Error("proxyconnect: " + describe(rec));
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    co_return Error("proxyconnect: proxy refused the tunnel: " + std::to_string(res.result_int()) +
                    " " + std::string(res.reason()));
  }
  co_return Result<void>{};
}

net::awaitable<DialOutcome> dialOnce(Context ctx, std::string rawURL, DialOptions options) {
  auto parsed = parseURL(rawURL);
  if (!parsed) co_return parsed.error();
  const ParsedURL& url = *parsed;

  std::optional<ParsedURL> proxy;
  if (std::string proxyURL = proxyForURL(rawURL); !proxyURL.empty()) {
    if (proxyURL.find("://") == std::string::npos) proxyURL = "http://" + proxyURL;
    auto p = parseURL(proxyURL, true);
    if (!p) co_return Error("proxy: " + p.error().text());
    proxy = std::move(*p);
  }

  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  TunnelTcp stream(ex, options.closeLimit);
  tcp::socket* socket = &stream.socket();
  auto hook = ctx.onDone([&] {
    resolver.cancel();
    beast::error_code ignored;
    socket->close(ignored);
  });

  const ParsedURL& first = proxy ? *proxy : url;
  std::string where =
      (isIPv6Literal(first.host) ? "[" + first.host + "]" : first.host) + ":" + first.port;
  auto [rec, endpoints] = co_await resolver.async_resolve(first.host, first.port, asTuple);
  if (ctx.done()) co_return ctx.err();
  if (rec) co_return Error("dial tcp " + where + ": lookup " + first.host + ": " + rec.message());
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, asTuple);
  if (ctx.done()) co_return ctx.err();
  if (cec) co_return Error("dial tcp " + where + ": " + cec.message());
  if (proxy) {
    std::string authority =
        (isIPv6Literal(url.host) ? "[" + url.host + "]" : url.host) + ":" + url.port;
    auto tunnel = co_await proxyConnect(stream, authority, proxy->userinfo);
    if (ctx.done()) co_return ctx.err();
    if (!tunnel) co_return tunnel.error();
  }

  if (!url.secure) {
    auto ws = std::make_unique<websocket::stream<TunnelTcp>>(std::move(stream));
    socket = &beast::get_lowest_layer(*ws).socket();
    co_return co_await upgrade(std::move(ws), nullptr, url, options.authorization);
  }

  auto tls = makeTlsClientContext();
  auto ws = std::make_unique<websocket::stream<ssl::stream<TunnelTcp>>>(std::move(stream), *tls);
  socket = &beast::get_lowest_layer(*ws).socket();
  auto& tlsStream = ws->next_layer();
  if (auto named = setTlsServerName(tlsStream.native_handle(), url.host); !named)
    co_return named.error();
  auto [hec] = co_await tlsStream.async_handshake(ssl::stream_base::client, asTuple);
  if (ctx.done()) co_return ctx.err();
  if (hec) co_return Error("tls handshake: " + describe(hec));
  co_return co_await upgrade(std::move(ws), std::move(tls), url, options.authorization);
}

}  // namespace

net::awaitable<Result<std::shared_ptr<WsConnection>>> dialWebSocket(const Context& ctxRef,
                                                                    std::string url,
                                                                    DialOptions options) {
  Context ctx = ctxRef;
  for (int requests = 1;; ++requests) {
    auto outcome = co_await dialOnce(ctx, url, options);
    if (ctx.done()) {
      if (auto* conn = std::get_if<std::shared_ptr<WsConnection>>(&outcome)) (*conn)->closeNow();
      co_return Error::wrap("failed to WebSocket dial", ctx.err());
    }
    if (auto* conn = std::get_if<std::shared_ptr<WsConnection>>(&outcome))
      co_return std::move(*conn);
    if (auto* err = std::get_if<Error>(&outcome))
      co_return Error::wrap("failed to WebSocket dial", *err);
    if (requests >= 10) co_return Error("failed to WebSocket dial: stopped after 10 redirects");
    auto from = parseURL(url);
    url = resolveLocation(*from, std::get<Redirect>(outcome).location);
  }
}

}  // namespace ferrox
