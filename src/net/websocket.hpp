#pragma once
// The tunnel's WebSocket client: the dial (a connection from net/dial, the handshake,
// redirects followed) and one open connection. No WebSocket stream of Beast's is used:
// websocket.cpp reads the handshake's answer with the shared answer parser, and the
// connection (ws_connection.cpp) reads and writes the frames of protocol/ws_frame itself.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/event_loop.hpp"

namespace ferrox {

// Why a read or write on a connection that has been closed fails.
inline constexpr std::string_view kClosedConnection = "use of closed connection";

// One open WebSocket connection, client side. Used from the loop thread only.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Largest incoming message accepted; a bigger one is refused with close code 1009.
  virtual void setReadLimit(std::size_t bytes) = 0;

  // Reads one whole message, text or binary. Pings are answered while the read is in
  // progress. A read that fails on the peer's close frame echoes its code and reason; one
  // that fails on a message over the limit or a protocol error sends 1009 or 1002 with the
  // error's text as the reason. Either way it then waits, within the close limit, for the
  // peer to end the connection. When `ctx` ends the connection is closed at once, without
  // a close frame, and the read fails.
  virtual boost::asio::awaitable<Result<std::string>> read(const Context& ctx) = 0;

  // Queues `text` to go out as one text message in a single frame, and completes with the
  // outcome once it is out. Writes leave one at a time, in the order queued. The write
  // does not keep the connection alive: one dropped meanwhile fails the write.
  virtual boost::asio::awaitable<Result<void>> write(std::string text) = 0;

  // Drops the connection without the close handshake. Queued and later writes fail.
  virtual void closeNow() = 0;

  // The TCP socket under the connection, for watching its path; -1 once closed.
  virtual int socketHandle() = 0;
};

struct DialOptions {
  std::string authorization;  // value of the Authorization header; empty sends none
  // How long an ending connection waits for the peer to finish the close exchange.
  std::chrono::milliseconds closeLimit{5000};
};

// Dials a ws://, wss://, http:// or https:// URL. Ends when `ctx` ends. Errors read
// "failed to WebSocket dial: ..." (the status case: "expected handshake response
// status code 101 but got 401").
boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> dialWebSocket(const Context& ctx,
                                                                            std::string url,
                                                                            DialOptions options);

}  // namespace ferrox
