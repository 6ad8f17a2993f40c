#pragma once
// The local client's connections: each one with its read buffer and its reused head, and
// the pool of idle ones kept for reuse, with the TLS set-up and the loopback addresses
// they share. Used on the event loop's thread only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/error.hpp"
#include "net/deadlines.hpp"
#include "net/lookup.hpp"
#include "net/tls_context.hpp"

namespace ferrox {

// One connection to a server, plain or TLS, with its own read buffer. A passing deadline
// closes it, which ends whatever is under way on it.
struct PooledConnection final : Interruptible {
  explicit PooledConnection(const boost::asio::any_io_executor& ex) : socket(ex) {}
  void interrupt() override;

  std::string key;  // "http://host:port", the pool it belongs to
  boost::asio::ip::tcp::socket socket;
  std::shared_ptr<boost::asio::ssl::context> tlsContext;  // outlives the stream that uses it
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
  boost::beast::flat_buffer buffer;
  std::string head;  // the request head being sent, reused from request to request
  bool reused = false;
};

class ConnectionPool {
 public:
  // The read buffer of a connection waiting in the pool.
  static constexpr std::size_t kSmallBuffer = 8 * 1024;

  ConnectionPool(std::size_t maxIdle, TlsTrust trust)
      : maxIdle_(maxIdle), trust_(std::move(trust)) {}

  // The connection used last comes first. `probe`: look whether the server has closed it
  // meanwhile (a system call), for a request that could not be sent again on a new
  // connection if it had; any other request finds out by trying, as it must anyway
  // when the server closes while it is sent.
  std::unique_ptr<PooledConnection> takeIdle(const std::string& key, bool probe);
  void putIdle(std::unique_ptr<PooledConnection> conn);

  // The TLS set-up shared by the pool's https connections; fails when its CA file
  // cannot be used.
  Result<std::shared_ptr<boost::asio::ssl::context>> tlsContext();

  // The addresses of `host`: a loopback name from the host table, kept a few seconds;
  // any other name through `lookup`, whose cancel() ends the wait.
  boost::asio::awaitable<Result<Endpoints>> addresses(const std::string& host,
                                                      const std::string& port, Lookup& lookup);

 private:
  struct Known {
    Endpoints endpoints;
    std::chrono::steady_clock::time_point at;
  };

  std::size_t maxIdle_;
  TlsTrust trust_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<PooledConnection>>> idle_;
  std::size_t idleCount_ = 0;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unordered_map<std::string, Known> loopback_;
};

}  // namespace ferrox
