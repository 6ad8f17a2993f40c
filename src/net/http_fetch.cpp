#include "net/http_fetch.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/duration.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "net/answer_parser.hpp"
#include "net/as_tuple.hpp"
#include "net/dial.hpp"
#include "net/event_loop.hpp"
#include "net/proxy.hpp"
#include "net/redirect.hpp"
#include "net/request_head.hpp"
#include "net/resend.hpp"
#include "net/url.hpp"
#include "protocol/http_fields.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Ends whatever is under way on a stream once no byte has moved for the limit: each
// read or write arms it anew.
class StallGuard {
 public:
  StallGuard(const net::any_io_executor& ex, AnyStream& stream, std::chrono::milliseconds limit)
      : timer_(ex), stream_(stream), limit_(limit) {}
  ~StallGuard() { timer_.cancel(); }

  void arm() {
    timer_.expires_after(limit_);
    timer_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;  // re-armed, cancelled or destroyed: `this` may be gone
      fired = true;
      stream_.close();
    });
  }

  bool fired = false;

 private:
  net::steady_timer timer_;
  AnyStream& stream_;
  std::chrono::milliseconds limit_;
};

// Service calls carry the key to the same host only, name no Referer, and drop a body's
// Content-Type along with the body.
// clang-format off: the rules side by side, as a table.
constexpr RedirectRules kServiceRedirects{
    .maxRequests = 10, .credentials = CredentialRule::Hosts::Same, .withinOrigin = false,
    .answerSetCookie = false, .referer = false, .dropContentTypeWithBody = true,
    .websocketSchemes = false};
// clang-format on

// The server a connection leads to, and the proxy it goes through.
std::string connectionKey(const Url& url) {
  return asciiLower(url.scheme) + "://" + asciiLower(url.hostPort()) + " " + proxyForURL(url.str());
}

}  // namespace

struct HttpFetcher::Impl {
  FetchLimits limits;
  std::mutex mutex;
  EventLoop loop;
  // The connection the last call left open, and the server it leads to.
  std::optional<Connection> idle;
  std::string idleKey;
};

namespace {

// One call of HttpFetcher::send: every hop from the first request to the answer.
class Call {
 public:
  Call(HttpFetcher::Impl& owner, FetchRequest request)
      : owner_(owner), limits_(owner.limits), request_(std::move(request)) {}

  net::awaitable<Result<FetchAnswer>> run() {
    urlText_ = request_.url;
    auto first = parseUrl(request_.url);
    if (!first || first->scheme.empty())
      co_return fail("the URL has no scheme (http:// or https://)");
    current_ = std::move(*first);
    if (auto problem = unusable(current_)) co_return fail(*problem);
    for (const auto& [name, value] : request_.headers) {
      // A line break in a value would end the field early and smuggle in another one.
      if (!isHttpToken(name) || !isValidHeaderValue(value))
        co_return fail("invalid value for header " + quoted(name));
    }
    CredentialRule rule(current_, kServiceRedirects.credentials);
    for (int requests = 1;; ++requests) {
      auto answer = co_await exchange();
      if (!answer) co_return answer.error();
      if (location_.empty()) co_return std::move(*answer);
      NextHop hop = nextHop(current_, location_, answer->status, requests, kServiceRedirects, rule);
      if (hop.failure) {
        urlText_ = hop.url.str();
        co_return fail(*hop.failure);
      }
      if (hop.asGet && request_.method != "HEAD") {
        request_.method = "GET";
        request_.body.clear();
        std::erase_if(request_.headers,
                      [](const auto& h) { return equalsIgnoreCase(h.first, "Content-Type"); });
      }
      credentials_ = hop.credentials;
      current_ = std::move(hop.url);
      urlText_ = current_.str();
    }
  }

 private:
  Error fail(const std::string& cause) const {
    return Error(request_.method + " " + quoted(redactedUrl(urlText_)) + ": " + cause);
  }

  static std::optional<std::string> unusable(const Url& url) {
    const std::string scheme = asciiLower(url.scheme);
    if (scheme != "http" && scheme != "https") return "unsupported URL scheme " + quoted(scheme);
    if (url.bareHost().empty()) return std::string("the URL has no host");
    return std::nullopt;
  }

  // The request head of the current hop.
  std::string head(const Connection& connection) const {
    std::string target;
    std::optional<std::string> query;
    if (connection.forwarded) {
      Url absolute = current_;
      absolute.userinfo.reset();
      absolute.fragment.reset();
      if (absolute.path.empty()) absolute.path = "/";
      target = absolute.str();
    } else {
      // Bytes that cannot stand in a request line (a blank in a redirect's Location)
      // go out escaped.
      target = escapeRequestPath(current_.path);
      if (current_.query) query = escapeRequestQuery(*current_.query);
    }
    std::optional<std::size_t> length;
    if (request_.method != "GET" || !request_.body.empty()) length = request_.body.size();
    std::optional<std::string_view> userinfo;
    if (current_.userinfo) userinfo = *current_.userinfo;
    const std::string host = current_.hostPort();
    std::string out;
    writeRequestHead(out,
                     RequestHead{.method = request_.method,
                                 .target = target,
                                 .query = query ? std::optional<std::string_view>(*query)
                                                : std::nullopt,
                                 .host = host,
                                 .userinfo = userinfo,
                                 .dropCredentials = !credentials_,
                                 .proxyAuthorization = connection.forwarded
                                                           ? std::string_view(
                                                                 connection.proxyAuthorization)
                                                           : std::string_view(),
                                 .contentLength = length},
                     request_.headers);
    return out;
  }

  // A connection to the current URL's server: the one left open, or a new one.
  net::awaitable<Result<Connection>> connection(bool mayReuse, bool& reused) {
    const std::string key = connectionKey(current_);
    auto idle = std::move(owner_.idle);
    owner_.idle.reset();
    reused = false;
    if (mayReuse && idle && owner_.idleKey == key &&
        idleConnectionUsable(idle->stream.nativeHandle())) {
      reused = true;
      co_return std::move(*idle);
    }
    idle.reset();
    Context connecting = Context(owner_.loop).withTimeout(limits_.connect);
    auto dialed = co_await dial(connecting, current_);
    if (connecting.done())
      co_return fail("no connection within " + durationText(limits_.connect, DurationForm::Spaced));
    if (!dialed) co_return fail(dialed.error().text());
    co_return std::move(*dialed);
  }

  // Sends the current hop's request and reads its answer. Sets location_ when the answer
  // is a redirect to follow.
  net::awaitable<Result<FetchAnswer>> exchange() {
    location_.clear();
    for (bool retried = false;;) {
      bool reused = false;
      auto conn = co_await connection(!retried, reused);
      if (!conn) co_return conn.error();
      bool resend = false;
      auto answer = co_await talk(*conn, reused, resend);
      if (resend && !retried) {
        // The server closed the kept connection before it saw this request, as servers
        // may do with idle connections at any time; a new connection gets it once more.
        retried = true;
        continue;
      }
      co_return answer;
    }
  }

  net::awaitable<Result<FetchAnswer>> talk(Connection& conn, bool reused, bool& resend) {
    auto ex = co_await net::this_coro::executor;
    StallGuard guard(ex, conn.stream, limits_.stall);
    const auto stalled = [&] {
      return fail("no data from the server for " +
                  durationText(limits_.stall, DurationForm::Spaced));
    };
    const auto tooLarge = [&] {
      return fail("the answer is larger than " + std::to_string(limits_.maxBody) + " bytes");
    };

    const std::string text = head(conn);
    const std::array<net::const_buffer, 2> out{net::buffer(text), net::buffer(request_.body)};
    guard.arm();
    auto [wec, written] = co_await net::async_write(conn.stream, out, asTuple);
    if (guard.fired) co_return stalled();
    // Only a request that may be sent twice is: a POST that a kept connection lost may
    // have reached the server, and a second one would make a second key.
    const bool mayResend = reused && maySendAgain(request_.method, kServiceResend);
    if (wec) {
      resend = mayResend;
      co_return fail("write: " + wec.message());
    }

    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    for (;;) {
      parser.emplace();
      parser->header_limit(kAnswerHeadLimit);
      parser->body_limit(limits_.maxBody);
      while (!parser->is_header_done()) {
        guard.arm();
        auto [ec, n] = co_await http::async_read_some(conn.stream, buffer, *parser, asTuple);
        if (guard.fired) co_return stalled();
        if (ec == http::error::body_limit) co_return tooLarge();
        if (ec) {
          resend = mayResend && !parser->got_some() && buffer.size() == 0;
          if (ec == http::error::end_of_stream || ec == net::error::eof) co_return fail("EOF");
          co_return fail(ec.message());
        }
      }
      if (!isInterim(parser->get().result_int())) break;
    }

    FetchAnswer answer;
    answer.status = parser->get().result_int();
    bool follow = false;
    if (isRedirectStatus(answer.status)) {
      auto& res = parser->get();
      if (auto it = res.find(http::field::location); it != res.end() && !it->value().empty()) {
        location_ = std::string(it->value());
        follow = true;
      }
    }
    // The status alone decides: the body is left unread, and the connection with it.
    if (!follow && request_.bodyOnlyFor != 0 && answer.status != request_.bodyOnlyFor)
      co_return answer;

    while (!parser->is_done()) {
      guard.arm();
      auto [ec, n] = co_await http::async_read_some(conn.stream, buffer, *parser, asTuple);
      if (ec == http::error::body_limit) co_return tooLarge();
      if (guard.fired || ec) {
        if (follow) co_return answer;  // a redirect's own body does not matter
        answer.bodyError = guard.fired ? stalled()
                           : (ec == http::error::partial_message || ec == net::error::eof)
                               ? fail("unexpected EOF")
                               : fail(ec.message());
        co_return answer;
      }
    }
    if (!follow) answer.body = std::move(parser->get().body());
    if (parser->keep_alive() && buffer.size() == 0) {
      owner_.idle = std::move(conn);
      owner_.idleKey = connectionKey(current_);
    }
    co_return answer;
  }

  HttpFetcher::Impl& owner_;
  const FetchLimits limits_;
  FetchRequest request_;
  Url current_;
  std::string urlText_;  // the current hop's URL, as errors name it
  bool credentials_ = true;
  std::string location_;
};

}  // namespace

HttpFetcher::HttpFetcher(FetchLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
}

HttpFetcher::~HttpFetcher() = default;

Result<FetchAnswer> HttpFetcher::send(const FetchRequest& request) {
  std::lock_guard lock(impl_->mutex);
  auto& io = impl_->loop.io();
  std::optional<Result<FetchAnswer>> outcome;
  Call call(*impl_, request);
  auto run = [&]() -> net::awaitable<void> { outcome = co_await call.run(); };
  net::co_spawn(io, run(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.restart();
  io.run();
  if (!outcome) return Error(request.method + " " + quoted(redactedUrl(request.url)) + ": interrupted");
  return std::move(*outcome);
}

}  // namespace ferrox
