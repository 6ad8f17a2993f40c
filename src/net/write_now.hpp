#pragma once
// Writing into a socket's send buffer without waiting. A short message nearly always fits
// there, and written this way it costs no asynchronous operation and no turn of the event
// loop; only what does not fit needs to be written the asynchronous way.

#include <cstddef>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace ferrox {

// Writes what `socket` takes at once and returns how many bytes that was: 0, without an
// error, when its send buffer is full. Puts the socket in non-blocking mode first, which
// Asio's own operations on it do not mind.
template <class Socket, class ConstBuffers>
std::size_t writeNow(Socket& socket, const ConstBuffers& buffers, boost::system::error_code& ec) {
  ec = {};
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  const std::size_t sent = ec ? 0 : socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return sent;
}

}  // namespace ferrox
