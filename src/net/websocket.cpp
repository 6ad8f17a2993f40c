#include "net/websocket.hpp"

#include <sys/random.h>

#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/build_info.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "net/dial.hpp"
#include "net/redirect.hpp"
#include "net/stream.hpp"
#include "net/stream_teardown.hpp"
#include "net/url.hpp"
#include "net/ws_mask.hpp"
#include "protocol/http_fields.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;

namespace {

constexpr auto asTuple = net::as_tuple(net::use_awaitable);

// Sits between Beast's WebSocket stream and the transport.
//
// When a read meets a close frame, an oversized message or a protocol error, Beast sends
// a close frame that carries a code only (and 1000 in place of none) and tears the
// connection down. The gate holds that frame back and skips the teardown, so the
// connection can send the close frame the peer should get and then wait for the peer to
// end the connection (WsConnectionImpl).
//
// It also puts writes in line. The connection frames its messages itself and writes them
// here, beside the pongs Beast sends while a read is under way; each write goes out whole
// before the next begins, so no frame starts inside another.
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

  // Beast's writes. Once the handshake is over Beast writes only control frames (its
  // pongs and a close frame), each whole in one call, since the connection sends its
  // messages itself; so each write starts a frame, and its first byte tells a close.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::size_t size = net::buffer_size(buffers);
    if (framing_ && size > 0 && firstByte(buffers) == 0x88) {
      held_ = true;
      return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
          [ex = next_.get_executor()](auto handler, std::size_t n) {
            net::post(ex, beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
          },
          token, size);
    }
    return writeWhole(buffers, std::forward<Token>(token));
  }

  // Frames the connection built itself, written whole in their turn.
  template <class Buffers, class Token>
  auto async_write_frames(const Buffers& buffers, Token&& token) {
    return writeWhole(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers, class Token>
  auto writeWhole(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          auto start = [this, buffers, handler = std::move(handler)]() mutable {
            // What the transport takes at once goes without an operation of its own (the
            // send buffer nearly always has room); only the rest is written through the
            // loop. The handler still runs from the loop, never from its initiator.
            beast::error_code ec;
            std::size_t sent = next_.writeNow(buffers, ec);
            if (ec || sent == net::buffer_size(buffers)) {
              net::post(next_.get_executor(),
                        beast::bind_front_handler(std::move(handler), ec, sent));
              writeDone();
              return;
            }
            beast::buffers_suffix<Buffers> rest(buffers);
            rest.consume(sent);
            net::async_write(next_, rest,
                             [this, sent, handler = std::move(handler)](beast::error_code ec,
                                                                        std::size_t n) mutable {
                               writeDone();
                               std::move(handler)(ec, sent + n);
                             });
          };
          if (writing_) {
            waiting_.emplace_back(std::move(start));
          } else {
            writing_ = true;
            start();
          }
        },
        token, buffers);
  }

  void writeDone() {
    writing_ = false;
    if (waiting_.empty()) return;
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    writing_ = true;
    std::move(next)();
  }

  template <class Buffers>
  static unsigned char firstByte(const Buffers& buffers) {
    for (auto buffer : beast::buffers_range_ref(buffers)) {
      if (buffer.size() > 0) return *static_cast<const unsigned char*>(buffer.data());
    }
    return 0;
  }

  Next next_;
  bool framing_ = false;
  bool held_ = false;
  bool writing_ = false;
  // Writes that came while another was out; rare: only a pong can meet a write.
  std::deque<net::any_completion_handler<void()>> waiting_;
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

using MaskKey = WsMaskKey;

// Masking keys for the frames we send. The protocol wants them unpredictable to whoever
// sees the traffic; they come from the kernel's generator a block at a time rather than
// one call per frame. Not OpenSSL's: a plain ws:// tunnel would start its generator for
// this alone, which costs a few megabytes of memory for as long as it runs.
class MaskSource {
 public:
  MaskKey next() {
    if (used_ == pool_.size()) refill();
    MaskKey key;
    std::memcpy(key.data(), pool_.data() + used_, key.size());
    used_ += key.size();
    return key;
  }

 private:
  void refill() {
    if (::getrandom(pool_.data(), pool_.size(), 0) != static_cast<ssize_t>(pool_.size())) {
      std::random_device random;
      for (auto& b : pool_) b = static_cast<unsigned char>(random());
    }
    used_ = 0;
  }

  std::array<unsigned char, 256> pool_{};
  std::size_t used_ = pool_.size();
};

std::size_t frameHeaderSize(std::size_t payload) {
  return 2 + (payload < 126 ? 0 : payload <= 0xFFFF ? 2 : 8) + 4;
}

// Appends the header of a masked frame with a payload of `size` bytes: FIN set, the
// length in its shortest form, then the key.
void appendFrameHeader(std::string& out, unsigned char opcode, std::size_t size,
                       const MaskKey& key) {
  char head[14];
  std::size_t n = 0;
  head[n++] = static_cast<char>(0x80 | opcode);
  if (size < 126) {
    head[n++] = static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    head[n++] = static_cast<char>(0x80 | 126);
    head[n++] = static_cast<char>(size >> 8);
    head[n++] = static_cast<char>(size & 0xFF);
  } else {
    head[n++] = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      head[n++] = static_cast<char>((std::uint64_t{size} >> shift) & 0xFF);
  }
  std::memcpy(head + n, key.data(), key.size());
  out.append(head, n + key.size());
}

// A masked close frame; no payload at all when `code` is 0.
std::string closeFrame(std::uint16_t code, std::string_view reason, const MaskKey& key) {
  std::string payload;
  if (code != 0) {
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload += reason;
  }
  std::string frame;
  appendFrameHeader(frame, 0x8, payload.size(), key);
  applyWsMask(payload.data(), payload.size(), key);
  return frame + payload;
}

// At most the 123 bytes a close frame's reason may hold, cut at a character boundary.
std::string_view closeReason(std::string_view text) {
  if (text.size() <= 123) return text;
  std::size_t end = 123;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string describe(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) return "EOF";
  return ec.message();
}

using Stream = websocket::stream<CloseGate<AnyStream>>;

class WsConnectionImpl final : public WsConnection,
                               public std::enable_shared_from_this<WsConnectionImpl> {
 public:
  WsConnectionImpl(std::unique_ptr<Stream> ws, std::chrono::milliseconds closeLimit)
      : ws_(std::move(ws)), closeLimit_(closeLimit) {}

  ~WsConnectionImpl() override { transport().close(); }

  void setReadLimit(std::size_t bytes) override {
    limit_ = bytes;
    ws_->read_message_max(bytes);
  }

  net::awaitable<Result<std::string>> read(const Context& ctxRef) override {
    Context ctx = ctxRef;
    auto self = this->shared_from_this();
    if (closed_) co_return Error("failed to read: use of closed connection");
    // The context's end during a read closes the connection. The hook stays while reads
    // come with the same context, as the tunnel's do, one after another: registering it
    // anew for every message cost more than the rest of the read.
    if (!readHookCtx_ || !(*readHookCtx_ == ctx)) {
      readHook_ = ctx.onDone([this] {
        if (reading_) closeNow();
      });
      readHookCtx_ = ctx;
    }
    if (ctx.done()) closeNow();
    reading_ = true;
    auto [ec, n] = co_await ws_->async_read(readBuffer_, asTuple);
    reading_ = false;
    if (ctx.done()) co_return Error::wrap("failed to read", ctx.err());
    if (ec) {
      ending_ = true;
      std::string why = describeReadError(ec);
      if (ws_->next_layer().heldClose()) co_await finishClose(ec, why);
      if (ctx.done()) co_return Error::wrap("failed to read", ctx.err());
      co_return Error("failed to read: " + why);
    }
    std::string message = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.consume(readBuffer_.size());
    // Kept for the next message, unless a large one grew it.
    if (readBuffer_.capacity() > kKeptRoom) readBuffer_.shrink_to_fit();
    co_return message;
  }

  void write(std::string text, std::function<void(Result<void>)> done) override {
    queue_.push_back(Pending{std::move(text), std::move(done)});
    if (!writing_) writeNext();
  }

  void closeNow() override {
    if (closed_) return;
    closed_ = true;
    transport().close();
  }

 private:
  struct Pending {
    std::string text;
    std::function<void(Result<void>)> done;
  };

  // The room the read buffer and the frame buffer keep once a large message is through.
  static constexpr std::size_t kKeptRoom = 64 * 1024;
  // A payload up to this size is copied beside its header; a larger one is masked where
  // it lies and written from there.
  static constexpr std::size_t kCopyLimit = 16 * 1024;
  // A write takes what is queued up to about this many payload bytes.
  static constexpr std::size_t kWriteBytes = 256 * 1024;

  // Everything queued while the last write was out leaves in the next one: the answers
  // that finish in one turn of the loop cost one system call, not one each.
  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    if (closed_ || ending_) {
      // Completions are posted so a writer never re-enters its own caller.
      net::post(ws_->get_executor(), [self = this->shared_from_this()] {
        auto item = std::move(self->queue_.front());
        self->queue_.pop_front();
        item.done(Error("failed to write: use of closed connection"));
        self->writeNext();
      });
      return;
    }
    frameQueued();
    ws_->next_layer().async_write_frames(
        std::span<const net::const_buffer>(pieces_),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          Result<void> outcome;
          if (self->closed_) {
            outcome = Error("failed to write: use of closed connection");
          } else if (ec) {
            outcome = Error("failed to write: " + describe(ec));
          }
          // A callback may queue more; that waits for the next write.
          for (auto& item : self->sending_) item.done(outcome);
          self->sending_.clear();
          // The room a burst needed is not kept once it is over.
          if (self->queue_.empty() && self->frames_.capacity() > kKeptRoom)
            std::string().swap(self->frames_);
          self->writeNext();
        });
  }

  // Moves the front of the queue into sending_ and lays out its frames in pieces_: runs of
  // headers and small payloads in frames_, large payloads where they lie.
  void frameQueued() {
    std::size_t bytes = 0;
    std::size_t room = 0;
    while (!queue_.empty() && (sending_.empty() || bytes < kWriteBytes)) {
      std::size_t size = queue_.front().text.size();
      bytes += size;
      room += frameHeaderSize(size) + (size <= kCopyLimit ? size : 0);
      sending_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    frames_.clear();
    frames_.reserve(room);  // so the pieces taken from it stay put
    pieces_.clear();
    std::size_t run = 0;  // where the current run of frames_ began
    for (auto& item : sending_) {
      MaskKey key = masks_.next();
      appendFrameHeader(frames_, 0x1, item.text.size(), key);
      if (item.text.size() <= kCopyLimit) {
        std::size_t at = frames_.size();
        frames_ += item.text;
        applyWsMask(frames_.data() + at, item.text.size(), key);
        continue;
      }
      applyWsMask(item.text.data(), item.text.size(), key);  // the text is sent, not kept
      pieces_.push_back(net::buffer(frames_.data() + run, frames_.size() - run));
      pieces_.push_back(net::buffer(item.text));
      run = frames_.size();
    }
    if (frames_.size() > run)
      pieces_.push_back(net::buffer(frames_.data() + run, frames_.size() - run));
  }

  // Sends the close frame that Beast's was held back for: the peer's own code and reason
  // echoed (an empty frame when it had no code), or Beast's code with `why` as the
  // reason. Then, as a client should, waits for the peer to end the connection. The
  // exchange is bounded by the close limit; cancellation closes the socket at once.
  net::awaitable<void> finishClose(beast::error_code ec, std::string why) {
    std::string frame;
    if (ec == websocket::error::closed) {
      const auto& peer = ws_->reason();
      frame = closeFrame(peer.code, std::string_view(peer.reason.data(), peer.reason.size()),
                         masks_.next());
    } else {
      frame = closeFrame(closeCodeFor(ec), closeReason(why), masks_.next());
    }
    // A peer that takes our close frame but keeps the connection open must not hold
    // the read for ever.
    net::steady_timer guard(ws_->get_executor(), closeLimit_);
    guard.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
      if (!ec) self->transport().close();
    });
    // In line behind a write under way, so it cannot land inside one of its frames.
    auto [wec, written] =
        co_await ws_->next_layer().async_write_frames(net::buffer(frame), asTuple);
    beast::error_code end = wec;
    std::array<char, 4096> sink;
    while (!end) {
      auto [rec, n] = co_await transport().async_read_some(net::buffer(sink), asTuple);
      end = rec;
    }
    guard.cancel();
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

  AnyStream& transport() { return ws_->next_layer().next_layer(); }

  std::unique_ptr<Stream> ws_;
  std::chrono::milliseconds closeLimit_;
  std::size_t limit_ = 0;
  bool closed_ = false;
  bool ending_ = false;  // the read failed: only the close frame goes out now
  bool writing_ = false;
  beast::flat_buffer readBuffer_;
  std::optional<Context> readHookCtx_;  // the context readHook_ was made for
  Context::Hook readHook_;
  bool reading_ = false;  // a read is under way
  std::deque<Pending> queue_;
  std::vector<Pending> sending_;  // the messages of the write under way
  std::string frames_;            // their headers and small payloads
  std::vector<net::const_buffer> pieces_;
  MaskSource masks_;
};

struct Redirect {
  std::string location;
};
using DialOutcome = std::variant<std::shared_ptr<WsConnection>, Error, Redirect>;

// Sends the handshake over `ws` and checks its answer.
net::awaitable<DialOutcome> upgrade(std::unique_ptr<Stream> ws, const Url& url,
                                    const std::string& authorization,
                                    std::chrono::milliseconds closeLimit) {
  ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  ws->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.set(http::field::user_agent, "ferrox/" + std::string(buildVersion));
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
  }));
  // One frame per message; a 14 MB answer must not go out as thousands of fragments.
  ws->auto_fragment(false);
  ws->text(true);

  // Bytes that cannot stand in a request line (a blank in the slug) go out escaped.
  std::string target = escapeRequestPath(url.path);
  if (url.query) target += "?" + escapeRequestQuery(*url.query);
  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, url.hostPort(), target, asTuple);
  ws->next_layer().carryFrames();
  if (ec == websocket::error::upgrade_declined) {
    int status = res.result_int();
    if (isRedirectStatus(status) && res.find(http::field::location) != res.end()) {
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
  co_return std::make_shared<WsConnectionImpl>(std::move(ws), closeLimit);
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
                                     std::chrono::milliseconds closeLimit) {
  auto connection = co_await dial(ctx, url, {.alwaysTunnel = true, .keepAlive = true});
  if (ctx.done()) co_return ctx.err();
  if (!connection) co_return connection.error();
  auto ws = std::make_unique<Stream>(std::move(connection->stream));
  auto* transport = &ws->next_layer().next_layer();
  auto hook = ctx.onDone([transport] { transport->close(); });
  co_return co_await upgrade(std::move(ws), url, authorization, closeLimit);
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
  CredentialRule credentials(url);
  bool sendKey = true;
  for (int requests = 1;; ++requests) {
    // Named before the co_await: g++ 12 mishandles temporaries in an awaited call.
    const std::string key = sendKey ? options.authorization : std::string();
    auto outcome = co_await dialOnce(ctx, url, key, options.closeLimit);
    if (ctx.done()) {
      if (auto* conn = std::get_if<std::shared_ptr<WsConnection>>(&outcome)) (*conn)->closeNow();
      co_return failed(ctx.err());
    }
    if (auto* conn = std::get_if<std::shared_ptr<WsConnection>>(&outcome))
      co_return std::move(*conn);
    if (auto* err = std::get_if<Error>(&outcome)) co_return failed(*err);
    if (requests >= 10) co_return Error("failed to WebSocket dial: stopped after 10 redirects");
    const std::string& location = std::get<Redirect>(outcome).location;
    auto reference = parseUrl(location);
    if (!reference)
      co_return failed(Error("failed to parse Location header " + quoted(redactedUrl(location)) + ": " +
                             reference.error().text()));
    auto next = handshakeURL(resolveReference(url, *reference).str());
    if (!next) co_return failed(next.error());
    sendKey = credentials.follow(url, *next) && sendKey;
    url = std::move(*next);
  }
}

}  // namespace ferrox
