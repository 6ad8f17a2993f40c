#include "client/ws_client.hpp"

#include <netdb.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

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
#include "net/proxy.hpp"
#include "net/tcp_keepalive.hpp"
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

// Follows the frames we send, so that the first byte of a frame is known as such.
class FrameCursor {
 public:
  bool atFrameStart() const { return skip_ == 0 && have_ == 0; }

  template <class Buffers>
  void advance(const Buffers& buffers) {
    for (auto buffer : beast::buffers_range_ref(buffers)) {
      auto* p = static_cast<const unsigned char*>(buffer.data());
      std::size_t n = buffer.size();
      while (n > 0) {
        if (skip_ > 0) {
          auto k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
          skip_ -= k, p += k, n -= k;
          continue;
        }
        header_[have_++] = *p++, --n;
        if (have_ >= 2 && have_ == headerSize()) {
          skip_ = payloadSize();
          have_ = 0;
        }
      }
    }
  }

 private:
  std::size_t headerSize() const {
    std::size_t len = header_[1] & 0x7F;
    return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
  }
  std::uint64_t payloadSize() const {
    std::uint64_t len = header_[1] & 0x7F;
    if (len < 126) return len;
    std::size_t bytes = len == 126 ? 2 : 8;
    len = 0;
    for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | header_[2 + i];
    return len;
  }

  std::array<unsigned char, 14> header_{};
  std::size_t have_ = 0;
  std::uint64_t skip_ = 0;
};

// Sits between Beast's WebSocket stream and the transport. When a read meets a close
// frame, an oversized message or a protocol error, Beast sends a close frame that carries
// a code only (and 1000 in place of none) and tears the connection down. The gate holds
// that frame back and skips the teardown, so the connection can send the close frame the
// peer should get and then wait for the peer to end the connection (WsConnectionImpl).
template <class Next>
class CloseGate {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit CloseGate(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // From here on the stream carries frames; before, the handshake.
  void carryFrames() { framing_ = true; }
  // Whether Beast has tried to send a close frame.
  bool heldClose() const { return held_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` before it completes, so the cursor can count them at once.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::size_t size = net::buffer_size(buffers);
    if (framing_ && cursor_.atFrameStart() && size > 0 && firstByte(buffers) == 0x88) {
      held_ = true;
      return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
          [ex = next_.get_executor()](auto handler, std::size_t n) {
            net::post(ex, beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
          },
          token, size);
    }
    if (framing_) cursor_.advance(buffers);
    return net::async_write(next_, buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  static unsigned char firstByte(const Buffers& buffers) {
    for (auto buffer : beast::buffers_range_ref(buffers)) {
      if (buffer.size() > 0) return *static_cast<const unsigned char*>(buffer.data());
    }
    return 0;
  }

  Next next_;
  FrameCursor cursor_;
  bool framing_ = false;
  bool held_ = false;
};

// Beast's teardown after the close frame it tried to send: skipped once the gate held that
// frame back, since the connection finishes the close exchange itself.
template <class Next, class Handler>
void async_teardown(beast::role_type role, CloseGate<Next>& gate, Handler&& handler) {
  if (gate.heldClose()) {
    net::post(gate.get_executor(),
              beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
    return;
  }
  async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

// A masked client close frame; no payload at all when `code` is 0.
std::string closeFrame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  if (code != 0) {
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload += reason;
  }
  std::array<unsigned char, 4> mask{};
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
    std::random_device random;
    for (auto& b : mask) b = static_cast<unsigned char>(random());
  }
  std::string frame = {'\x88', static_cast<char>(0x80 | payload.size())};
  frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
  return frame;
}

// At most the 123 bytes a close frame's reason may hold, cut at a character boundary.
std::string_view closeReason(std::string_view text) {
  if (text.size() <= 123) return text;
  std::size_t end = 123;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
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
    if (ec) {
      std::string why = describeReadError(ec);
      if (ws_->next_layer().heldClose()) co_await finishClose(ec, why);
      if (ctx.done()) co_return Error::wrap("failed to read", ctx.err());
      co_return Error("failed to read: " + why);
    }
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

  // Sends the close frame that Beast's was held back for: the peer's own code and reason
  // echoed (an empty frame when it had no code), or Beast's code with `why` as the
  // reason. Then, as a client should, waits for the peer to end the connection. The
  // exchange is bounded by the close limit; cancellation closes the socket at once.
  net::awaitable<void> finishClose(beast::error_code ec, std::string why) {
    std::string frame;
    if (ec == websocket::error::closed) {
      const auto& peer = ws_->reason();
      frame = closeFrame(peer.code, std::string_view(peer.reason.data(), peer.reason.size()));
    } else {
      frame = closeFrame(closeCodeFor(ec), closeReason(why));
    }
    auto& transport = ws_->next_layer().next_layer();
    beast::get_lowest_layer(*ws_).armCloseGuard();
    auto [wec, written] = co_await net::async_write(transport, net::buffer(frame), asTuple);
    beast::error_code end = wec;
    std::array<char, 4096> sink;
    while (!end) {
      auto [rec, n] = co_await transport.async_read_some(net::buffer(sink), asTuple);
      end = rec;
    }
    closeNow();
  }

  static std::uint16_t closeCodeFor(const beast::error_code& ec) {
    if (ec == websocket::error::message_too_big) return websocket::close_code::too_big;
    if (ec == websocket::error::bad_frame_payload) return websocket::close_code::bad_payload;
    return websocket::close_code::protocol_error;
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
    if (auto text = protocolErrorText(ec)) return text;
    return ec.message();
  }

  // What the peer did wrong, in words that also serve as the reason of our close frame.
  static const char* protocolErrorText(const beast::error_code& ec) {
    using websocket::error;
    static const std::pair<error, const char*> kTexts[] = {
        {error::bad_opcode, "received frame with an undefined opcode"},
        {error::bad_data_frame, "received new message inside an unfinished one"},
        {error::bad_continuation, "received continuation frame with no message begun"},
        {error::bad_reserved_bits, "received frame with reserved bits set"},
        {error::bad_control_fragment, "received fragmented control frame"},
        {error::bad_control_size, "received control frame over 125 bytes"},
        {error::bad_masked_frame, "received masked frame from the server"},
        {error::bad_size, "received frame length not in its shortest form"},
        {error::bad_frame_payload, "received text message that is not valid UTF-8"},
        {error::bad_close_code, "received close frame with an invalid status code"},
        {error::bad_close_size, "received close frame with a one-byte payload"},
        {error::bad_close_payload, "received close frame reason that is not valid UTF-8"},
    };
    for (const auto& [code, text] : kTexts)
      if (ec == code) return text;
    return nullptr;
  }

  std::shared_ptr<ssl::context> tls_;  // must outlive the stream that uses it
  std::unique_ptr<Stream> ws_;
  std::size_t limit_ = 0;
  bool closed_ = false;
  bool writing_ = false;
  std::deque<Pending> queue_;  // deque: the front's text stays put while it is written
};

// A name lookup's answer, handed from its thread to the loop.
struct LookupSlot {
  std::mutex mutex;
  // Where the answer goes; both are cleared, on the loop's thread, once the dial stops
  // waiting, and `wake` is only ever touched there.
  std::optional<net::any_io_executor> loop;
  net::steady_timer* wake = nullptr;
  std::optional<Result<std::vector<tcp::endpoint>>> answer;
};

Result<std::vector<tcp::endpoint>> lookupBlocking(const std::string& host,
                                                  const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return Error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> endpoints;
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return Error("no addresses");
  return endpoints;
}

// getaddrinfo cannot be interrupted, and Asio's resolver makes the loop's end wait for it.
// So each lookup runs on a detached thread of its own, and the dial waits for its answer
// or for `ctx`, whichever comes first: a lookup that hangs holds up neither the dial limit
// nor the end of the program. Its thread drops the late answer and ends by itself.
net::awaitable<Result<std::vector<tcp::endpoint>>> lookup(const Context& ctx, std::string host,
                                                          std::string port) {
  beast::error_code notAnAddress;
  auto address = net::ip::make_address(host, notAnAddress);
  if (!notAnAddress) {
    co_return std::vector{tcp::endpoint(address, static_cast<unsigned short>(std::stoi(port)))};
  }
  auto ex = co_await net::this_coro::executor;
  net::steady_timer wake(ex, net::steady_timer::time_point::max());
  auto slot = std::make_shared<LookupSlot>();
  slot->loop = ex;
  slot->wake = &wake;
  struct GiveUp {
    std::shared_ptr<LookupSlot> slot;
    ~GiveUp() {
      std::lock_guard lock(slot->mutex);
      slot->loop.reset();
      slot->wake = nullptr;
    }
  } giveUp{slot};
  try {
    std::thread([slot, host, port] {
      auto answer = lookupBlocking(host, port);
      std::lock_guard lock(slot->mutex);
      if (!slot->loop) return;
      slot->answer = std::move(answer);
      net::post(*slot->loop, [slot] {
        if (slot->wake) slot->wake->cancel();
      });
    }).detach();
  } catch (const std::system_error& e) {
    co_return Error(std::string("cannot start the lookup: ") + e.what());
  }
  auto hook = ctx.onDone([&wake] { wake.cancel(); });
  co_await wake.async_wait(asTuple);
  if (ctx.done()) co_return ctx.err();
  std::lock_guard lock(slot->mutex);
  if (!slot->answer) co_return Error("lookup interrupted");
  co_return std::move(*slot->answer);
}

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
  ws->next_layer().carryFrames();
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
  TunnelTcp stream(ex, options.closeLimit);
  tcp::socket* socket = &stream.socket();
  auto hook = ctx.onDone([&] {
    beast::error_code ignored;
    socket->close(ignored);
  });

  const ParsedURL& first = proxy ? *proxy : url;
  std::string where =
      (isIPv6Literal(first.host) ? "[" + first.host + "]" : first.host) + ":" + first.port;
  auto endpoints = co_await lookup(ctx, first.host, first.port);
  if (ctx.done()) co_return ctx.err();
  if (!endpoints) {
    co_return Error("dial tcp " + where + ": lookup " + first.host + ": " +
                    endpoints.error().text());
  }
  auto [cec, endpoint] = co_await stream.async_connect(*endpoints, asTuple);
  if (ctx.done()) co_return ctx.err();
  if (cec) co_return Error("dial tcp " + where + ": " + cec.message());
  // Without it a path that dies silently would hold the tunnel's reads for ever. A socket
  // that refuses the option still works, so a failure here does not end the dial.
  (void)enableKeepAlive(stream.socket().native_handle());
  if (proxy) {
    std::string authority =
        (isIPv6Literal(url.host) ? "[" + url.host + "]" : url.host) + ":" + url.port;
    auto tunnel = co_await proxyConnect(stream, authority, proxy->userinfo);
    if (ctx.done()) co_return ctx.err();
    if (!tunnel) co_return tunnel.error();
  }

  if (!url.secure) {
    auto ws = std::make_unique<websocket::stream<CloseGate<TunnelTcp>>>(std::move(stream));
    socket = &beast::get_lowest_layer(*ws).socket();
    co_return co_await upgrade(std::move(ws), nullptr, url, options.authorization);
  }

  auto tls = makeTlsClientContext();
  auto ws = std::make_unique<websocket::stream<CloseGate<ssl::stream<TunnelTcp>>>>(
      std::move(stream), *tls);
  socket = &beast::get_lowest_layer(*ws).socket();
  auto& tlsStream = ws->next_layer().next_layer();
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
