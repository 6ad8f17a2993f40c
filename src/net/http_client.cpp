#include "net/http_client.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "net/answer_parser.hpp"
#include "net/as_tuple.hpp"
#include "net/connection_pool.hpp"
#include "net/deadlines.hpp"
#include "net/dial.hpp"
#include "net/lookup.hpp"
#include "net/gzip_decoder.hpp"
#include "net/redirect.hpp"
#include "net/request_head.hpp"
#include "net/resend.hpp"
#include "net/tls_context.hpp"
#include "net/url.hpp"
#include "net/write_now.hpp"
#include "protocol/http_fields.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A redirect's own body is read and dropped so that its connection can be reused,
// unless it is longer than this.
constexpr std::size_t kMaxDrained = 64 * 1024;
// A connection's read buffer while a long body streams through it (Beast reads at most
// 64 KiB at a time); small again once it waits in the pool.
constexpr std::size_t kLargeBuffer = 64 * 1024;

bool hasNonEmpty(const HeaderMap& fields, const std::string& name) {
  auto it = fields.find(name);
  return it != fields.end() && !it->second.empty();
}

// Whether the answer's head says it is an event stream, which ends only when its server
// ends it.
bool isEventStream(const AnswerFields& fields) {
  auto type = fields.value("Content-Type");
  return type && equalsIgnoreCase(trimmed(std::string_view(*type).substr(0, type->find(';'))),
                                  "text/event-stream");
}

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

}  // namespace

// What the copies of one client share.
struct HttpClient::Impl {
  explicit Impl(HttpLimits limits)
      : limits(limits),
        pool(limits.maxIdle, limits.tls),
        deadlines(std::make_shared<Deadlines>(limits.timeout)) {}
  const HttpLimits limits;
  ConnectionPool pool;
  std::shared_ptr<Deadlines> deadlines;  // every exchange's time limit
};

namespace {

// One call of HttpClient::send: every hop from the first request to the answer.
class Exchange {
 public:
  Exchange(std::shared_ptr<HttpClient::Impl> client, OutgoingRequest request,
           MemoryBudget::Hold* hold, Deadline& deadline)
      : client_(std::move(client)),
        request_(std::move(request)),
        hold_(hold),
        deadline_(deadline) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The whole exchange under its time limit, from the first request to the answer (or
  // the failure). One coroutine: HttpClient::send returns it as it is, and an idle
  // connection is taken without one. Every request the tunnel carries passes through
  // here, and each coroutine layer costs a frame and copies of its executor.
  static net::awaitable<HttpAnswer> run(std::shared_ptr<HttpClient::Impl> client,
                                        OutgoingRequest request, MemoryBudget::Hold* hold) {
    Deadline deadline(client->deadlines, co_await net::this_coro::executor);
    Exchange x(std::move(client), std::move(request), hold, deadline);
    bool another = x.begin();  // a request to send
    for (int requests = 1; another; ++requests) {
      Hop hop = Hop::Failed;
      for (bool retried = false;;) {
        std::string key = x.poolKey();
        auto conn = retried ? nullptr : x.idleConnection(key);
        if (!conn) conn = co_await x.newConnection(std::move(key));
        if (!conn) break;
        {
          auto closesOnTime = deadline.guard(*conn);
          if (conn->tls)
            hop = co_await x.talk(*conn->tls, *conn);
          else
            hop = co_await x.talk(conn->socket, *conn);
        }
        if (hop == Hop::Resend && !retried) {
          retried = true;
          continue;
        }
        if (x.reusable_) x.client_->pool.putIdle(std::move(conn));
        break;
      }
      another = hop == Hop::Redirect && x.followRedirect(requests);
    }
    x.answer_.requestBody = x.request_.body ? std::move(x.request_.body) : std::move(x.spentBody_);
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

  Hop failed(std::string url, std::string cause) {
    answer_.outcome = HttpAnswer::Outcome::ExchangeFailed;
    answer_.url = std::move(url);
    answer_.cause = std::move(cause);
    return Hop::Failed;
  }

  Hop timedOut() {
    return failed(current_.str(), "time limit of " +
                                      std::to_string(client_->limits.timeout.count()) +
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
  std::unique_ptr<PooledConnection> idleConnection(const std::string& key) {
    return client_->pool.takeIdle(key, /*probe=*/!maySendAgain(request_.method, kLocalResend));
  }

  // A new connection to the current URL's server; nullptr when none could be made
  // (answer_ says why).
  net::awaitable<std::unique_ptr<PooledConnection>> newConnection(std::string key) {
    const bool secure = current_.scheme == "https";
    const std::string port = this->port();
    const std::string host = current_.bareHost();
    Lookup lookup;
    Result<Endpoints> endpoints = Error("");
    {
      struct Cancel final : Interruptible {
        explicit Cancel(Lookup& l) : lookup(l) {}
        void interrupt() override { lookup.cancel(); }
        Lookup& lookup;
      } cancel(lookup);
      auto endsOnTime = deadline_.guard(cancel);
      endpoints = co_await client_->pool.addresses(host, port, lookup);
    }
    if (deadline_.passed()) {
      timedOut();
      co_return nullptr;
    }
    if (!endpoints) {
      failed(current_.str(), "dial tcp: lookup " + host + ": " + endpoints.error().text());
      co_return nullptr;
    }

    auto conn = std::make_unique<PooledConnection>(co_await net::this_coro::executor);
    conn->key = std::move(key);
    auto closesOnTime = deadline_.guard(*conn);
    tcp::endpoint failedAt;
    // Named: g++ 12 destroys a temporary made in a co_await twice.
    const std::function<bool()> passed = [this] { return deadline_.passed(); };
    beast::error_code ec = co_await connectInTurn(conn->socket, *endpoints, passed, &failedAt);
    if (deadline_.passed()) {
      timedOut();
      co_return nullptr;
    }
    if (ec) {
      const std::string where = endpoints->empty() ? host + ":" + port : endpointText(failedAt);
      failed(current_.str(), "dial tcp " + where + ": connect: " + ec.message());
      co_return nullptr;
    }
    conn->socket.set_option(tcp::no_delay(true), ec);
    conn->buffer.reserve(ConnectionPool::kSmallBuffer);
    if (!secure) co_return conn;

    auto context = client_->pool.tlsContext();
    if (!context) {
      failed(current_.str(), context.error().text());
      co_return nullptr;
    }
    conn->tlsContext = std::move(*context);
    conn->tls.emplace(conn->socket, *conn->tlsContext);
    if (auto named = setTlsServerName(conn->tls->native_handle(), host); !named) {
      failed(current_.str(), named.error().text());
      co_return nullptr;
    }
    auto [hec] = co_await conn->tls->async_handshake(net::ssl::stream_base::client, asTuple);
    if (deadline_.passed()) {
      timedOut();
      co_return nullptr;
    }
    if (hec) {
      failed(current_.str(), tlsHandshakeFailure("tls handshake", conn->tls->native_handle(), hec));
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
    const std::string host = request_.host.empty() ? current_.hostPort() : request_.host;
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
  net::awaitable<Hop> talk(Stream& stream, PooledConnection& conn) {
    reusable_ = false;
    const HeaderMap& fields = request_.headers;
    askedGzip_ = !hasNonEmpty(fields, "Accept-Encoding") && !hasNonEmpty(fields, "Range") &&
                 request_.method != "HEAD";
    const bool withBody = request_.body.has_value();
    writeHead(conn.head, withBody);
    // A reused connection that the server closed before answering gets the request once
    // more on a new one, when sending it twice does no harm.
    const bool mayResend = conn.reused && maySendAgain(request_.method, kLocalResend);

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
    if (deadline_.passed()) co_return timedOut();
    if (wec) {
      if (mayResend) co_return Hop::Resend;
      co_return failed(current_.str(), "write: " + wec.message());
    }

    std::optional<AnswerParser> parser;
    for (;;) {
      parser.emplace(sink_, hold_);
      parser->header_limit(kAnswerHeadLimit);
      // The sink applies the cap: a longer body is cut, not refused.
      parser->body_limit(boost::none);
      if (request_.method == "HEAD") parser->skip(true);
      // The head is read here rather than by a coroutine of its own, whose frame would
      // cost an allocation per answer.
      beast::error_code ec = parser->parse(conn.buffer);
      while (ec == http::error::need_more || (!ec && !parser->is_header_done())) {
        auto [rec, n] = co_await stream.async_read_some(readSpace(conn.buffer), asTuple);
        conn.buffer.commit(n);
        if (rec == net::error::eof)
          ec = parser->got_some() ? http::error::partial_message : http::error::end_of_stream;
        else
          ec = rec ? rec : parser->parse(conn.buffer);
      }
      if (deadline_.passed()) co_return timedOut();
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
      if (!ec && !parser->is_done()) ec = co_await readBody(stream, conn.buffer, *parser);
      if (deadline_.passed()) co_return timedOut();
      // Whatever became of the redirect's own body, the redirect is followed.
      reusable_ = !ec && parser->keep_alive() && conn.buffer.size() == 0;
      co_return Hop::Redirect;
    }

    AnswerFields& headers = answer_.headers;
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
    const std::size_t cap = client_->limits.maxBody;
    sink_.keep(answer_.body, cap, hold_, gunzip ? &*gunzip_ : nullptr);

    if (parser->is_done()) {
      // After 101 the connection speaks another protocol.
      reusable_ = status_ != 101 && parser->keep_alive() && conn.buffer.size() == 0;
      co_return Hop::Answered;
    }
    const auto length = parser->content_length();
    if (length && !gunzip && !sink_.reserve(std::min<std::uint64_t>(*length, cap)))
      co_return bodyFailed(HttpAnswer::Outcome::OverBudget);
    if (!length || *length > ConnectionPool::kSmallBuffer) conn.buffer.reserve(kLargeBuffer);
    beast::error_code ec = parseBuffered(*parser, conn.buffer);
    if (!ec && !parser->is_done()) ec = co_await readBody(stream, conn.buffer, *parser);
    if (sink_.overBudget) co_return bodyFailed(HttpAnswer::Outcome::OverBudget);
    // A body cut at the cap counts as read, whatever happened after the cut.
    const bool full = sink_.capped || answer_.body.size() >= cap;
    if (sink_.corrupt ||
        (!full && (ec || deadline_.passed() || (gunzip && !gunzip_->complete())))) {
      answer_.streamCut = deadline_.passed() &&
                          (isEventStream(headers) || (parser->chunked() && !answer_.body.empty()));
      co_return bodyFailed();
    }
    reusable_ = !ec && !deadline_.passed() && parser->keep_alive() && conn.buffer.size() == 0;
    co_return Hop::Answered;
  }

  // Room in `buffer` for the next read, as Beast's reads make it.
  static net::mutable_buffer readSpace(beast::flat_buffer& buffer) {
    return buffer.prepare(std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                                   std::min(kLargeBuffer, buffer.max_size() - buffer.size())));
  }

  // Reads the rest of the body into `parser`, as http::async_read does.
  template <class Stream>
  static net::awaitable<beast::error_code> readBody(Stream& stream, beast::flat_buffer& buffer,
                                                    AnswerParser& parser) {
    parser.eager(true);
    while (!parser.is_done()) {
      beast::error_code ec = parser.parse(buffer);
      if (ec != http::error::need_more && (ec || parser.is_done())) co_return ec;
      std::size_t n = 0;
      std::tie(ec, n) = co_await stream.async_read_some(readSpace(buffer), asTuple);
      buffer.commit(n);
      if (ec == net::error::eof) {
        // The end of a body that runs to the end of the connection; too early for others.
        parser.put_eof(ec);
        co_return ec;
      }
      if (ec) co_return ec;
    }
    co_return beast::error_code();
  }

  // Whether the rules let this client follow the redirect whose head `parser` holds;
  // otherwise it is the answer, passed on as it stands.
  bool followable(const AnswerParser& parser) const {
    const RedirectRules& rules = request_.redirects;
    if (rules.answerSetCookie && parser.fields.has("Set-Cookie")) return false;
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
      if (request_.body) spentBody_ = std::move(request_.body);
      request_.body.reset();
      if (rules.dropContentTypeWithBody) request_.headers.erase("Content-Type");
    }
    referer_ = std::move(hop.referer);
    dropCredentials_ = !hop.credentials;
    current_ = std::move(hop.url);
    return true;
  }

  std::shared_ptr<HttpClient::Impl> client_;  // kept alive until the exchange ends
  OutgoingRequest request_;
  MemoryBudget::Hold* hold_;
  Deadline& deadline_;

  Url first_;            // the origin of the first hop, which the rules may keep to
  Url current_;          // the URL of the current hop
  std::optional<CredentialRule> credentials_;
  std::string referer_;  // sent on the current hop when not empty
  bool dropCredentials_ = false;
  bool askedGzip_ = false;
  bool reusable_ = false;  // the connection can go back to the pool

  std::optional<std::string> spentBody_;  // the body that a redirect to GET left behind
  int status_ = 0;
  std::string location_;
  BodySink sink_;
  std::optional<GzipDecoder> gunzip_;
  HttpAnswer answer_;
};

}  // namespace

HttpClient::HttpClient(HttpLimits limits) : impl_(std::make_shared<Impl>(limits)) {}

net::awaitable<HttpAnswer> HttpClient::send(OutgoingRequest request,
                                            MemoryBudget::Hold* hold) const {
  // The client's shared part outlives the exchange, which holds it.
  return Exchange::run(impl_, std::move(request), hold);
}

}  // namespace ferrox
