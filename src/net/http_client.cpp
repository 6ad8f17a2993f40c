#include "net/http_client.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/intrusive/list.hpp>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "net/answer_parser.hpp"
#include "net/dial.hpp"
#include "net/gzip_decoder.hpp"
#include "net/redirect.hpp"
#include "net/request_head.hpp"
#include "net/tls_context.hpp"
#include "net/url.hpp"
#include "net/write_now.hpp"
#include "protocol/http_fields.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto asTuple = net::as_tuple(net::use_awaitable);
// A redirect's own body is read and dropped so that its connection can be reused,
// unless it is longer than this.
constexpr std::size_t kMaxDrained = 64 * 1024;
// A connection's read buffer: small while it waits in the pool, larger while a long
// body streams through it (Beast reads at most 64 KiB at a time).
constexpr std::size_t kSmallBuffer = 8 * 1024;
constexpr std::size_t kLargeBuffer = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
constexpr auto kLookupLifetime = std::chrono::seconds(10);


// Methods that can be sent again without changing their effect (RFC 9110, 9.2.2).
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

bool hasNonEmpty(const HeaderMap& fields, const std::string& name) {
  auto it = fields.find(name);
  return it != fields.end() && !it->second.empty();
}

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

// One connection to a server, plain or TLS, with its own read buffer.
struct Conn {
  explicit Conn(const net::any_io_executor& ex) : socket(ex) {}

  std::string key;  // "http://host:port", the pool it belongs to
  tcp::socket socket;
  std::shared_ptr<ssl::context> tlsContext;  // outlives the stream that uses it
  std::optional<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buffer;
  std::string head;  // the request head being sent, reused from request to request
  bool reused = false;
};

// The time limit of one exchange. When it passes, the connection in use is closed, which
// ends whatever is under way on it. Unlinks itself from its pool's list when it goes.
struct Watch
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  Clock::time_point deadline;
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
  bool fired = false;

  void expire() {
    fired = true;
    beast::error_code ignored;
    if (socket) socket->close(ignored);
    if (resolver) resolver->cancel();
  }
};

// The idle connections, the TLS context and the looked-up addresses of one client.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(HttpLimits limits) : limits(limits) {}

  // Starts the time limit of an exchange. Every exchange of a pool has the same limit,
  // so the list is in the order of the deadlines, and one timer serves them all: no
  // timer is set and cancelled per request.
  void watch(Watch& watch, const net::any_io_executor& ex) {
    watch.deadline = Clock::now() + limits.timeout;
    watches_.push_back(watch);
    if (!sweeper_) sweeper_.emplace(ex);
    if (!sweeping_) sweepAt(watch.deadline);
  }

  // Ends it. The timer stops with the last one, so that a loop run until it has no work
  // left is not held up by it.
  void unwatch(Watch& watch) {
    if (watch.is_linked()) watch.unlink();
    if (watches_.empty() && sweeping_) sweeper_->cancel();
  }

  // The connection used last comes first. `probe`: look whether the server has closed it
  // meanwhile (a system call), for a request that could not be sent again on a new
  // connection if it had; any other request finds out by trying, as it must anyway
  // when the server closes while it is sent.
  std::unique_ptr<Conn> takeIdle(const std::string& key, bool probe) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      --idleCount_;
      if (!probe || idleConnectionUsable(conn->socket.native_handle())) return conn;
    }
    return nullptr;
  }

  void putIdle(std::unique_ptr<Conn> conn) {
    if (limits.maxIdle == 0) return;
    if (conn->buffer.capacity() > kSmallBuffer) {
      conn->buffer.shrink_to_fit();
      conn->buffer.reserve(kSmallBuffer);
    }
    // The head of a request with a long target is not kept for the next one.
    if (conn->head.capacity() > kSmallBuffer) std::string().swap(conn->head);
    auto& list = idle_[conn->key];
    if (idleCount_ >= limits.maxIdle) {
      if (list.empty()) return;  // full with connections to other servers
      list.erase(list.begin());  // the one idle longest
      --idleCount_;
    }
    conn->reused = true;
    list.push_back(std::move(conn));
    ++idleCount_;
  }

  std::shared_ptr<ssl::context> tlsContext() {
    if (!tls_) tls_ = makeTlsClientContext();
    return tls_;
  }

  net::awaitable<Result<std::vector<tcp::endpoint>>> lookup(const std::string& host,
                                                            const std::string& port, Watch& watch) {
    unsigned short portNumber = 0;
    std::from_chars(port.data(), port.data() + port.size(), portNumber);
    beast::error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, portNumber)};

    const bool loopbackName = equalsIgnoreCase(host, "localhost");
    const std::string cacheKey = asciiLower(host) + ":" + port;
    if (loopbackName) {
      auto it = lookups_.find(cacheKey);
      if (it != lookups_.end() && Clock::now() - it->second.at < kLookupLifetime)
        co_return it->second.endpoints;
    }
    tcp::resolver resolver(co_await net::this_coro::executor);
    tcp::resolver::results_type results;
    // No "address configured" filter: it would hide ::1 on a host whose only IPv6
    // address is the loopback.
    const auto flags = tcp::resolver::numeric_service;
    if (loopbackName) {
      // Loopback names come from the system's host table, never from DNS, so the
      // lookup is quick enough to run on the loop, without the resolver's thread.
      results = resolver.resolve(host, port, flags, ec);
    } else {
      watch.resolver = &resolver;
      auto [rec, found] = co_await resolver.async_resolve(host, port, flags, asTuple);
      watch.resolver = nullptr;
      ec = rec;
      results = std::move(found);
    }
    if (ec) co_return Error("dial tcp: lookup " + host + ": " + ec.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (loopbackName) lookups_[cacheKey] = Lookup{endpoints, Clock::now()};
    co_return endpoints;
  }

  const HttpLimits limits;

 private:
  struct Lookup {
    std::vector<tcp::endpoint> endpoints;
    Clock::time_point at;
  };

  void sweepAt(Clock::time_point when) {
    sweeping_ = true;
    sweeper_->expires_at(when);
    sweeper_->async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweeping_ = false;
      if (ec) {
        // Cancelled after the last exchange; one may have started since.
        if (!self->watches_.empty()) self->sweepAt(self->watches_.front().deadline);
        return;
      }
      const auto now = Clock::now();
      while (!self->watches_.empty() && self->watches_.front().deadline <= now) {
        Watch& due = self->watches_.front();
        self->watches_.pop_front();
        due.expire();
      }
      if (!self->watches_.empty()) self->sweepAt(self->watches_.front().deadline);
    });
  }

  boost::intrusive::list<Watch, boost::intrusive::constant_time_size<false>> watches_;
  std::optional<net::steady_timer> sweeper_;
  bool sweeping_ = false;  // a wait is under way on sweeper_

  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  std::size_t idleCount_ = 0;
  std::shared_ptr<ssl::context> tls_;
  std::unordered_map<std::string, Lookup> lookups_;
};

// One call of HttpClient::send: every hop from the first request to the answer.
class Exchange {
 public:
  Exchange(std::shared_ptr<Pool> pool, OutgoingRequest request, MemoryBudget::Hold* hold,
           Watch& watch)
      : pool_(std::move(pool)), request_(std::move(request)), hold_(hold), watch_(watch) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    watch_.socket = nullptr;
    watch_.resolver = nullptr;
  }

  // The whole exchange under its time limit, from the first request to the answer (or
  // the failure). One coroutine: HttpClient::send returns it as it is, and an idle
  // connection is taken without one. Every request the tunnel carries passes through
  // here, and each coroutine layer costs a frame and copies of its executor.
  static net::awaitable<HttpAnswer> run(std::shared_ptr<Pool> pool, OutgoingRequest request,
                                        MemoryBudget::Hold* hold) {
    Watch watch;
    pool->watch(watch, co_await net::this_coro::executor);
    Exchange x(std::move(pool), std::move(request), hold, watch);
    bool another = x.begin();  // a request to send
    for (int requests = 1; another; ++requests) {
      Hop hop = Hop::Failed;
      for (bool retried = false;;) {
        std::string key = x.poolKey();
        auto conn = retried ? nullptr : x.idleConnection(key);
        if (!conn) conn = co_await x.newConnection(std::move(key));
        if (!conn) break;
        if (conn->tls)
          hop = co_await x.talk(*conn->tls, *conn);
        else
          hop = co_await x.talk(conn->socket, *conn);
        x.watch_.socket = nullptr;
        if (hop == Hop::Resend && !retried) {
          retried = true;
          continue;
        }
        if (x.reusable_ && !x.closeAsked()) x.pool_->putIdle(std::move(conn));
        break;
      }
      another = hop == Hop::Redirect && x.followRedirect(requests);
    }
    x.pool_->unwatch(watch);
    co_return std::move(x.answer_);
  }

 private:
  enum class Hop { Answered, Redirect, Failed, Resend };

  // Before the first request: false when its URL cannot be used (answer_ says why).
  bool begin() {
    auto first = parseUrl(request_.url);
    if (!first) {
      failed(request_.url, first.error().text());
      return false;
    }
    current_ = std::move(*first);
    current_.scheme = asciiLower(current_.scheme);
    // The first URL's origin is all that is kept of it: a long target is costly enough
    // once, in the head written.
    first_.scheme = current_.scheme;
    first_.host = current_.host;
    first_.port = current_.port;
    credentials_.emplace(current_, request_.redirects.credentials);
    std::string().swap(request_.url);
    return true;
  }

  // A request that says "Connection: close" leaves its connection to be closed.
  bool closeAsked() const {
    auto it = request_.headers.find("Connection");
    return it != request_.headers.end() &&
           asciiLower(it->second).find("close") != std::string::npos;
  }

  Hop failed(std::string url, std::string cause) {
    answer_.outcome = HttpAnswer::Outcome::ExchangeFailed;
    answer_.url = std::move(url);
    answer_.cause = std::move(cause);
    return Hop::Failed;
  }

  Hop timedOut() {
    return failed(current_.str(), "time limit of " + std::to_string(pool_->limits.timeout.count()) +
                                " ms exceeded while awaiting response headers");
  }

  Hop bodyFailed(HttpAnswer::Outcome outcome = HttpAnswer::Outcome::BodyFailed) {
    answer_.outcome = outcome;
    answer_.body.clear();
    return Hop::Failed;
  }

  std::string port() const {
    if (!current_.port.empty()) return current_.port;
    return current_.scheme == "https" ? "443" : "80";
  }

  // The pool of connections to the current URL's server.
  std::string poolKey() const {
    return current_.scheme + "://" + asciiLower(current_.host) + ":" + port();
  }

  // An idle connection to the current URL's server, or nullptr.
  std::unique_ptr<Conn> idleConnection(const std::string& key) {
    auto conn = pool_->takeIdle(key, /*probe=*/!isIdempotent(request_.method));
    if (conn) watch_.socket = &conn->socket;
    return conn;
  }

  // A new connection to the current URL's server; nullptr when none could be made
  // (answer_ says why).
  net::awaitable<std::unique_ptr<Conn>> newConnection(std::string key) {
    const bool secure = current_.scheme == "https";
    const std::string port = this->port();
    const std::string host = current_.bareHost();
    auto endpoints = co_await pool_->lookup(host, port, watch_);
    if (watch_.fired) {
      timedOut();
      co_return nullptr;
    }
    if (!endpoints) {
      failed(current_.str(), endpoints.error().text());
      co_return nullptr;
    }

    auto conn = std::make_unique<Conn>(co_await net::this_coro::executor);
    conn->key = std::move(key);
    watch_.socket = &conn->socket;
    // Every address in turn: a server may listen on only one of ::1 and 127.0.0.1.
    beast::error_code ec = net::error::host_not_found;
    std::string where = host + ":" + port;
    for (const auto& endpoint : *endpoints) {
      conn->socket.close(ec);
      conn->socket.open(endpoint.protocol(), ec);
      if (!ec) std::tie(ec) = co_await conn->socket.async_connect(endpoint, asTuple);
      if (watch_.fired) {
        timedOut();
        co_return nullptr;
      }
      if (!ec) break;
      where = endpointText(endpoint);
    }
    if (ec) {
      failed(current_.str(), "dial tcp " + where + ": connect: " + ec.message());
      co_return nullptr;
    }
    conn->socket.set_option(tcp::no_delay(true), ec);
    conn->buffer.reserve(kSmallBuffer);
    if (!secure) co_return conn;

    conn->tlsContext = pool_->tlsContext();
    conn->tls.emplace(conn->socket, *conn->tlsContext);
    if (auto named = setTlsServerName(conn->tls->native_handle(), host); !named) {
      failed(current_.str(), named.error().text());
      co_return nullptr;
    }
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, asTuple);
    if (watch_.fired) {
      timedOut();
      co_return nullptr;
    }
    if (hec) {
      failed(current_.str(), "tls handshake: " + hec.message());
      co_return nullptr;
    }
    co_return conn;
  }

  // The request head of the current hop, written into the connection's own buffer.
  void writeHead(std::string& out, bool withBody) const {
    const std::string_view method = request_.method;
    std::optional<std::size_t> length;
    if (withBody)
      length = request_.body->size();
    else if (method == "POST" || method == "PUT" || method == "PATCH")
      length = 0;
    std::optional<std::string_view> query;
    if (current_.query) query = *current_.query;
    std::optional<std::string_view> userinfo;
    if (current_.userinfo) userinfo = *current_.userinfo;
    const std::string host = current_.hostPort();
    writeRequestHead(out,
                     RequestHead{.method = method,
                                 .target = current_.path,
                                 .query = query,
                                 .host = host,
                                 .userinfo = userinfo,
                                 .dropCredentials = dropCredentials_,
                                 .referer = referer_,
                                 .askGzip = askedGzip_,
                                 .contentLength = length},
                     request_.headers);
  }

  // Sends the current hop's request on `stream` and reads its answer: the body of a
  // final answer into answer_, a redirect's body into nothing.
  template <class Stream>
  net::awaitable<Hop> talk(Stream& stream, Conn& conn) {
    reusable_ = false;
    const HeaderMap& fields = request_.headers;
    askedGzip_ = !hasNonEmpty(fields, "Accept-Encoding") && !hasNonEmpty(fields, "Range") &&
                 request_.method != "HEAD";
    const bool withBody = request_.body.has_value();
    writeHead(conn.head, withBody);
    // A reused connection that the server closed before answering gets the request once
    // more on a new one, when sending it twice does no harm.
    const bool mayResend = conn.reused && isIdempotent(request_.method);

    const std::array<net::const_buffer, 2> out{
        net::buffer(conn.head), withBody ? net::buffer(*request_.body) : net::const_buffer()};
    beast::error_code wec;
    std::size_t sent = 0;
    // A plain socket takes the request at once, nearly always: it then costs no turn of
    // the loop before its answer is awaited.
    if constexpr (std::is_same_v<Stream, tcp::socket>) sent = writeNow(stream, out, wec);
    if (!wec && sent < net::buffer_size(out)) {
      beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(out);
      rest.consume(sent);
      std::tie(wec, std::ignore) = co_await net::async_write(stream, rest, asTuple);
    }
    if (watch_.fired) co_return timedOut();
    if (wec) {
      if (mayResend) co_return Hop::Resend;
      co_return failed(current_.str(), "write: " + wec.message());
    }

    std::optional<AnswerParser> parser;
    for (;;) {
      parser.emplace(sink_, hold_);
      parser->header_limit(kHeaderLimit);
      // The sink applies the cap: a longer body is cut, not refused.
      parser->body_limit(boost::none);
      if (request_.method == "HEAD") parser->skip(true);
      auto [ec, n] = co_await http::async_read_header(stream, conn.buffer, *parser, asTuple);
      if (watch_.fired) co_return timedOut();
      if (parser->overBudget) co_return bodyFailed(HttpAnswer::Outcome::OverBudget);
      if (ec) {
        if (mayResend && !parser->got_some() && conn.buffer.size() == 0) co_return Hop::Resend;
        if (ec == http::error::end_of_stream || ec == net::error::eof)
          co_return failed(current_.str(), "EOF");
        if (ec.category() == http::make_error_code(http::error::bad_version).category())
          co_return failed(current_.str(), "malformed HTTP response: " + ec.message());
        co_return failed(current_.str(), ec.message());
      }
      if (!isInterim(parser->status)) break;
    }

    status_ = parser->status;
    if (isRedirectStatus(status_) && parser->location && !parser->location->empty() &&
        followable(*parser)) {
      location_ = std::move(*parser->location);
      sink_.drain(kMaxDrained);
      beast::error_code ec = parseBuffered(*parser, conn.buffer);
      if (!ec && !parser->is_done())
        std::tie(ec, std::ignore) =
            co_await http::async_read(stream, conn.buffer, *parser, asTuple);
      if (watch_.fired) co_return timedOut();
      // Whatever became of the redirect's own body, the redirect is followed.
      reusable_ = !ec && parser->keep_alive() && conn.buffer.size() == 0;
      co_return Hop::Redirect;
    }

    HeaderMap& headers = answer_.headers;
    headers = std::move(parser->fields);
    if (parser->chunked()) {
      headers.erase("Trailer");
      headers.erase("Content-Length");
    }
    bool gunzip = false;
    if (askedGzip_ && parser->contentEncoding &&
        equalsIgnoreCase(*parser->contentEncoding, "gzip")) {
      gunzip = true;
      headers.erase("Content-Encoding");
      headers.erase("Content-Length");
      gunzip_.emplace();
    }
    answer_.status = status_;
    answer_.body.clear();
    const std::size_t cap = pool_->limits.maxBody;
    sink_.keep(answer_.body, cap, hold_, gunzip ? &*gunzip_ : nullptr);

    if (parser->is_done()) {
      reusable_ = parser->keep_alive() && conn.buffer.size() == 0;
      co_return Hop::Answered;
    }
    const auto length = parser->content_length();
    if (length && !gunzip && !sink_.reserve(std::min<std::uint64_t>(*length, cap)))
      co_return bodyFailed(HttpAnswer::Outcome::OverBudget);
    if (!length || *length > kSmallBuffer) conn.buffer.reserve(kLargeBuffer);
    beast::error_code ec = parseBuffered(*parser, conn.buffer);
    if (!ec && !parser->is_done())
      std::tie(ec, std::ignore) = co_await http::async_read(stream, conn.buffer, *parser, asTuple);
    if (sink_.overBudget) co_return bodyFailed(HttpAnswer::Outcome::OverBudget);
    // A body cut at the cap counts as read, whatever happened after the cut.
    const bool full = sink_.capped || answer_.body.size() >= cap;
    if (sink_.corrupt || (!full && (ec || watch_.fired || (gunzip && !gunzip_->complete()))))
      co_return bodyFailed();
    reusable_ = !ec && !watch_.fired && parser->keep_alive() && conn.buffer.size() == 0;
    co_return Hop::Answered;
  }

  // Whether the rules let this client follow the redirect whose head `parser` holds;
  // otherwise it is the answer, passed on as it stands.
  bool followable(const AnswerParser& parser) const {
    const RedirectRules& rules = request_.redirects;
    if (rules.answerSetCookie && parser.fields.count("Set-Cookie")) return false;
    if (rules.withinOrigin) {
      auto reference = parseUrl(*parser.location);
      // A Location that does not parse is followed, and fails there as it should.
      if (reference && !sameOrigin(first_, resolveReference(current_, *reference))) return false;
    }
    return true;
  }

  // Moves on to the redirect's Location; false when the exchange ends here instead.
  bool followRedirect(int requests) {
    const RedirectRules& rules = request_.redirects;
    NextHop hop = nextHop(current_, location_, status_, requests, rules, *credentials_,
                          hasNonEmpty(request_.headers, "Referer"));
    if (hop.failure) {
      failed(hop.url.str(), std::move(*hop.failure));
      return false;
    }
    if (hop.asGet) {
      if (request_.method != "HEAD") request_.method = "GET";
      request_.body.reset();
      if (rules.dropContentTypeWithBody) request_.headers.erase("Content-Type");
    }
    referer_ = std::move(hop.referer);
    dropCredentials_ = !hop.credentials;
    current_ = std::move(hop.url);
    return true;
  }

  std::shared_ptr<Pool> pool_;
  OutgoingRequest request_;
  MemoryBudget::Hold* hold_;
  Watch& watch_;

  Url first_;            // the origin of the first hop, which the rules may keep to
  Url current_;          // the URL of the current hop
  std::optional<CredentialRule> credentials_;
  std::string referer_;  // sent on the current hop when not empty
  bool dropCredentials_ = false;
  bool askedGzip_ = false;
  bool reusable_ = false;  // the connection can go back to the pool

  int status_ = 0;
  std::string location_;
  BodySink sink_;
  std::optional<GzipDecoder> gunzip_;
  HttpAnswer answer_;
};

}  // namespace

struct HttpClient::Impl : Pool {
  using Pool::Pool;
};

HttpClient::HttpClient(HttpLimits limits) : impl_(std::make_shared<Impl>(limits)) {}

net::awaitable<HttpAnswer> HttpClient::send(OutgoingRequest request,
                                            MemoryBudget::Hold* hold) const {
  // The pool outlives the exchange, which holds it.
  return Exchange::run(impl_, std::move(request), hold);
}

}  // namespace ferrox
