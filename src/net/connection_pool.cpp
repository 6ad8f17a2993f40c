#include "net/connection_pool.hpp"

#include "base/text.hpp"
#include "net/dial.hpp"
#include "net/tls_context.hpp"

namespace ferrox {

namespace net = boost::asio;

namespace {

constexpr auto kLoopbackLifetime = std::chrono::seconds(10);

}  // namespace

void PooledConnection::interrupt() {
  boost::system::error_code ignored;
  socket.close(ignored);
}

std::unique_ptr<PooledConnection> ConnectionPool::takeIdle(const std::string& key, bool probe) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    auto conn = std::move(list.back());
    list.pop_back();
    --idleCount_;
    if (!probe || idleConnectionUsable(conn->socket.native_handle())) return conn;
  }
  return nullptr;
}

void ConnectionPool::putIdle(std::unique_ptr<PooledConnection> conn) {
  if (maxIdle_ == 0) return;
  if (conn->buffer.capacity() > kSmallBuffer) {
    conn->buffer.shrink_to_fit();
    conn->buffer.reserve(kSmallBuffer);
  }
  // The head of a request with a long target is not kept for the next one.
  if (conn->head.capacity() > kSmallBuffer) std::string().swap(conn->head);
  auto& list = idle_[conn->key];
  if (idleCount_ >= maxIdle_) {
    if (list.empty()) return;  // full with connections to other servers
    list.erase(list.begin());  // the one idle longest
    --idleCount_;
  }
  conn->reused = true;
  list.push_back(std::move(conn));
  ++idleCount_;
}

Result<std::shared_ptr<net::ssl::context>> ConnectionPool::tlsContext() {
  if (!tls_) {
    auto made = makeTlsClientContext(trust_);
    if (!made) return made.error();
    tls_ = std::move(*made);
  }
  return tls_;
}

net::awaitable<Result<Endpoints>> ConnectionPool::addresses(const std::string& host,
                                                            const std::string& port,
                                                            Lookup& lookup) {
  if (!equalsIgnoreCase(host, "localhost")) co_return co_await lookup.resolve(host, port);
  // Loopback names come from the system's host table, never from DNS, so the lookup is
  // quick enough to run on the loop, and its answer is kept for the requests that follow.
  const std::string key = asciiLower(host) + ":" + port;
  const auto now = std::chrono::steady_clock::now();
  if (auto it = loopback_.find(key); it != loopback_.end() && now - it->second.at < kLoopbackLifetime)
    co_return it->second.endpoints;
  auto found = resolveNow(host, port);
  if (found) loopback_[key] = Known{*found, now};
  co_return found;
}

}  // namespace ferrox
