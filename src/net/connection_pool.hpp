#pragma once
// The local client's connections: each one with its read buffer and its reused head, and
// the pool of idle ones kept for reuse, with the TLS set-up and the loopback addresses
// they share. Used on the event loop's thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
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
  std::uint64_t idleMark = 0;  // which stay in the pool its close watch belongs to
  std::chrono::steady_clock::time_point idleSince;  // when it last went into the pool
  bool watched = false;                             // its close watch is under way
};

class ConnectionPool {
 public:
  // The read buffer of a connection waiting in the pool.
  static constexpr std::size_t kSmallBuffer = 8 * 1024;

  ConnectionPool(std::size_t maxIdle, TlsTrust trust)
      : maxIdle_(maxIdle), trust_(std::move(trust)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The connection used last comes first. `probe`: look whether the server has closed it
  // meanwhile (a system call), for a request that could not be sent again on a new
  // connection if it had; any other request finds out by trying, as it must anyway
  // when the server closes while it is sent. Without a probe, taking one costs no
  // system call.
  std::unique_ptr<PooledConnection> takeIdle(const std::string& key, bool probe);
  // Keeps `conn` for reuse. Once it has waited kWatchAfter, a server that closes it (as
  // Node does with idle connections after 5 s) or sends on it unasked has it dropped at
  // once. Putting a connection back costs no system call: the watch starts only on a
  // connection that stayed idle, never on one that a busy tunnel takes again at once.
  void putIdle(std::unique_ptr<PooledConnection> conn);
  static constexpr std::chrono::seconds kWatchAfter{1};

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

  using IdleList = std::vector<std::unique_ptr<PooledConnection>>;

  // Waits until the server closes `conn` (or sends on it) while it is in `list`.
  void watchClose(PooledConnection& conn, IdleList& list);
  // Starts the close watch of every connection idle for kWatchAfter, at the latest
  // kWatchAfter after `conn` went into the pool.
  void scheduleSweep(PooledConnection& conn);
  void sweep();
  void dropIdle(IdleList& list, const PooledConnection* conn, std::uint64_t mark);

  std::size_t maxIdle_;
  TlsTrust trust_;
  // Lists are never erased: a close watch holds on to its connection's.
  std::unordered_map<std::string, IdleList> idle_;
  std::size_t idleCount_ = 0;
  std::uint64_t idleMarks_ = 0;
  // Held weakly by the close watches, which may end after the pool.
  std::shared_ptr<ConnectionPool*> self_ = std::make_shared<ConnectionPool*>(this);
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unordered_map<std::string, Known> loopback_;
  std::optional<boost::asio::steady_timer> sweep_;  // made with the first connection kept
  bool sweepDue_ = false;                           // sweep_ is waiting
};

}  // namespace ferrox
