#include "service.hpp"

#include <cstdio>
#include <exception>

#include "base/log.hpp"
#include "stream.hpp"

namespace standin {

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// Logs what escaped a connection's coroutine instead of ending the process.
void logFailure(std::exception_ptr e) {
  // co_spawn calls this at a normal end too, with a null pointer.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ferrox::logLine(std::string("connection failed: ") + x.what());
  }
}

// Each step runs only while `ec` is clear, so the error names the first failure. Address reuse has
// to be set before the bind to count: it lets a restart take a port with old connections in
// TIME_WAIT.
ferrox::Result<void> listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string where = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                   : endpoint.address().to_string();
    return ferrox::Error("cannot listen on " + where + ":" + std::to_string(endpoint.port()) +
                         ": " + ec.message());
  }
  return {};
}

}  // namespace

Service::Service(net::io_context& io, Options options)
    : io_(io), options_(std::move(options)), apiAcceptor_(io), publicAcceptor_(io) {}

ferrox::Result<void> Service::start() {
  if (options_.tlsGenerate || !options_.tlsCert.empty()) {
    auto tls = options_.tlsGenerate ? TlsServer::generate()
                                    : TlsServer::fromFiles(options_.tlsCert, options_.tlsKey);
    if (!tls) return ferrox::Error::wrap("tls", tls.error());
    tls_ = std::move(*tls);
  }
  if (auto r = listen(apiAcceptor_, options_.apiListen); !r) return r;
  if (auto r = listen(publicAcceptor_, options_.publicListen); !r) return r;
  // Read back from the sockets, because port 0 in the options lets the system choose one.
  auto api = apiAcceptor_.local_endpoint();
  publicPort_ = publicAcceptor_.local_endpoint().port();
  std::string host =
      api.address().is_v6() ? "[" + api.address().to_string() + "]" : api.address().to_string();
  if (tls_ && !tls_->trustFile().empty())
    std::printf("certificate %s\n", tls_->trustFile().c_str());
  std::printf("api %s://%s:%u\npublic %s://localhost:%u\n", tls_ ? "https" : "http", host.c_str(),
              api.port(), publicTls() ? "https" : "http", static_cast<unsigned>(publicPort_));
  // Into a pipe stdout is block-buffered: without the flush, a program waiting for these lines
  // would not get them.
  std::fflush(stdout);
  net::co_spawn(io_, acceptLoop(apiAcceptor_, true), logFailure);
  net::co_spawn(io_, acceptLoop(publicAcceptor_, false), logFailure);
  return {};
}

void Service::stop() {
  boost::system::error_code ec;
  // Closing aborts the accept under way, and acceptLoop() takes that as its end.
  apiAcceptor_.close(ec);
  publicAcceptor_.close(ec);
  dropTunnels();
}

void Service::dropTunnels() {
  for (auto& [slug, tunnel] : tunnels_) {
    // The shutdown needs a descriptor that is still open, so it goes before the close. The entries
    // stay in tunnels_ here.
    shutdownSocket(tunnel->ws.next_layer(), tcp::socket::shutdown_both);
    tunnel->ws.next_layer().close();
  }
}

net::awaitable<void> Service::acceptLoop(tcp::acceptor& acceptor, bool api) {
  net::steady_timer pause(io_);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    // The second test covers a stop() during the pause below: accepting on a closed acceptor fails
    // with bad_descriptor, not operation_aborted, and the loop would go on retrying.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait a little rather than spin.
      ferrox::logLine("accept failed: " + ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A coroutine of its own, so that a slow handshake or a long-lived tunnel does not hold up the
    // next accept.
    net::co_spawn(io_, serveConnection(std::move(socket), api), logFailure);
  }
}

net::awaitable<void> Service::serveConnection(tcp::socket socket, bool api) {
  ferrox::AnyStream stream;
  // plainPublic exempts the public side only: once tls_ is set, the API side has TLS.
  if (tls_ && (api || publicTls())) {
    auto accepted = co_await acceptTls(std::move(socket), tls_->context(), kHandshakeLimit);
    if (!accepted) {
      ferrox::logLine(std::string(api ? "api" : "public") +
                      " connection: " + accepted.error().text());
      co_return;
    }
    stream = std::move(*accepted);
  } else {
    stream = plainStream(std::move(socket));
  }
  if (api)
    co_await serveApi(std::move(stream));
  else
    co_await servePublic(std::move(stream));
}

}  // namespace standin
