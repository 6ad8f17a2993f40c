#include "inspect/inspector.hpp"

#include <sys/random.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "inspect/exchange_json.hpp"
#include "inspect/route.hpp"
#include "inspect/web_assets.hpp"
#include "net/as_tuple.hpp"
#include "net/gzip_decoder.hpp"
#include "protocol/json.hpp"
#include "tunnel/forward.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMaxConnections = 64;
constexpr std::uint32_t kRequestHeadLimit = 64 * 1024;  // a request to the page's server
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr auto kWriteLimit = std::chrono::seconds(30);
// New exchanges go to the pages in batches: a busy tunnel then costs a page a few
// updates a second, not one per request.
constexpr auto kBatchDelay = std::chrono::milliseconds(100);
// A comment on an idle event stream, so a page that went away is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(20);
// Events waiting for a page that does not read them; past this it is dropped, and its
// browser reconnects and starts again from a snapshot.
constexpr std::size_t kMaxPending = 8u << 20;
constexpr char kTokenPlaceholder[] = "__FERROX_TOKEN__";

using Head = http::request_header<>;
using Request = http::request<http::string_body>;
using Parser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// Sent with everything: the page's own files are all it may load or run, and nothing it
// serves may be framed, sniffed, cached or read by another origin.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const std::pair<std::string_view, std::string_view> kSafetyFields[] = {
    {"Content-Security-Policy", kPolicy}, {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},          {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},        {"Cross-Origin-Resource-Policy", "same-origin"},
};

Response reply(const Request& req, http::status status, std::string_view type, std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, type);
  for (const auto& [field, value] : kSafetyFields) res.set(field, value);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response plain(const Request& req, http::status status, std::string text) {
  return reply(req, status, "text/plain; charset=utf-8", std::move(text) + "\n");
}

// The answer to a request refused on its head. Its body, if it sent one, is never read,
// so the connection cannot carry another request and ends after this answer.
Response refuse(const Head& head, const Refusal& refusal) {
  auto res =
      plain(Request(head), static_cast<http::status>(refusal.status), std::string(refusal.reason));
  res.keep_alive(false);
  return res;
}

Result<std::string> randomToken() {
  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
    return Error("no random bytes for the inspector's token");
  std::string token;
  for (unsigned char byte : raw) appendHexByte(token, byte);
  return token;
}

// The value of a field whose name matches `name` ignoring case: the service passes
// request field names as the public client wrote them.
std::string_view fieldValue(const HeaderMap& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

// The fields of a head just read that decide where the request goes.
RoutingHead headOf(const Parser& parser) {
  const Head& head = parser.get();
  const auto length = parser.content_length();
  return {.method = view(head.method_string()),
          .target = view(head.target()),
          .host = view(head[http::field::host]),
          .token = view(head["X-Ferrox-Token"]),
          .origin = view(head[http::field::origin]),
          .contentLength = length ? std::optional(*length) : std::nullopt};
}

void reportFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logLine(std::string("inspector: ") + e.what());
  } catch (...) {
    logLine("inspector: unknown failure");
  }
}

// One page's open event stream.
struct Subscriber {
  explicit Subscriber(const net::any_io_executor& ex) : wake(ex) {}
  std::string pending;  // events not yet written
  net::steady_timer wake;
  bool closed = false;
};

}  // namespace

struct Inspector::Impl : std::enable_shared_from_this<Inspector::Impl> {
  Impl(net::io_context& io, ListenAddress where, LocalTarget local, InspectorSettings settings,
       std::ostream* stream)
      : acceptor(io),
        batchTimer(io),
        address(std::move(where)),
        localTarget(std::move(local)),
        client(settings.local),
        ring(settings.capture),
        out(stream) {}

  tcp::acceptor acceptor;
  net::steady_timer batchTimer;
  ListenAddress address;
  std::uint16_t port = 0;
  std::string url;
  std::string token;
  std::string indexPage;    // index.html with the token in it
  LocalTarget localTarget;  // its publicURL is set once the tunnel is connected
  HttpClient client;
  CaptureRing ring;
  std::ostream* out;
  std::string publicURL;
  bool announced = false;
  std::size_t connections = 0;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  bool batchArmed = false;
  std::uint64_t lastSent = 0;  // the newest exchange the event streams have been sent

  const Captured& keep(FinishedExchange exchange, std::uint64_t replayOf);
  void sendBatch();
  void publish(std::string_view event);
  std::string snapshotEvent() const;
  std::string tunnelEvent() const;

  net::awaitable<Response> serve(const Route& route, const Request& req);
  net::awaitable<Response> replay(const Request& req, std::uint64_t id);
  Response body(const Request& req, std::uint64_t id, bool ofRequest) const;
  net::awaitable<void> streamEvents(beast::tcp_stream& stream);

  // The loop's tasks, each holding the inspector's state while it runs.
  static net::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
  static net::awaitable<void> serveConnection(std::shared_ptr<Impl> self, tcp::socket socket);
};

net::awaitable<void> Inspector::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  auto ex = self->acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(asTuple);
    if (!self->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait rather than spin.
      net::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    if (self->connections >= kMaxConnections) continue;  // closed as it goes
    net::co_spawn(ex, serveConnection(self, std::move(socket)), reportFailure);
  }
}

net::awaitable<void> Inspector::Impl::serveConnection(std::shared_ptr<Impl> self,
                                                      tcp::socket socket) {
  ++self->connections;
  struct Count {
    std::size_t& n;
    ~Count() { --n; }
  } count{self->connections};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(kRequestHeadLimit);
    // The head says how much body may follow: with a limit here, the parser would refuse
    // a large one before the head could be checked.
    parser.body_limit(boost::none);
    stream.expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asTuple);
    if (ec) break;
    std::optional<Response> res;
    auto routed = routeRequest(headOf(parser), {self->address, self->port, self->token});
    if (const auto* refusal = std::get_if<Refusal>(&routed)) {
      res = refuse(parser.get(), *refusal);
    } else {
      const auto& route = std::get<Route>(routed);
      // A chunked body names no length: the limit stops it as it comes.
      parser.body_limit(route.bodyLimit);
      if (!parser.is_done()) {
        auto [bodyFailed, m] = co_await http::async_read(stream, buffer, parser, asTuple);
        if (bodyFailed == http::error::body_limit) {
          res = refuse(parser.get(), {413, "body too large"});
        } else if (bodyFailed) {
          break;
        }
      }
      if (!res && route.endpoint == Route::Endpoint::Events) {
        co_await self->streamEvents(stream);
        break;
      }
      if (!res) {
        Request req = parser.release();
        res = co_await self->serve(route, req);
      }
    }
    stream.expires_after(kWriteLimit);
    auto [written, bytes] = co_await http::async_write(stream, *res, asTuple);
    if (written || !res->keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

const Captured& Inspector::Impl::keep(FinishedExchange exchange, std::uint64_t replayOf) {
  const auto& kept = ring.add(std::move(exchange), replayOf);
  if (!subscribers.empty() && !batchArmed) {
    batchArmed = true;
    batchTimer.expires_after(kBatchDelay);
    batchTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->batchArmed = false;
      if (!ec) self->sendBatch();
    });
  }
  return kept;
}

void Inspector::Impl::sendBatch() {
  std::string event =
      "event: exchanges\ndata: {\"first\":" + std::to_string(ring.firstId()) + ",\"exchanges\":[";
  for (const auto& entry : ring.entries()) {
    if (entry.id <= lastSent) continue;
    appendSummary(event, entry);
    event += ',';
  }
  if (event.back() == ',') event.pop_back();
  event += "]}\n\n";
  if (!ring.entries().empty()) lastSent = ring.entries().back().id;
  publish(event);
}

void Inspector::Impl::publish(std::string_view event) {
  for (auto& sub : subscribers) {
    if (sub->closed) continue;
    if (sub->pending.size() + event.size() > kMaxPending) {
      sub->closed = true;
    } else {
      sub->pending += event;
    }
    sub->wake.cancel();
  }
}

std::string Inspector::Impl::tunnelEvent() const {
  std::string event = "event: tunnel\ndata: {\"url\":";
  json::appendString(event, publicURL);
  event += ",\"local\":";
  json::appendString(event, localTarget.origin());
  event += "}\n\n";
  return event;
}

std::string Inspector::Impl::snapshotEvent() const {
  std::string event =
      "event: snapshot\ndata: {\"first\":" + std::to_string(ring.firstId()) + ",\"exchanges\":[";
  for (const auto& entry : ring.entries()) {
    appendSummary(event, entry);
    event += ',';
  }
  if (event.back() == ',') event.pop_back();
  event += "]}\n\n";
  return tunnelEvent() + event;
}

net::awaitable<void> Inspector::Impl::streamEvents(beast::tcp_stream& stream) {
  auto sub = std::make_shared<Subscriber>(stream.get_executor());
  sub->pending = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  for (const auto& [field, value] : kSafetyFields) {
    sub->pending.append(field).append(": ").append(value).append("\r\n");
  }
  sub->pending += "\r\n" + snapshotEvent();
  // The snapshot holds everything kept so far.
  if (subscribers.empty() && !ring.entries().empty()) lastSent = ring.entries().back().id;
  subscribers.push_back(sub);
  for (;;) {
    while (sub->pending.empty() && !sub->closed) {
      sub->wake.expires_after(kKeepAlive);
      auto [ec] = co_await sub->wake.async_wait(asTuple);
      if (!ec && sub->pending.empty()) sub->pending = ":\n\n";
    }
    if (sub->closed) break;
    std::string text;
    text.swap(sub->pending);
    stream.expires_after(kWriteLimit);
    auto [ec, n] = co_await net::async_write(stream, net::buffer(text), asTuple);
    if (ec) break;
  }
  std::erase(subscribers, sub);
}

net::awaitable<Response> Inspector::Impl::serve(const Route& route, const Request& req) {
  using Endpoint = Route::Endpoint;
  switch (route.endpoint) {
    case Endpoint::Page:
      co_return reply(req, http::status::ok, "text/html; charset=utf-8", indexPage);
    case Endpoint::Asset:
      co_return reply(req, http::status::ok, route.asset->contentType,
                      std::string(route.asset->bytes));
    case Endpoint::Clear:
      ring.clear();
      publish("event: clear\ndata: {\"first\":" + std::to_string(ring.firstId()) + "}\n\n");
      co_return reply(req, http::status::ok, "application/json", "{}");
    case Endpoint::Detail: {
      const Captured* entry = ring.find(route.id);
      if (!entry) co_return plain(req, http::status::not_found, "no longer kept");
      co_return reply(req, http::status::ok, "application/json", detailJson(*entry));
    }
    case Endpoint::RequestBody:
    case Endpoint::AnswerBody:
      co_return body(req, route.id, route.endpoint == Endpoint::RequestBody);
    case Endpoint::Replay:
      co_return co_await replay(req, route.id);
    case Endpoint::Events:
      break;  // a stream, not one answer
  }
  co_return plain(req, http::status::not_found, "not found");
}

net::awaitable<Response> Inspector::Impl::replay(const Request& req, std::uint64_t id) {
  const Captured* original = ring.find(id);
  if (!original) co_return plain(req, http::status::not_found, "no longer kept");
  auto edits = parseReplayEdits(req.body());
  if (!edits) co_return plain(req, http::status::bad_request, edits.error().text());
  const auto& captured = original->exchange;
  if (!edits->body && original->request.cut()) {
    co_return plain(req, http::status::conflict,
                    "only the first " + std::to_string(original->request.bytes().size()) + " of " +
                        std::to_string(original->request.size()) +
                        " bytes of the request body were kept; replay it with a body of your own");
  }
  // Copied: the ring may drop the original while the replay is under way.
  RequestMessage message;
  message.Method = edits->method.value_or(captured.method);
  message.Path = edits->path.value_or(captured.path);
  message.Headers = edits->headers ? std::move(*edits->headers) : captured.requestHeaders;
  std::string payload =
      edits->body ? std::move(*edits->body) : std::string(original->request.bytes());

  FinishedExchange sent;
  sent.kind = FinishedExchange::Kind::Replay;
  sent.started = std::chrono::system_clock::now();
  const auto began = std::chrono::steady_clock::now();
  sent.method = message.Method;
  sent.path = message.Path;
  sent.requestHeaders = message.Headers;
  sent.requestBody = payload;
  std::optional<std::string> body;
  if (!payload.empty()) body = std::move(payload);
  // The local hop of a tunnel request, with its rules: Host, redirects, gzip, limits.
  // Named, not a braced temporary: g++ 12 destroys such temporaries in a co_await twice.
  LocalTarget target = localTarget;
  target.publicURL = publicURL;
  auto answer = co_await forwardToLocal(client, target, message, std::move(body));
  sent.duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  sent.status = answer.status;
  sent.answerHeaders = answer.headers.toMap();
  sent.answerBody = std::move(answer.body);
  std::string summary;
  appendSummary(summary, keep(std::move(sent), id));
  co_return reply(req, http::status::ok, "application/json", std::move(summary));
}

Response Inspector::Impl::body(const Request& req, std::uint64_t id, bool ofRequest) const {
  const Captured* entry = ring.find(id);
  if (!entry) return plain(req, http::status::not_found, "no longer kept");
  const auto& ex = entry->exchange;
  const HeaderMap& fields = ofRequest ? ex.requestHeaders : ex.answerHeaders;
  const std::string_view bytes = (ofRequest ? entry->request : entry->answer).bytes();
  // Bodies go out as bytes, never as the type they claim: the page decides how to show
  // them, and a browser opening this address directly shows nothing of theirs as markup.
  if (equalsIgnoreCase(trimmed(fieldValue(fields, "Content-Encoding")), "gzip")) {
    GzipDecoder gunzip;
    std::string decoded;
    const std::size_t share = ring.limits().bodyShare;
    // A byte past the share tells a body cut there from one that ends there.
    if (gunzip.feed(bytes, decoded, share + 1) != GzipDecoder::Status::Corrupt) {
      const bool cut = decoded.size() > share;
      if (cut) decoded.resize(share);
      auto res = reply(req, http::status::ok, "application/octet-stream", std::move(decoded));
      res.set("X-Ferrox-Decoded", "gzip");
      if (cut) res.set("X-Ferrox-Decoded-Cut", std::to_string(share));
      return res;
    }
  }
  return reply(req, http::status::ok, "application/octet-stream", std::string(bytes));
}

Result<std::unique_ptr<Inspector>> Inspector::start(EventLoop& loop, const ListenAddress& address,
                                                    LocalTarget local, InspectorSettings settings,
                                                    std::ostream* out) {
  auto impl =
      std::make_shared<Impl>(loop.io(), address, std::move(local), std::move(settings), out);
  auto token = randomToken();
  if (!token) return token.error();
  impl->token = std::move(*token);
  const WebAsset* index = findWebAsset("/index.html");
  if (!index) return Error("the inspector's page is missing from this build");
  impl->indexPage = std::string(index->bytes);
  if (auto at = impl->indexPage.find(kTokenPlaceholder); at != std::string::npos)
    impl->indexPage.replace(at, sizeof kTokenPlaceholder - 1, impl->token);

  const std::string where = address.hostPort(address.port);
  auto fail = [&where](const boost::system::error_code& ec) {
    return Error("cannot listen on " + where + " for the inspector: " + ec.message());
  };
  boost::system::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(address.ip, ec), address.port);
  if (ec) return fail(ec);
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec);
  // Lets a restart take the port while the last run's connections linger in TIME_WAIT;
  // a port that another program listens on stays refused.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
  if (acceptor.bind(endpoint, ec); ec) return fail(ec);
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return fail(ec);
  impl->port = acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec);

  // A browser cannot open the any-address; the same host's loopback reaches it.
  ListenAddress shown = address;
  if (address.wildcard()) shown.ip = address.v6 ? "::1" : "127.0.0.1";
  impl->url = "http://" + shown.hostPort(impl->port);
  net::co_spawn(loop.io(), Impl::acceptLoop(impl), reportFailure);
  return std::unique_ptr<Inspector>(new Inspector(std::move(impl)));
}

Inspector::~Inspector() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->batchTimer.cancel();
  for (auto& sub : impl_->subscribers) {
    sub->closed = true;
    sub->wake.cancel();
  }
}

const std::string& Inspector::url() const { return impl_->url; }

std::string Inspector::hostPort() const { return impl_->address.hostPort(impl_->port); }

const std::string& Inspector::token() const { return impl_->token; }

const CaptureRing& Inspector::ring() const { return impl_->ring; }

void Inspector::tunnelConnected(std::string_view publicURL) {
  impl_->publicURL = std::string(publicURL);
  impl_->publish(impl_->tunnelEvent());
  if (impl_->announced) return;
  impl_->announced = true;
  std::string line = "Inspector:    " + impl_->url + "\n";
  impl_->out->write(line.data(), static_cast<std::streamsize>(line.size()));
  impl_->out->flush();
}

void Inspector::exchangeFinished(FinishedExchange exchange) { impl_->keep(std::move(exchange), 0); }

}  // namespace ferrox
