#pragma once
// A scriptable stand-in for the tunnel service, on loopback: each WebSocket connection
// runs a script on a thread of its own, which answers the handshake (or refuses it),
// sends messages and control frames, and reads what the client sends. Plain or TLS.
// Every blocking step is bounded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_server.hpp"

namespace ferrox::testing {

// One connection as the stand-in sees it. Used only from its script's thread.
class TunnelPeer {
 public:
  virtual ~TunnelPeer() = default;

  // The handshake request: method, target ("/_tunnel/connect?slug=..."), header fields.
  virtual const HttpRequest& handshake() const = 0;

  // Completes the handshake with 101, adding `extra` fields to the answer.
  virtual bool accept(const Fields& extra = {}) = 0;
  // Answers the handshake with `status`, `extra` fields and `body`, then closes the
  // connection.
  virtual void refuse(int status, std::string_view body = "", const Fields& extra = {}) = 0;

  virtual bool sendText(std::string_view text) = 0;
  virtual bool sendBinary(std::string_view bytes) = 0;
  virtual bool ping(std::string_view payload) = 0;
  // Writes `bytes` as they are, below the WebSocket framing: frames the stand-in would
  // never send itself (a close frame without a code, protocol violations).
  virtual bool sendRaw(std::string_view bytes) = 0;
  // Sends a close frame and waits, at most `limit`, for the client's close frame and the
  // end of the connection; closeCode() then holds the code the client sent back.
  virtual bool close(std::uint16_t code, std::string_view reason,
                     std::chrono::milliseconds limit) = 0;
  // Closes the TCP connection without a close frame.
  virtual void drop() = 0;

  // The next message the client sends; nullopt when the connection ended, failed, or
  // `limit` passed first (which drops the connection). Control frames that arrive
  // meanwhile are recorded.
  virtual std::optional<std::string> read(std::chrono::milliseconds limit) = 0;
  // Why the last read() gave nullopt: "timeout", "close" (a close frame arrived), or
  // the transport error's text.
  virtual std::string lastReadEnd() const = 0;
  // The close frame received from the client, if any: its code and reason. A close frame
  // without a code leaves closeCode() empty; lastReadEnd() still says "close".
  virtual std::optional<std::uint16_t> closeCode() const = 0;
  virtual std::string closeReason() const = 0;
  // Payloads of the pongs received so far.
  virtual std::vector<std::string> pongs() const = 0;
};

struct TunnelTls {
  std::string certPem;  // chain, leaf first
  std::string keyPem;
};

class TunnelServer {
 public:
  using Script = std::function<void(TunnelPeer&)>;

  // Listens on 127.0.0.1 at a free port; `script` runs once per connection.
  explicit TunnelServer(Script script, std::optional<TunnelTls> tls = std::nullopt);
  ~TunnelServer();  // stops accepting, ends every script's waits, joins every thread
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https), the base URL to give ferrox.
  std::string baseURL() const;
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace ferrox::testing
