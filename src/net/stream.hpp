#pragma once
// One connected byte stream, whatever is under it: a TCP socket, TLS over it, or TLS
// inside a proxy's TLS tunnel. Beast's HTTP reader and WebSocket stream work over it,
// so each is instantiated once for every kind of connection.

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace ferrox {

// Up to eight buffers of a buffer sequence, which is what one read or write passes on;
// the rest waits for the next call, as a partial read or write allows.
template <class Buffer>
struct BufferList {
  std::array<Buffer, 8> items{};
  std::size_t count = 0;

  template <class Sequence>
  static BufferList from(const Sequence& sequence) {
    BufferList list;
    for (auto it = boost::asio::buffer_sequence_begin(sequence);
         it != boost::asio::buffer_sequence_end(sequence) && list.count < list.items.size(); ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) list.items[list.count++] = buffer;
    }
    return list;
  }
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
};

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // What each kind of stream provides.
  class Impl {
   public:
    using executor_type = boost::asio::any_io_executor;
    virtual ~Impl() = default;
    virtual executor_type executor() = 0;
    virtual void readSome(BufferList<boost::asio::mutable_buffer> buffers, IoHandler handler) = 0;
    virtual void writeSome(BufferList<boost::asio::const_buffer> buffers, IoHandler handler) = 0;
    // Writes what the stream takes at once, without waiting and without the loop: a
    // plain socket writes into its send buffer. 0, and no error, where the stream cannot
    // write that way (TLS).
    virtual std::size_t writeNow(BufferList<boost::asio::const_buffer> buffers,
                                 boost::system::error_code& ec) = 0;
    // Closes the socket at the bottom: every operation under way ends.
    virtual void close() = 0;
    virtual int nativeHandle() = 0;
  };

  // Asio's TLS stream asks for it; this stream is the lowest layer it sees.
  using lowest_layer_type = AnyStream;
  lowest_layer_type& lowest_layer() { return *this; }

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  executor_type get_executor() { return impl_->executor(); }
  void close() {
    if (impl_) impl_->close();
  }
  int nativeHandle() { return impl_->nativeHandle(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return initiate<boost::asio::mutable_buffer>(&Impl::readSome, buffers,
                                                 std::forward<Token>(token));
  }

  template <class ConstBuffers>
  std::size_t writeNow(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return impl_->writeNow(BufferList<boost::asio::const_buffer>::from(buffers), ec);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return initiate<boost::asio::const_buffer>(&Impl::writeSome, buffers,
                                               std::forward<Token>(token));
  }

 private:
  // Starts `op` of the stream under it on up to eight of `buffers`.
  template <class Buffer, class Buffers, class Token>
  auto initiate(void (Impl::*op)(BufferList<Buffer>, IoHandler), const Buffers& buffers,
                Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get(), op](auto handler, BufferList<Buffer> list) {
          (impl->*op)(list, IoHandler(std::move(handler)));
        },
        token, BufferList<Buffer>::from(buffers));
  }

  std::unique_ptr<Impl> impl_;
};

// Beast closes the lowest layer of a stream through this, found by argument-dependent
// lookup.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

}  // namespace ferrox
