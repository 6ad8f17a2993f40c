#include "stream.hpp"

#include <sys/socket.h>

#include <boost/asio/ssl/context.hpp>

#include "net/tls_socket.hpp"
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

}  // namespace

AnyStream plainStream(tcp::socket socket) {
  return AnyStream(std::make_unique<PlainStream>(std::move(socket)));
}

net::awaitable<ferrox::Result<AnyStream>> acceptTls(tcp::socket socket,
                                                    std::shared_ptr<ssl::context> context,
                                                    std::chrono::milliseconds limit) {
  return ferrox::acceptTlsOnSocket(std::move(socket), std::move(context), limit);
}

void shutdownSocket(AnyStream& stream, net::socket_base::shutdown_type what) {
  if (stream) ::shutdown(stream.nativeHandle(), static_cast<int>(what));
}

}  // namespace standin
