/*
 * Wraps accepted sockets, plain or after a TLS handshake, as the one stream type the service uses,
 * and shuts down the socket beneath it.
 */
#include "stream.hpp"

#include <sys/socket.h>

#include <boost/asio/ssl/context.hpp>

#include "net/socket_stream.hpp"
#include "net/tls_socket.hpp"

namespace standin {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ferrox::AnyStream;
using ferrox::BufferList;

AnyStream plainStream(tcp::socket socket) {
  return AnyStream(std::make_unique<ferrox::SocketStream>(std::move(socket)));
}

net::awaitable<ferrox::Result<AnyStream>> acceptTls(tcp::socket socket,
                                                    std::shared_ptr<ssl::context> context,
                                                    std::chrono::milliseconds limit) {
  return ferrox::acceptTlsOnSocket(std::move(socket), std::move(context), limit);
}

void shutdownSocket(AnyStream& stream, net::socket_base::shutdown_type what) {
  // Asio's shutdown_type values are the system's own SHUT_ constants, hence the plain cast. A
  // failure is ignored: the peer may have gone already.
  if (stream) ::shutdown(stream.nativeHandle(), static_cast<int>(what));
}

}  // namespace standin
