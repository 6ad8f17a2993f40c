#pragma once
// Reading WebSocket frames off a stream, for both ends of the tunnel: the client's
// connection to the service and the stand-in service. What a frame means is the
// caller's; this reads its head and payload, and checks the head against the protocol.

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "net/stream.hpp"
#include "protocol/ws_frame.hpp"

namespace ferrox {

class WsFrameReader {
 public:
  // Frames that `writer` wrote, read from `stream`, which outlives the reader. `buffered`
  // holds the bytes read before (with the handshake). `heard`, when set, is called after
  // every read that brought bytes.
  WsFrameReader(AnyStream& stream, ws::Writer writer, boost::beast::flat_buffer buffered = {},
                std::function<void()> heard = {});

  // The head of the frame at the start of the buffer, checked against the message under
  // way (`inMessage`): NeedMore while the buffer does not hold it whole. Reads nothing.
  ws::FrameError parseHead(bool inMessage, ws::FrameHead& head) const;
  // The same, reading until the head is whole. A failed read ends it with its error.
  boost::asio::awaitable<boost::system::error_code> readHead(bool inMessage, ws::FrameHead& head,
                                                             ws::FrameError& error);
  // Reads until the buffer holds at least `want` bytes.
  boost::asio::awaitable<boost::system::error_code> fill(std::size_t want);
  // Reads a payload of `length` bytes onto the end of `out`: what is buffered, then the
  // rest straight into `out`, so that a large message is copied once.
  boost::asio::awaitable<boost::system::error_code> readPayload(std::size_t length,
                                                                std::string& out);

  // What was read and not yet taken; the frame just parsed starts it.
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  AnyStream& stream_;
  ws::Writer writer_;
  boost::beast::flat_buffer buffer_;
  std::function<void()> heard_;
};

}  // namespace ferrox
