/*
 * Runs a WebSocket server whose behaviour is a test's script, over plain TCP or TLS. One thread
 * accepts; each connection gets a thread with its own io_context, where serve does the TLS
 * handshake, reads the HTTP request and hands a Peer to the script. Peer turns asynchronous
 * operations into blocking calls: start one, run the loop until its handler sets a flag, and on a
 * time limit or shutdown drop the connection and drain the loop. The threads share the stopping
 * flag, the connection count and the worker list, which has a mutex.
 */
#include "support/tunnel_server.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "net/stream.hpp"
#include "net/stream_teardown.hpp"

namespace ferrox::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Bounds each handshake, write and ping; read and close take their limit from the script.
constexpr auto kStepLimit = 10s;

// Runs `io` until `finished` is set, `limit` passes or the server stops. On false the
// caller must end the operation (close the socket) and drain the loop.
bool runUntil(net::io_context& io, const bool& finished, std::chrono::milliseconds limit,
              const std::atomic<bool>& stopping) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A loop that ran out of work in an earlier step stays stopped until it is restarted.
  io.restart();
  while (!finished) {
    auto now = std::chrono::steady_clock::now();
    if (stopping || now >= deadline) return false;
    // Slices of at most 50 ms, so that `stopping` is seen soon even under a long limit.
    io.run_for(std::min<std::chrono::steady_clock::duration>(50ms, deadline - now));
    // The loop has no work left, so no handler can set the flag any more.
    if (!finished && io.stopped()) return false;
  }
  return true;
}

// Plain TCP or TLS under one type-erased stream, so Beast's WebSocket server is compiled
// once for both.
template <class Socket>
class SocketStream final : public AnyStream::Impl {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
  executor_type executor() override { return socket_.get_executor(); }
  void readSome(BufferList<net::mutable_buffer> buffers, AnyStream::IoHandler h) override {
    socket_.async_read_some(buffers, std::move(h));
  }
  void writeSome(BufferList<net::const_buffer> buffers, AnyStream::IoHandler h) override {
    socket_.async_write_some(buffers, std::move(h));
  }
  // Reports zero bytes and no error, so nothing is ever written here; data goes out through
  // writeSome.
  std::size_t writeNow(BufferList<net::const_buffer>, beast::error_code& ec) override {
    ec = {};
    return 0;
  }
  void close() override {
    beast::error_code ignored;
    // Closes the TCP socket underneath, so with TLS no closing message is sent first.
    socket_.lowest_layer().close(ignored);
  }
  int nativeHandle() override { return socket_.lowest_layer().native_handle(); }

 private:
  Socket socket_;
};

template <class Socket>
AnyStream anyStream(Socket socket) {
  return AnyStream(std::make_unique<SocketStream<Socket>>(std::move(socket)));
}

using WsStream = websocket::stream<AnyStream>;

class Peer final : public TunnelPeer {
 public:
  Peer(net::io_context& io, WsStream& ws, const std::atomic<bool>& stopping)
      : io_(io), ws_(ws), stopping_(stopping) {}

  bool readHandshake() {
    bool done = false;
    beast::error_code result;
    // Read below the WebSocket layer, so the script can look at the request before it chooses
    // accept or refuse.
    http::async_read(ws_.next_layer(), buffer_, request_, [&](beast::error_code ec, std::size_t) {
      done = true;
      result = ec;
    });
    if (!finish(done, kStepLimit) || result) return false;
    handshake_.method = std::string(request_.method_string());
    handshake_.target = std::string(request_.target());
    handshake_.version = request_.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& field : request_) {
      handshake_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    handshake_.body = request_.body();
    return true;
  }

  const HttpRequest& handshake() const override { return handshake_; }

  bool accept(const Fields& extra) override {
    // The decorator is kept by the stream and runs later, so it holds its own copy of `extra`.
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
      for (const auto& [name, value] : extra) res.set(name, value);
    }));
    // 64 << 20 is 67108864 bytes, the largest message a read will take.
    ws_.read_message_max(64u << 20);
    // Beast calls this from inside a read, so a pong shows in pongs() only after a later read has
    // come across it.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
    bool done = false;
    beast::error_code result;
    // Answers the request that readHandshake already took off the stream, which is why it is
    // passed in.
    ws_.async_accept(request_, [&](beast::error_code ec) {
      done = true;
      result = ec;
    });
    return finish(done, kStepLimit) && !result;
  }

  void refuse(int status, std::string_view body, const Fields& extra) override {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain");
    for (const auto& [name, value] : extra) res.set(name, value);
    res.body() = std::string(body);
    // Together with the drop below this makes the refusal the last thing on the connection; the
    // write is waited for first, so the answer is not cut off.
    res.keep_alive(false);
    res.prepare_payload();
    bool done = false;
    http::async_write(ws_.next_layer(), res, [&](beast::error_code, std::size_t) { done = true; });
    finish(done, kStepLimit);
    drop();
  }

  bool sendText(std::string_view text) override {
    ws_.text(true);
    return write(text);
  }

  bool sendBinary(std::string_view bytes) override {
    ws_.binary(true);
    return write(bytes);
  }

  bool ping(std::string_view payload) override {
    bool done = false;
    beast::error_code result;
    // A ping is a control frame, so its payload can be at most 125 bytes.
    ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code ec) {
      done = true;
      result = ec;
    });
    return finish(done, kStepLimit) && !result;
  }

  bool sendRaw(std::string_view bytes) override {
    bool done = false;
    beast::error_code result;
    // Goes under the WebSocket layer without framing, which lets a script send broken or partial
    // frames.
    net::async_write(ws_.next_layer(), net::buffer(bytes.data(), bytes.size()),
                     [&](beast::error_code ec, std::size_t) {
                       done = true;
                       result = ec;
                     });
    return finish(done, kStepLimit) && !result;
  }

  bool close(std::uint16_t code, std::string_view reason,
             std::chrono::milliseconds limit) override {
    bool done = false;
    beast::error_code result;
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [&](beast::error_code ec) {
                      done = true;
                      result = ec;
                    });
    bool ok = finish(done, limit) && !result;
    // Done even when the close failed, as the peer's code may have come before the failure.
    noteClose();
    return ok;
  }

  void drop() override { ws_.next_layer().close(); }

  std::optional<std::string> read(std::chrono::milliseconds limit) override {
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code result;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      done = true;
      result = ec;
    });
    if (!finish(done, limit)) {
      // Also the result when the server is stopping. Either way finish has dropped the connection,
      // so no further read can succeed.
      lastEnd_ = "timeout";
      return std::nullopt;
    }
    if (result) {
      // "close" means that a closing handshake took place; a connection that just broke gives the
      // error's own text.
      lastEnd_ = result == websocket::error::closed ? "close" : result.message();
      noteClose();
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }

  std::string lastReadEnd() const override { return lastEnd_; }
  std::optional<std::uint16_t> closeCode() const override { return closeCode_; }
  std::string closeReason() const override { return closeReason_; }
  std::vector<std::string> pongs() const override { return pongs_; }

 private:
  bool write(std::string_view data) {
    bool done = false;
    beast::error_code result;
    ws_.async_write(net::buffer(data.data(), data.size()), [&](beast::error_code ec, std::size_t) {
      done = true;
      result = ec;
    });
    return finish(done, kStepLimit) && !result;
  }

  // Waits for the operation that sets `done`; past the limit, ends it by dropping the
  // connection.
  bool finish(bool& done, std::chrono::milliseconds limit) {
    if (runUntil(io_, done, limit, stopping_)) return true;
    // Closing the socket makes the pending operation complete with an error. The loop must then
    // run dry before returning, because the handler writes to variables on the caller's stack.
    drop();
    io_.restart();
    io_.run();
    return false;
  }

  void noteClose() {
    const auto& reason = ws_.reason();
    // Without a code or a reason closeCode_ stays empty, so a script can tell a bare end from a
    // close with a code.
    if (reason.code != websocket::close_code::none || !reason.reason.empty()) {
      closeCode_ = static_cast<std::uint16_t>(reason.code);
      closeReason_ = std::string(reason.reason.data(), reason.reason.size());
    }
  }

  net::io_context& io_;
  WsStream& ws_;
  const std::atomic<bool>& stopping_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  HttpRequest handshake_;
  std::string lastEnd_;
  std::optional<std::uint16_t> closeCode_;
  std::string closeReason_;
  std::vector<std::string> pongs_;
};

}  // namespace

struct TunnelServer::Impl {
  Script script;
  std::optional<ssl::context> tls;
  net::io_context acceptIo;
  tcp::acceptor acceptor{acceptIo};
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::mutex mutex;
  std::vector<std::thread> workers;

  void acceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Not accepting again leaves acceptIo without work, which ends the accept thread's run().
      if (ec || stopping) return;
      ++connections;
      // Detaches the descriptor from acceptIo, so the worker can attach it to a loop of its own.
      int fd = socket.release();
      {
        std::lock_guard lock(mutex);
        workers.emplace_back([this, fd] { serve(fd); });
      }
      acceptNext();
    });
  }

  void serve(int fd) {
    // Declared first so that it outlives the socket, the streams and the Peer that use it.
    net::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    // v4 fits because the acceptor is bound to 127.0.0.1.
    socket.assign(tcp::v4(), fd, ec);
    if (ec) return;
    AnyStream stream;
    if (tls) {
      ssl::stream<tcp::socket> tlsStream(std::move(socket), *tls);
      bool done = false;
      beast::error_code result;
      tlsStream.async_handshake(ssl::stream_base::server, [&](beast::error_code e) {
        done = true;
        result = e;
      });
      // As in Peer::finish, the handler refers to locals here, so the socket is closed and the
      // loop drained before returning.
      if (!runUntil(io, done, kStepLimit, stopping) || result) {
        tlsStream.lowest_layer().close(ec);
        io.restart();
        io.run();
        return;
      }
      stream = anyStream(std::move(tlsStream));
    } else {
      stream = anyStream(std::move(socket));
    }
    WsStream ws(std::move(stream));
    Peer peer(io, ws, stopping);
    // The script runs on this thread, and the connection goes when it returns.
    if (peer.readHandshake()) script(peer);
  }
};

TunnelServer::TunnelServer(Script script, std::optional<TunnelTls> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(tls->certPem));
    impl_->tls->use_private_key(net::buffer(tls->keyPem), ssl::context::pem);
  }
  // Port 0 takes a free port, which is read back after listen.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when there is no work.
  impl_->acceptNext();
  impl_->acceptThread = std::thread([this] { impl_->acceptIo.run(); });
}

TunnelServer::~TunnelServer() {
  // Set first, so that waits in the workers end within about 50 ms and a connection accepted now
  // is not served.
  impl_->stopping = true;
  // Posted because the acceptor is in use on the accept thread and must not be closed from another
  // one.
  net::post(impl_->acceptIo, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->acceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // The accept thread has ended, so the list is complete; joining happens outside the lock.
    workers = std::move(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
}

std::string TunnelServer::baseURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

int TunnelServer::connections() const { return impl_->connections; }

}  // namespace ferrox::testing
