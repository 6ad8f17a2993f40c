#include "stream.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/write_now.hpp"

namespace standin {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ferrox::AnyStream;
using ferrox::BufferList;

namespace {

class PlainStream final : public AnyStream::Impl {
 public:
  explicit PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type executor() override { return socket_.get_executor(); }
  void readSome(BufferList<net::mutable_buffer> buffers, AnyStream::IoHandler h) override {
    socket_.async_read_some(buffers, std::move(h));
  }
  void writeSome(BufferList<net::const_buffer> buffers, AnyStream::IoHandler h) override {
    socket_.async_write_some(buffers, std::move(h));
  }
  std::size_t writeNow(BufferList<net::const_buffer> buffers,
                       boost::system::error_code& ec) override {
    return ferrox::writeNow(socket_, buffers, ec);
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  int nativeHandle() override { return socket_.native_handle(); }

 private:
  tcp::socket socket_;
};

class TlsStream final : public AnyStream::Impl {
 public:
  TlsStream(tcp::socket socket, std::shared_ptr<ssl::context> context)
      : context_(std::move(context)), tls_(std::move(socket), *context_) {}
  ssl::stream<tcp::socket>& tls() { return tls_; }

  executor_type executor() override { return tls_.get_executor(); }
  void readSome(BufferList<net::mutable_buffer> buffers, AnyStream::IoHandler h) override {
    tls_.async_read_some(buffers, std::move(h));
  }
  void writeSome(BufferList<net::const_buffer> buffers, AnyStream::IoHandler h) override {
    tls_.async_write_some(buffers, std::move(h));
  }
  // A TLS record cannot be written in part without the loop.
  std::size_t writeNow(BufferList<net::const_buffer>, boost::system::error_code& ec) override {
    ec = {};
    return 0;
  }
  void close() override {
    boost::system::error_code ignored;
    tls_.next_layer().close(ignored);
  }
  int nativeHandle() override { return tls_.next_layer().native_handle(); }

 private:
  std::shared_ptr<ssl::context> context_;  // outlives the stream that uses it
  ssl::stream<tcp::socket> tls_;
};

}  // namespace

AnyStream plainStream(tcp::socket socket) {
  return AnyStream(std::make_unique<PlainStream>(std::move(socket)));
}

net::awaitable<ferrox::Result<AnyStream>> acceptTls(tcp::socket socket,
                                                    std::shared_ptr<ssl::context> context,
                                                    std::chrono::milliseconds limit) {
  auto owned = std::make_unique<TlsStream>(std::move(socket), std::move(context));
  // Closing the socket ends a handshake that takes too long. The flag tells a timer that
  // fired just as the handshake ended that the stream is no longer its to close.
  auto waiting = std::make_shared<bool>(true);
  net::steady_timer timer(owned->executor(), limit);
  timer.async_wait([waiting, stream = owned.get()](const boost::system::error_code& ec) {
    if (!ec && *waiting) stream->close();
  });
  auto [ec] = co_await owned->tls().async_handshake(ssl::stream_base::server,
                                                    net::as_tuple(net::use_awaitable));
  *waiting = false;
  timer.cancel();
  if (ec) co_return ferrox::Error("TLS handshake failed: " + ec.message());
  co_return AnyStream(std::move(owned));
}

void shutdownSocket(AnyStream& stream, net::socket_base::shutdown_type what) {
  if (stream) ::shutdown(stream.nativeHandle(), static_cast<int>(what));
}

}  // namespace standin
