#pragma once
// TLS straight over a TCP socket: OpenSSL writes the socket itself, so each record goes
// from OpenSSL to the kernel with no copy through Asio's TLS engine, and a write that fits
// the send buffer leaves at once. What the socket's reads bring is handed to OpenSSL in
// memory: a read that waits costs no more system calls than it must.
// The tunnel's wss:// connection goes this way; TLS over a proxy's TLS does not.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "net/stream.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ferrox {

// TLS to `host` over `socket`, which lives in `below` (the stream that owns it and goes
// with the connection); its certificate is checked for that name. Fails with
// "`what`: why" when the handshake does.
boost::asio::awaitable<Result<AnyStream>> startTlsOnSocket(
    AnyStream below, boost::asio::ip::tcp::socket& socket,
    std::shared_ptr<boost::asio::ssl::context> context, const std::string& host,
    std::string_view what);

// The server's side of a TLS handshake on `socket`, given up after `limit`: for the
// stand-in service's listeners.
boost::asio::awaitable<Result<AnyStream>> acceptTlsOnSocket(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context,
    std::chrono::milliseconds limit);

}  // namespace ferrox
