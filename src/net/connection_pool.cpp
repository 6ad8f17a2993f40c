#include "net/connection_pool.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "base/text.hpp"
#include "net/dial.hpp"
#include "net/tls_context.hpp"

namespace ferrox {

namespace net = boost::asio;

namespace {

constexpr auto kLoopbackLifetime = std::chrono::seconds(10);

// Starts a wait that is not counted as the loop's work, so that a loop run until it has
// nothing left to do is not held up by connections that merely wait in the pool. `start`
// gets the function its handler calls first, which the loop then counts off.
template <class Start>
void startUncounted(const net::any_io_executor& ex, Start start) {
  std::optional<net::io_context::executor_type> uncounted;
  if (auto* io = ex.target<net::io_context::executor_type>()) uncounted = *io;
  start([uncounted] {
    if (uncounted) uncounted->on_work_started();
  });
  if (uncounted) uncounted->on_work_finished();
}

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
    if (conn->watched) {
      // Ends the close watch; no system call.
      boost::system::error_code ignored;
      conn->socket.cancel(ignored);
      conn->watched = false;
    }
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
  conn->idleSince = std::chrono::steady_clock::now();
  scheduleSweep(*conn);
  list.push_back(std::move(conn));
  ++idleCount_;
}

void ConnectionPool::scheduleSweep(PooledConnection& conn) {
  if (sweepDue_) return;
  if (!sweep_) sweep_.emplace(conn.socket.get_executor());
  sweep_->expires_at(conn.idleSince + kWatchAfter);
  sweepDue_ = true;
  startUncounted(sweep_->get_executor(), [&](auto recount) {
    sweep_->async_wait([pool = std::weak_ptr<ConnectionPool*>(self_),
                        recount](const boost::system::error_code& ec) {
      recount();
      if (ec == net::error::operation_aborted) return;
      if (auto alive = pool.lock()) (*alive)->sweep();
    });
  });
}

void ConnectionPool::sweep() {
  sweepDue_ = false;
  const auto now = std::chrono::steady_clock::now();
  PooledConnection* next = nullptr;  // the connection whose watch is due next
  for (auto& [key, list] : idle_) {
    for (auto& conn : list) {
      if (conn->watched) continue;
      if (now - conn->idleSince >= kWatchAfter)
        watchClose(*conn, list);
      else if (!next || conn->idleSince < next->idleSince)
        next = conn.get();
    }
  }
  if (next) scheduleSweep(*next);
}

void ConnectionPool::watchClose(PooledConnection& conn, IdleList& list) {
  conn.idleMark = ++idleMarks_;
  conn.watched = true;
  startUncounted(conn.socket.get_executor(), [&](auto recount) {
    conn.socket.async_wait(
        net::ip::tcp::socket::wait_read,
        [pool = std::weak_ptr<ConnectionPool*>(self_), list = &list, conn = &conn,
         mark = conn.idleMark, recount](const boost::system::error_code& ec) {
          recount();
          // Cancelled when the connection was taken or closed. A wait that completed
          // just before it was taken finds the connection gone from its list.
          if (ec == net::error::operation_aborted) return;
          if (auto alive = pool.lock()) (*alive)->dropIdle(*list, conn, mark);
        });
  });
}

void ConnectionPool::dropIdle(IdleList& list, const PooledConnection* conn, std::uint64_t mark) {
  // The connection itself may be gone: only one found in the list is looked at.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& idle) {
    return idle.get() == conn && idle->idleMark == mark;
  });
  if (it == list.end()) return;
  list.erase(it);
  --idleCount_;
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
  if (auto it = loopback_.find(key);
      it != loopback_.end() && now - it->second.at < kLoopbackLifetime)
    co_return it->second.endpoints;
  auto found = resolveNow(host, port);
  if (found) loopback_[key] = Known{*found, now};
  co_return found;
}

}  // namespace ferrox
