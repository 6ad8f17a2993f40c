#include "net/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/as_tuple.hpp"
#include "net/tls_context.hpp"

namespace ferrox {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

enum class Role { Client, Server };

// OpenSSL judges a failed call by the thread's error queue, which must be empty before
// the call. Emptying it costs more than a small record's encryption, and it is nearly
// always empty already: a failure leaves nothing behind (see failure()).
void emptyErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Room for the bytes of one read from the socket: a whole record and then some.
constexpr std::size_t kReadBuffer = 17 * 1024;

// A BIO that writes to a socket with send(MSG_NOSIGNAL): a peer that has gone makes a
// write fail with EPIPE rather than end the process with SIGPIPE, as write() would.
BIO_METHOD* socketWriter() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ferrox socket");
    if (!m) return m;
    BIO_meth_set_write_ex(
        m, [](BIO* bio, const char* data, std::size_t size, std::size_t* written) -> int {
          BIO_clear_retry_flags(bio);
          const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
          const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
          if (n >= 0) {
            *written = static_cast<std::size_t>(n);
            return 1;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
          return 0;
        });
    BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long {
      return command == BIO_CTRL_FLUSH ? 1 : 0;
    });
    return m;
  }();
  return method;
}

class TlsSocket final : public AnyStream::Impl {
 public:
  // Over `socket`, which `below` owns.
  TlsSocket(AnyStream below, tcp::socket& socket, std::shared_ptr<net::ssl::context> context,
            Role role)
      : below_(std::move(below)), socket_(socket), context_(std::move(context)), role_(role),
        ssl_(SSL_new(context_->native_handle())) {
    setUp();
  }
  // Over a socket of its own.
  TlsSocket(tcp::socket socket, std::shared_ptr<net::ssl::context> context, Role role)
      : own_(std::move(socket)), socket_(*own_), context_(std::move(context)), role_(role),
        ssl_(SSL_new(context_->native_handle())) {
    setUp();
  }
  ~TlsSocket() override {
    if (ssl_) SSL_free(ssl_);
  }

  SSL* ssl() { return ssl_; }

 private:
  void setUp() {
    if (!ssl_) return;
    // OpenSSL reads what this socket's own reads hand it: a read of Asio's finds the data
    // or waits for it, where a read of OpenSSL's would find nothing, then wait, then read
    // again, a system call more per message.
    in_ = BIO_new(BIO_s_mem());
    BIO* out = socketWriter() ? BIO_new(socketWriter()) : nullptr;
    if (!in_ || !out) {
      BIO_free(in_);
      BIO_free(out);
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    BIO_set_data(out, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
    BIO_set_init(out, 1);
    SSL_set_bio(ssl_, in_, out);
    // A write may stop part-way, to go on from wherever its buffer then is.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  // Hands OpenSSL what a read of the socket brought: `n` bytes, and the end of the
  // stream when `ec` is eof. False when the read failed otherwise.
  bool received(error_code& ec, std::size_t n) {
    if (n > 0) BIO_write(in_, readBuffer_.data(), static_cast<int>(n));
    if (ec == net::error::eof) {
      BIO_set_mem_eof_return(in_, 0);
      ec = {};
    }
    return !ec;
  }

 public:
  // The handshake, waiting on the socket whenever OpenSSL wants it.
  net::awaitable<error_code> handshake() {
    if (!ssl_) co_return error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
    for (;;) {
      emptyErrorQueue();
      const int rc = role_ == Role::Client ? SSL_connect(ssl_) : SSL_accept(ssl_);
      if (rc == 1) co_return error_code{};
      const int why = SSL_get_error(ssl_, rc);
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) co_return failure(why, rc);
      if (why == SSL_ERROR_WANT_READ) {
        auto [ec, n] = co_await socket_.async_read_some(net::buffer(readBuffer_), asTuple);
        if (!received(ec, n)) co_return ec;
        continue;
      }
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asTuple);
      if (ec) co_return ec;
    }
  }

  executor_type executor() override { return socket_.get_executor(); }

  void readSome(BufferList<net::mutable_buffer> buffers, AnyStream::IoHandler handler) override {
    // One buffer at a time, as a partial read allows.
    net::mutable_buffer into = buffers.count ? *buffers.begin() : net::mutable_buffer();
    tryRead(into, std::move(handler), /*posted=*/false);
  }

  void writeSome(BufferList<net::const_buffer> buffers, AnyStream::IoHandler handler) override {
    net::const_buffer from = buffers.count ? *buffers.begin() : net::const_buffer();
    tryWrite(from, std::move(handler), /*posted=*/false);
  }

  std::size_t writeNow(BufferList<net::const_buffer> buffers, error_code& ec) override {
    ec = {};
    std::size_t total = 0;
    for (const auto& buffer : buffers) {
      int wants = 0;
      const std::size_t n = write(buffer, ec, wants);
      total += n;
      if (ec || wants || n < buffer.size()) break;
    }
    return total;
  }

  void close() override {
    if (own_) {
      error_code ignored;
      own_->close(ignored);
    } else {
      below_.close();
    }
  }
  int nativeHandle() override { return socket_.native_handle(); }

 private:
  // The error of an OpenSSL call that failed for `why`; the error queue is left empty.
  error_code failure(int why, int rc) {
    if (why == SSL_ERROR_ZERO_RETURN) return net::error::eof;
    if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (rc == 0 || errno == 0) return net::ssl::error::stream_truncated;
      return error_code(errno, boost::system::system_category());
    }
    const error_code ec(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
    ERR_clear_error();
    return ec;
  }

  // One SSL_write: the bytes written, or 0 with `wants` set to the socket's readiness it
  // waits for, or 0 with `ec` on failure.
  std::size_t write(net::const_buffer buffer, error_code& ec, int& wants) {
    wants = 0;
    if (buffer.size() == 0) return 0;
    std::size_t written = 0;
    emptyErrorQueue();
    if (SSL_write_ex(ssl_, buffer.data(), buffer.size(), &written) == 1) return written;
    const int why = SSL_get_error(ssl_, 0);
    if (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) {
      wants = why;
      return 0;
    }
    ec = failure(why, 0);
    return 0;
  }

  // Completes `handler` from the loop, never from inside its initiation.
  void complete(AnyStream::IoHandler handler, error_code ec, std::size_t n, bool posted) {
    if (posted) {
      std::move(handler)(ec, n);
      return;
    }
    net::post(socket_.get_executor(),
              [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  void tryRead(net::mutable_buffer into, AnyStream::IoHandler handler, bool posted) {
    if (into.size() == 0) return complete(std::move(handler), {}, 0, posted);
    std::size_t read = 0;
    emptyErrorQueue();
    if (SSL_read_ex(ssl_, into.data(), into.size(), &read) == 1)
      return complete(std::move(handler), {}, read, posted);
    const int why = SSL_get_error(ssl_, 0);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE)
      return complete(std::move(handler), failure(why, 0), 0, posted);
    awaitSocket(why, std::move(handler), [this, into](AnyStream::IoHandler next) {
      tryRead(into, std::move(next), /*posted=*/true);
    });
  }

  void tryWrite(net::const_buffer from, AnyStream::IoHandler handler, bool posted) {
    error_code ec;
    int wants = 0;
    const std::size_t n = write(from, ec, wants);
    if (!wants) return complete(std::move(handler), ec, n, posted);
    awaitSocket(wants, std::move(handler), [this, from](AnyStream::IoHandler next) {
      tryWrite(from, std::move(next), /*posted=*/true);
    });
  }

  // What OpenSSL wants before it can go on (`why`): the socket's next bytes in its input,
  // or room to write. Then `retry` with `handler`, or `handler` with the failure.
  template <class Retry>
  void awaitSocket(int why, AnyStream::IoHandler handler, Retry retry) {
    if (why == SSL_ERROR_WANT_READ) {
      socket_.async_read_some(
          net::buffer(readBuffer_),
          [this, retry, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
            if (!received(ec, n)) return std::move(handler)(ec, 0);
            retry(std::move(handler));
          });
      return;
    }
    socket_.async_wait(tcp::socket::wait_write,
                       [retry, handler = std::move(handler)](error_code ec) mutable {
                         if (ec) return std::move(handler)(ec, 0);
                         retry(std::move(handler));
                       });
  }

  AnyStream below_;                 // owns the socket, when given one
  std::optional<tcp::socket> own_;  // or the socket itself
  tcp::socket& socket_;
  std::shared_ptr<net::ssl::context> context_;  // outlives the connection that uses it
  Role role_;
  SSL* ssl_;
  BIO* in_ = nullptr;  // OpenSSL's input, owned by ssl_
  std::vector<char> readBuffer_ = std::vector<char>(kReadBuffer);
};

}  // namespace

net::awaitable<Result<AnyStream>> startTlsOnSocket(AnyStream below, tcp::socket& socket,
                                                   std::shared_ptr<net::ssl::context> context,
                                                   const std::string& host,
                                                   std::string_view what) {
  auto owned =
      std::make_unique<TlsSocket>(std::move(below), socket, std::move(context), Role::Client);
  if (!owned->ssl()) co_return Error(std::string(what) + ": cannot start TLS");
  if (auto named = setTlsServerName(owned->ssl(), host); !named) co_return named.error();
  if (auto ec = co_await owned->handshake())
    co_return Error(tlsHandshakeFailure(what, owned->ssl(), ec));
  co_return AnyStream(std::move(owned));
}

net::awaitable<Result<AnyStream>> acceptTlsOnSocket(tcp::socket socket,
                                                    std::shared_ptr<net::ssl::context> context,
                                                    std::chrono::milliseconds limit) {
  auto owned = std::make_unique<TlsSocket>(std::move(socket), std::move(context), Role::Server);
  if (!owned->ssl()) co_return Error("TLS handshake failed: cannot start TLS");
  // Closing the socket ends a handshake that takes too long. The flag tells a timer that
  // fired just as the handshake ended that the stream is no longer its to close.
  auto waiting = std::make_shared<bool>(true);
  net::steady_timer timer(owned->executor(), limit);
  timer.async_wait([waiting, stream = owned.get()](const error_code& ec) {
    if (!ec && *waiting) stream->close();
  });
  auto ec = co_await owned->handshake();
  *waiting = false;
  timer.cancel();
  if (ec) co_return Error("TLS handshake failed: " + ec.message());
  co_return AnyStream(std::move(owned));
}

}  // namespace ferrox
