#include "inspect/inspector.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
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
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 16u << 20;  // the body of an edited replay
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

using Request = http::request<http::string_body>;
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

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> randomToken() {
  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
    return Error("no random bytes for the inspector's token");
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : raw) {
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}

// The value of `name` in a query ("a=1&token=x"), undecoded; empty when absent.
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// The value of a field whose name matches `name` ignoring case: the service passes
// request field names as the public client wrote them.
std::string_view fieldValue(const HeaderMap& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::optional<std::uint64_t> readId(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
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
  std::string indexPage;  // index.html with the token in it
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

  net::awaitable<std::optional<Response>> answer(const Request& req);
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
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asTuple);
    if (ec) break;
    Request req = parser.release();
    auto res = co_await self->answer(req);
    if (!res) {
      co_await self->streamEvents(stream);
      break;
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

net::awaitable<std::optional<Response>> Inspector::Impl::answer(const Request& req) {
  // A page of another site can point a name of its own at this address (DNS rebinding);
  // its requests then carry that name.
  const std::string_view host = trimmed(view(req[http::field::host]));
  if (!hostNamesInspector(host, address, port))
    co_return plain(req, http::status::forbidden, "unknown host");
  const std::string_view target = view(req.target());
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;

  if (!path.starts_with("/api/")) {
    if (!get) co_return plain(req, http::status::method_not_allowed, "method not allowed");
    if (path == "/") co_return reply(req, http::status::ok, "text/html; charset=utf-8", indexPage);
    const WebAsset* asset = path == "/index.html" ? nullptr : findWebAsset(path);
    if (!asset) co_return plain(req, http::status::not_found, "not found");
    co_return reply(req, http::status::ok, asset->contentType, std::string(asset->bytes));
  }

  // Only the inspector's own page knows the token: it is in the page, which no other
  // origin can read. An event stream cannot send fields of its own, so it names the
  // token in its query.
  std::string_view given = view(req["X-Ferrox-Token"]);
  if (given.empty() && path == "/api/events") given = queryValue(query, "token");
  if (!sameSecret(given, token)) co_return plain(req, http::status::forbidden, "wrong token");
  // Browsers name the origin of every POST and of every request from another origin.
  const std::string_view origin = view(req[http::field::origin]);
  if ((post || !origin.empty()) && !equalsIgnoreCase(origin, "http://" + std::string(host)))
    co_return plain(req, http::status::forbidden, "other origin");

  auto notAllowed = [&req] {
    return plain(req, http::status::method_not_allowed, "method not allowed");
  };
  if (path == "/api/events") {
    if (!get) co_return notAllowed();
    co_return std::nullopt;
  }
  if (path == "/api/clear") {
    if (!post) co_return notAllowed();
    ring.clear();
    publish("event: clear\ndata: {\"first\":" + std::to_string(ring.firstId()) + "}\n\n");
    co_return reply(req, http::status::ok, "application/json", "{}");
  }
  constexpr std::string_view prefix = "/api/exchanges/";
  if (path.starts_with(prefix)) {
    std::string_view rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    const auto id = readId(rest.substr(0, slash));
    const std::string_view action =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (id && action.empty()) {
      if (!get) co_return notAllowed();
      const Captured* entry = ring.find(*id);
      if (!entry) co_return plain(req, http::status::not_found, "no longer kept");
      co_return reply(req, http::status::ok, "application/json", detailJson(*entry));
    }
    if (id && (action == "/request/body" || action == "/answer/body")) {
      if (!get) co_return notAllowed();
      co_return body(req, *id, action == "/request/body");
    }
    if (id && action == "/replay") {
      if (!post) co_return notAllowed();
      co_return co_await replay(req, *id);
    }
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
  auto answer = co_await replayRequest(client, target, message, std::move(body));
  sent.duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  sent.status = answer.status;
  sent.answerHeaders = std::move(answer.headers);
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
    if (gunzip.feed(bytes, decoded, ring.limits().bodyShare) != GzipDecoder::Status::Corrupt) {
      auto res = reply(req, http::status::ok, "application/octet-stream", std::move(decoded));
      res.set("X-Ferrox-Decoded", "gzip");
      return res;
    }
  }
  return reply(req, http::status::ok, "application/octet-stream", std::string(bytes));
}

Result<std::unique_ptr<Inspector>> Inspector::start(EventLoop& loop, const ListenAddress& address,
                                                    LocalTarget local, InspectorSettings settings,
                                                    std::ostream* out) {
  auto impl = std::make_shared<Impl>(loop.io(), address, std::move(local), std::move(settings), out);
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
