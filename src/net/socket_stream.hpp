/*
 * Adapts a TCP socket to the interface AnyStream calls through. It owns the socket, so destroying
 * the stream closes the connection. Reads and writes hand buffers and handler straight to Asio and
 * may complete with fewer bytes than the buffers hold.
 */
#pragma once
// A plain TCP connection as an AnyStream: what every connection starts as, and what the
// stand-in's plain listeners keep.

#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "net/stream.hpp"
#include "net/write_now.hpp"

namespace ferrox {

class SocketStream : public AnyStream::Impl {
 public:
  explicit SocketStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  executor_type executor() override { return socket_.get_executor(); }
  void readSome(BufferList<boost::asio::mutable_buffer> buffers,
                AnyStream::IoHandler handler) override {
    socket_.async_read_some(buffers, std::move(handler));
  }
  void writeSome(BufferList<boost::asio::const_buffer> buffers,
                 AnyStream::IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  std::size_t writeNow(BufferList<boost::asio::const_buffer> buffers,
                       boost::system::error_code& ec) override {
    // Qualified, because the member of the same name hides the free function here.
    return ferrox::writeNow(socket_, buffers, ec);
  }
  void close() override {
    // The overload taking an error code reports a failed close there instead of throwing.
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  int nativeHandle() override { return socket_.native_handle(); }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace ferrox
