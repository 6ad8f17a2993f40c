#include "net/dial.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/text.hpp"
#include "net/answer_parser.hpp"
#include "net/as_tuple.hpp"
#include "net/lookup.hpp"
#include "net/proxy.hpp"
#include "net/request_head.hpp"
#include "net/socket_stream.hpp"
#include "net/tcp_keepalive.hpp"
#include "net/tls_context.hpp"
#include "net/tls_socket.hpp"
#include "net/write_now.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// The socket a dial under way would close if its context ended.
struct SocketWatch {
  tcp::socket* socket = nullptr;
};

// The dial's own socket, which its context closes until the dial is over.
class TcpStream final : public SocketStream {
 public:
  TcpStream(tcp::socket socket, SocketWatch& watch) : SocketStream(std::move(socket)), watch_(&watch) {
    watch.socket = &this->socket();
  }
  ~TcpStream() override { release(); }
  // The dial is over: its context no longer closes this socket.
  void release() {
    if (watch_ && watch_->socket == &socket()) watch_->socket = nullptr;
    watch_ = nullptr;
  }

 private:
  SocketWatch* watch_;
};

// TLS over any stream, a proxy's TLS tunnel included.
class TlsStream final : public AnyStream::Impl {
 public:
  TlsStream(AnyStream next, std::shared_ptr<ssl::context> context)
      : context_(std::move(context)), tls_(std::move(next), *context_) {}
  ssl::stream<AnyStream>& tls() { return tls_; }

  executor_type executor() override { return tls_.get_executor(); }
  void readSome(BufferList<net::mutable_buffer> buffers, AnyStream::IoHandler h) override {
    tls_.async_read_some(buffers, std::move(h));
  }
  void writeSome(BufferList<net::const_buffer> buffers, AnyStream::IoHandler h) override {
    tls_.async_write_some(buffers, std::move(h));
  }
  std::size_t writeNow(BufferList<net::const_buffer>, boost::system::error_code& ec) override {
    ec = {};
    return 0;
  }
  void close() override { tls_.next_layer().close(); }
  int nativeHandle() override { return tls_.next_layer().nativeHandle(); }

 private:
  std::shared_ptr<ssl::context> context_;  // outlives the stream that uses it
  ssl::stream<AnyStream> tls_;
};

std::string hostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// TLS over `next` to `host`, its certificate checked for that name.
net::awaitable<Result<AnyStream>> startTls(AnyStream next, const std::string& host,
                                           std::string_view what) {
  auto context = makeTlsClientContext();
  if (!context) co_return context.error();
  auto owned = std::make_unique<TlsStream>(std::move(next), std::move(*context));
  auto& tls = owned->tls();
  if (auto named = setTlsServerName(tls.native_handle(), host); !named) co_return named.error();
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asTuple);
  if (ec) co_return Error(tlsHandshakeFailure(what, tls.native_handle(), ec));
  co_return AnyStream(std::move(owned));
}

// Asks the proxy on `stream` for a tunnel to `authority` (host:port).
net::awaitable<Result<void>> openTunnel(AnyStream& stream, const std::string& authority,
                                        const ProxyServer& proxy) {
  std::string head;
  writeRequestHead(head,
                   RequestHead{.method = "CONNECT",
                               .target = authority,
                               .host = authority,
                               .proxyAuthorization = proxy.authorization},
                   std::initializer_list<std::pair<std::string_view, std::string_view>>{});
  auto [wec, written] = co_await net::async_write(stream, net::buffer(head), asTuple);
  if (wec) co_return Error("proxyconnect: " + wec.message());
  beast::flat_buffer buffer;
  BodySink none;
  AnswerParser parser(none, nullptr);
  parser.skip(true);  // an answer to CONNECT has no body; the tunnel follows
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, asTuple);
  if (rec == http::error::end_of_stream || rec == net::error::eof)
    co_return Error("proxyconnect: EOF");
  if (rec) co_return Error("proxyconnect: " + rec.message());
  if (parser.status != 200) {
    co_return Error("proxyconnect: proxy refused the tunnel: " + std::to_string(parser.status) +
                    " " + parser.reason);
  }
  co_return Result<void>{};
}

net::awaitable<Result<Connection>> dialNow(const Context& ctx, const Url& url,
                                           DialSettings settings, SocketWatch& watch) {
  const bool secure = equalsIgnoreCase(url.scheme, "https");
  const std::string host = url.bareHost();
  const std::string port = url.port.empty() ? (secure ? "443" : "80") : url.port;
  auto proxy = proxyServerFor(url.str());
  if (!proxy) co_return proxy.error();

  const std::string& firstHost = *proxy ? (*proxy)->host : host;
  const std::string& firstPort = *proxy ? (*proxy)->port : port;
  const std::string where = hostPort(firstHost, firstPort);
  Lookup lookup;
  auto stopLookup = ctx.onDone([&lookup] { lookup.cancel(); });
  auto endpoints = co_await lookup.resolve(firstHost, firstPort);
  if (ctx.done()) co_return ctx.err();
  if (!endpoints)
    co_return Error("dial tcp " + where + ": lookup " + firstHost + ": " +
                    endpoints.error().text());

  tcp::socket socket(co_await net::this_coro::executor);
  watch.socket = &socket;
  // Named: g++ 12 destroys a temporary made in a co_await twice.
  const std::function<bool()> ended = [&ctx] { return ctx.done(); };
  beast::error_code ec = co_await connectInTurn(socket, *endpoints, ended);
  if (ctx.done()) co_return ctx.err();
  if (ec) co_return Error("dial tcp " + where + ": " + ec.message());
  // Writes leave whole: a request's head and body in one, and on the tunnel every
  // message that became ready in one turn of the loop. Nagle's algorithm would hold a
  // small one back until the last was acknowledged, a round trip more over a real link.
  // A socket that refuses an option still works, so a failure does not end the dial.
  socket.set_option(tcp::no_delay(true), ec);
  if (settings.keepAlive) (void)enableKeepAlive(socket.native_handle());

  Connection connection;
  auto tcp = std::make_unique<TcpStream>(std::move(socket), watch);
  auto* bottom = tcp.get();
  connection.stream = AnyStream(std::move(tcp));
  if (*proxy) {
    const ProxyServer& server = **proxy;
    if (server.secure) {
      auto tls =
          co_await startTls(std::move(connection.stream), server.host, "proxy tls handshake");
      if (ctx.done()) co_return ctx.err();
      if (!tls) co_return tls.error();
      connection.stream = std::move(*tls);
    }
    if (!secure && !settings.alwaysTunnel) {
      connection.forwarded = true;
      connection.proxyAuthorization = server.authorization;
      bottom->release();
      co_return connection;
    }
    auto tunnel = co_await openTunnel(connection.stream, hostPort(host, port), server);
    if (ctx.done()) co_return ctx.err();
    if (!tunnel) co_return tunnel.error();
  }
  if (secure) {
    Result<AnyStream> tls = Error("");
    if (*proxy && (*proxy)->secure) {
      tls = co_await startTls(std::move(connection.stream), host, "tls handshake");
    } else {
      // Straight over the socket: the tunnel's path, the one that carries every request.
      auto context = makeTlsClientContext();
      if (!context) co_return context.error();
      tls = co_await startTlsOnSocket(std::move(connection.stream), bottom->socket(),
                                      std::move(*context), host, "tls handshake");
    }
    if (ctx.done()) co_return ctx.err();
    if (!tls) co_return tls.error();
    connection.stream = std::move(*tls);
  }
  bottom->release();
  co_return connection;
}

}  // namespace

bool idleConnectionUsable(int fd) {
  char byte;
  auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

net::awaitable<beast::error_code> connectInTurn(tcp::socket& socket, const Endpoints& endpoints,
                                                const std::function<bool()>& stopped,
                                                tcp::endpoint* failedAt) {
  beast::error_code ec = net::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (!ec) std::tie(ec) = co_await socket.async_connect(endpoint, asTuple);
    if (!ec || stopped()) break;
    if (failedAt) *failedAt = endpoint;
  }
  co_return ec;
}

net::awaitable<Result<Connection>> dial(const Context& ctx, const Url& url, DialSettings settings) {
  if (ctx.done()) co_return ctx.err();
  // Whatever the dial is doing when `ctx` ends, closing its socket ends it.
  SocketWatch watch;
  auto hook = ctx.onDone([&watch] {
    boost::system::error_code ignored;
    if (watch.socket) watch.socket->close(ignored);
  });
  co_return co_await dialNow(ctx, url, settings, watch);
}

}  // namespace ferrox
