#pragma once
// The tunnel's open WebSocket connection, client side, as the dial hands it out once its
// handshake is through.

#include <chrono>
#include <memory>

#include <boost/beast/core/flat_buffer.hpp>

#include "net/stream.hpp"
#include "net/websocket.hpp"

namespace ferrox {

// A connection over `stream`, whose first bytes (read with the handshake's answer) are
// in `buffered`.
std::shared_ptr<WsConnection> makeWsConnection(AnyStream stream,
                                               boost::beast::flat_buffer buffered,
                                               std::chrono::milliseconds closeLimit);

}  // namespace ferrox
