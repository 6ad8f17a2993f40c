#pragma once
// The stand-in's connections as one kind of stream, plain TCP or TLS, so that each
// listener's code and Beast's templates under it serve both.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "net/stream.hpp"

namespace boost::asio::ssl {
class context;
}

namespace standin {

ferrox::AnyStream plainStream(boost::asio::ip::tcp::socket socket);

// The server's side of a TLS handshake on `socket`, given up after `limit`.
boost::asio::awaitable<ferrox::Result<ferrox::AnyStream>> acceptTls(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context,
    std::chrono::milliseconds limit);

// Shuts down the socket at the bottom of `stream` for sending, receiving or both. Under
// TLS no close_notify goes first: every answer the stand-in sends carries its length.
void shutdownSocket(ferrox::AnyStream& stream, boost::asio::socket_base::shutdown_type what);

}  // namespace standin
