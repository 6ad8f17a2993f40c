#include "net/ws_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>

#include "base/quote.hpp"
#include "net/as_tuple.hpp"
#include "net/random_bytes.hpp"
#include "net/ws_frame_reader.hpp"
#include "protocol/ws_frame.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;

namespace {

std::string describe(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) return "EOF";
  return ec.message();
}

using Writer = ws::Writer;

class WsConnectionImpl final : public WsConnection,
                               public std::enable_shared_from_this<WsConnectionImpl> {
 public:
  WsConnectionImpl(AnyStream stream, beast::flat_buffer buffered,
                   std::chrono::milliseconds closeLimit)
      : stream_(std::move(stream)),
        reader_(stream_, Writer::Server, std::move(buffered)),
        closeLimit_(closeLimit) {}

  ~WsConnectionImpl() override { stream_.close(); }

  void setReadLimit(std::size_t bytes) override { limit_ = bytes; }

  net::awaitable<Result<std::string>> read(const Context& ctxRef) override {
    Context ctx = ctxRef;
    auto self = shared_from_this();
    if (closed_ || ending_) co_return Error("failed to read: " + std::string(kClosedConnection));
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
    auto outcome = co_await readMessage(ctx);
    reading_ = false;
    if (ctx.done()) co_return Error::wrap("failed to read", ctx.err());
    co_return outcome;
  }

  net::awaitable<Result<void>> write(std::string text) override {
    return net::async_initiate<const net::use_awaitable_t<>, void(Result<void>)>(
        [weak = weak_from_this()](auto handler, std::string text) {
          // The queue keeps its callbacks in std::function, which must be copyable.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void(Result<void>)> done = [shared](Result<void> written) {
            (*shared)(std::move(written));
          };
          auto self = weak.lock();
          if (!self) {
            // Gone already: fails as a write on a closed connection does, through the
            // loop rather than from inside the initiation.
            auto ex = net::get_associated_executor(*shared);
            net::post(
                ex, [done] { done(Error("failed to write: " + std::string(kClosedConnection))); });
            return;
          }
          self->queue_.push_back(Pending{ws::Opcode::Text, std::move(text), std::move(done)});
          if (!self->writing_) self->writeNext();
        },
        net::use_awaitable, std::move(text));
  }

  void closeNow() override {
    if (closed_) return;
    closed_ = true;
    // A connection that has sent its close frame ends on its own, a moment later.
    if (!lingering_) stream_.close();
  }

  int socketHandle() override { return closed_ ? -1 : stream_.nativeHandle(); }

 private:
  struct Pending {
    ws::Opcode opcode;
    std::string payload;
    std::function<void(Result<void>)> done;  // none for control frames
    bool passedOver = false;                 // small messages went ahead of it once
  };

  // The room the read buffer and the frame buffer keep once a large message is through.
  static constexpr std::size_t kKeptRoom = 64 * 1024;
  // A payload up to this size is copied beside its header; a larger one is masked where
  // it lies and written from there.
  static constexpr std::size_t kCopyLimit = 16 * 1024;
  // A write takes what is queued up to about this many payload bytes.
  static constexpr std::size_t kWriteBytes = 256 * 1024;
  // A message up to this size goes ahead of larger ones queued before it.
  static constexpr std::size_t kSmallMessage = 64 * 1024;

  net::awaitable<Result<std::string>> readMessage(const Context& ctx) {
    auto& buffer = reader_.buffer();
    std::string message;
    bool inMessage = false;
    for (;;) {
      ws::FrameHead head;
      auto error = reader_.parseHead(inMessage, head);
      if (error == ws::FrameError::NeedMore) {
        if (auto ec = co_await reader_.readHead(inMessage, head, error))
          co_return transportFailed(ec);
      }
      if (error != ws::FrameError::None) co_return co_await violated(error, ctx);

      if (ws::isControl(head.opcode)) {
        if (auto ec = co_await reader_.fill(head.size + head.length)) co_return transportFailed(ec);
        std::string payload(static_cast<const char*>(buffer.data().data()) + head.size,
                            static_cast<std::size_t>(head.length));
        buffer.consume(head.size + head.length);
        if (head.opcode == ws::Opcode::Ping) {
          sendControl(ws::Opcode::Pong, std::move(payload));
        } else if (head.opcode == ws::Opcode::Close) {
          co_return co_await peerClosed(payload, ctx);
        }
        continue;
      }

      // Text and binary alike: the tunnel's messages are JSON whatever their kind, and
      // bytes that are not UTF-8 are the JSON reader's to judge.
      if (head.length > limit_ - std::min(limit_, message.size())) {
        co_return co_await endWith(ws::closePayload(ws::kCloseTooBig, tooBig()),
                                   Error("failed to read: " + tooBig()), ctx);
      }
      buffer.consume(head.size);
      const auto length = static_cast<std::size_t>(head.length);
      if (message.empty() && head.fin && buffer.size() >= length) {
        // The common case: a whole message in one frame, already read.
        message.assign(static_cast<const char*>(buffer.data().data()), length);
        buffer.consume(length);
      } else if (auto ec = co_await reader_.readPayload(length, message)) {
        co_return transportFailed(ec);
      }
      if (!head.fin) {
        inMessage = true;
        continue;
      }
      // Kept for the next message, unless a large one grew it.
      if (buffer.capacity() > kKeptRoom && buffer.size() < kKeptRoom) buffer.shrink_to_fit();
      co_return message;
    }
  }

  std::string tooBig() const { return "read limited at " + std::to_string(limit_ + 1) + " bytes"; }

  Error transportFailed(const beast::error_code& ec) {
    ending_ = true;
    if (closed_) return Error("failed to read: " + std::string(kClosedConnection));
    if (ec == net::error::eof || ec == ssl::error::stream_truncated)
      return Error("failed to read: failed to read frame header: EOF");
    return Error("failed to read: " + describe(ec));
  }

  // The service broke the protocol: it gets a close frame saying how, and the read fails
  // with the same words.
  net::awaitable<Result<std::string>> violated(ws::FrameError error, const Context& ctx) {
    const std::string why(ws::describe(error, Writer::Server));
    co_return co_await endWith(ws::closePayload(ws::kCloseProtocolError, why),
                               Error("failed to read: " + why), ctx);
  }

  // The service's close frame is echoed, code and reason, or empty when it had no code.
  net::awaitable<Result<std::string>> peerClosed(std::string_view payload, const Context& ctx) {
    ws::CloseFrame close;
    if (auto error = ws::parseClose(payload, close); error != ws::FrameError::None)
      co_return co_await violated(error, ctx);
    std::string why = close.code ? "received close frame: status = " + std::to_string(*close.code) +
                                       " and reason = " + quoted(close.reason)
                                 : std::string("received close frame without a status code");
    co_return co_await endWith(ws::closePayload(close.code, close.reason),
                               Error("failed to read: " + why), ctx);
  }

  // Sends a close frame with `payload` after the write under way, if any; nothing may
  // follow it. Waits for it to go out, within the close limit (the context's end closes
  // the connection at once), and then the read fails with `error` without waiting for
  // the service: the connection ends on its own a moment later.
  net::awaitable<Result<std::string>> endWith(std::string payload, Error error,
                                              const Context& ctx) {
    ending_ = true;
    // Messages not yet on their way are not sent after the close frame.
    auto unsent = std::move(queue_);
    queue_.clear();
    for (auto& item : unsent)
      if (item.done) postDone(std::move(item.done));

    // The write's completion may come after this wait has given up and gone.
    struct Wait {
      explicit Wait(const net::any_io_executor& ex) : timer(ex) {}
      net::steady_timer timer;
      bool done = false;
    };
    auto wait = std::make_shared<Wait>(stream_.get_executor());
    wait->timer.expires_after(closeLimit_);
    queue_.push_back(Pending{ws::Opcode::Close, std::move(payload),
                             [weak = std::weak_ptr(wait)](Result<void>) {
                               if (auto w = weak.lock()) {
                                 w->done = true;
                                 w->timer.cancel();
                               }
                             }});
    if (!writing_) writeNext();
    co_await wait->timer.async_wait(asTuple);
    if (!wait->done) {
      // Not out within the limit: the connection is dropped as it is.
      closeNow();
      co_return error;
    }
    if (!closed_) linger();
    co_return error;
  }

  // Ends the connection after its close frame: no more bytes from this side, and what
  // the service still sends is read and dropped until it ends the connection or the close
  // limit passes, so that unread input does not turn the end into a reset that could lose
  // the close frame on its way.
  void linger() {
    lingering_ = true;
    ::shutdown(stream_.nativeHandle(), SHUT_WR);
    net::co_spawn(
        stream_.get_executor(),
        [self = shared_from_this()]() -> net::awaitable<void> {
          net::steady_timer limit(self->stream_.get_executor(), self->closeLimit_);
          limit.async_wait([weak = std::weak_ptr(self)](const beast::error_code& ec) {
            if (auto s = weak.lock(); s && !ec) s->stream_.close();
          });
          std::array<char, 4096> sink;
          for (;;) {
            auto [ec, n] = co_await self->stream_.async_read_some(net::buffer(sink), asTuple);
            if (ec) break;
          }
          limit.cancel();
          self->closed_ = true;
          self->stream_.close();
        },
        net::detached);
  }

  void postDone(std::function<void(Result<void>)> done) {
    // Completions are posted so a writer never re-enters its own caller.
    net::post(stream_.get_executor(), [done = std::move(done)] {
      done(Error("failed to write: " + std::string(kClosedConnection)));
    });
  }

  // Pongs go ahead of the messages waiting, after the write under way.
  void sendControl(ws::Opcode opcode, std::string payload) {
    if (ending_ || closed_) return;
    auto at = std::find_if(queue_.begin(), queue_.end(),
                           [](const Pending& p) { return !ws::isControl(p.opcode); });
    queue_.insert(at, Pending{opcode, std::move(payload), nullptr});
    if (!writing_) writeNext();
  }

  // Everything queued while the last write was out leaves in the next one: the answers
  // that finish in one turn of the loop cost one system call, not one each.
  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    if (closed_ || (ending_ && queue_.front().opcode != ws::Opcode::Close)) {
      auto item = std::move(queue_.front());
      queue_.pop_front();
      if (item.done) postDone(std::move(item.done));
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
      return;
    }
    frameQueued();
    const auto pieces = std::span<const net::const_buffer>(pieces_);
    beast::error_code ec;
    const std::size_t total = net::buffer_size(pieces);
    // What the transport takes at once goes without an operation of its own (the send
    // buffer nearly always has room); only the rest is written through the loop.
    const std::size_t now = stream_.writeNow(pieces, ec);
    auto finish = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writeDone(ec);
    };
    if (ec || now == total) {
      net::post(stream_.get_executor(), [finish, ec] { finish(ec, 0); });
      return;
    }
    beast::buffers_suffix<std::span<const net::const_buffer>> rest(pieces);
    rest.consume(now);
    net::async_write(stream_, rest, finish);
  }

  void writeDone(beast::error_code ec) {
    Result<void> outcome;
    if (closed_) {
      outcome = Error("failed to write: " + std::string(kClosedConnection));
    } else if (ec) {
      outcome = Error("failed to write: " + describe(ec));
    }
    // A callback may queue more; that waits for the next write.
    auto sent = std::move(sending_);
    sending_.clear();
    for (auto& item : sent)
      if (item.done) item.done(outcome);
    // The room a burst needed is not kept once it is over.
    if (queue_.empty() && frames_.capacity() > kKeptRoom) std::string().swap(frames_);
    writeNext();
  }

  // Moves what goes next from the queue into sending_ and lays out its frames in pieces_:
  // runs of headers and small payloads in frames_, large payloads where they lie. Small
  // messages go ahead of large ones queued before them, so that a large answer does not
  // hold up the small ones ready with it; a large message lets others pass once, and
  // goes first in the next write. Messages never interleave: each is one frame. A close
  // frame is the last of a write, and nothing follows it.
  void frameQueued() {
    std::size_t bytes = 0;
    std::size_t room = 0;
    bool closing = false;
    auto roomLeft = [&] { return !closing && (sending_.empty() || bytes < kWriteBytes); };
    auto take = [&](std::deque<Pending>::iterator at) {
      closing = at->opcode == ws::Opcode::Close;
      const std::size_t size = at->payload.size();
      bytes += size;
      room += ws::kMaxHeader + (size <= kCopyLimit ? size : 0);
      sending_.push_back(std::move(*at));
      return queue_.erase(at);
    };
    auto goesFirst = [](const Pending& p) {
      return ws::isControl(p.opcode) || p.payload.size() <= kSmallMessage || p.passedOver;
    };
    for (auto at = queue_.begin(); at != queue_.end() && roomLeft();)
      at = goesFirst(*at) ? take(at) : std::next(at);
    for (auto at = queue_.begin(); at != queue_.end() && roomLeft();) at = take(at);
    for (auto& waiting : queue_)
      if (waiting.payload.size() > kSmallMessage) waiting.passedOver = true;
    frames_.clear();
    frames_.reserve(room);  // so the pieces taken from it stay put
    pieces_.clear();
    std::size_t run = 0;  // where the current run of frames_ began
    for (auto& item : sending_) {
      const auto key = random_.next<4>();
      ws::appendFrameHeader(frames_, item.opcode, item.payload.size(), &key);
      if (item.payload.size() <= kCopyLimit) {
        std::size_t at = frames_.size();
        frames_ += item.payload;
        ws::applyMask(frames_.data() + at, item.payload.size(), key);
        continue;
      }
      ws::applyMask(item.payload.data(), item.payload.size(), key);  // sent, not kept
      pieces_.push_back(net::buffer(frames_.data() + run, frames_.size() - run));
      pieces_.push_back(net::buffer(item.payload));
      run = frames_.size();
    }
    if (frames_.size() > run)
      pieces_.push_back(net::buffer(frames_.data() + run, frames_.size() - run));
  }

  AnyStream stream_;
  WsFrameReader reader_;
  std::chrono::milliseconds closeLimit_;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  bool closed_ = false;
  bool ending_ = false;     // a read failed: only its close frame may still go out
  bool lingering_ = false;  // the close frame is out; the connection ends on its own
  bool writing_ = false;
  std::optional<Context> readHookCtx_;  // the context readHook_ was made for
  Context::Hook readHook_;
  bool reading_ = false;  // a read is under way
  std::deque<Pending> queue_;
  std::vector<Pending> sending_;  // the frames of the write under way
  std::string frames_;            // their headers and small payloads
  std::vector<net::const_buffer> pieces_;
  RandomBytes random_;
};

}  // namespace

std::shared_ptr<WsConnection> makeWsConnection(AnyStream stream, beast::flat_buffer buffered,
                                               std::chrono::milliseconds closeLimit) {
  return std::make_shared<WsConnectionImpl>(std::move(stream), std::move(buffered), closeLimit);
}

}  // namespace ferrox
