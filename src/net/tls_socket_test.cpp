#include "net/tls_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "net/as_tuple.hpp"
#include "net/socket_stream.hpp"
#include "net/tls_context.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pki.hpp"

// A namespace of its own: this file shares a unit with other tests of net/.
namespace ferrox::tls_socket_tests {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Both sides of TLS straight over a socket, on loopback: the server's bytes arrive whole
// whatever the reads bring of them, and a client that writes on after the server has gone
// gets an error, not SIGPIPE's end of the process.
TEST(TlsSocketTest, BytesArriveWholeAndAWriteToAPeerGoneFails) {
  testing::ScratchDir dir;
  const auto pki = testing::makeTestPKI(dir.path());
  auto serverContext = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  serverContext->use_certificate_chain(net::buffer(pki.certPem));
  serverContext->use_private_key(net::buffer(pki.keyPem), net::ssl::context::pem);
  auto clientContext = makeTlsClientContext(TlsTrust{.caFile = pki.caFile.string()});
  ASSERT_TRUE(clientContext);

  const std::string sent(300'000, 'x');  // many records, read in many pieces
  std::string received;
  std::optional<boost::system::error_code> writeFailure;
  std::string failure;
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto [aec, accepted] = co_await acceptor.async_accept(asTuple);
        if (aec) co_return;
        auto server = co_await acceptTlsOnSocket(std::move(accepted), serverContext, 10s);
        if (!server) co_return;
        co_await net::async_write(*server, net::buffer(sent), asTuple);
        server->close();
      },
      net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        tcp::socket connected(io);
        co_await connected.async_connect(acceptor.local_endpoint(), asTuple);
        auto plain = std::make_unique<SocketStream>(std::move(connected));
        tcp::socket& socket = plain->socket();
        auto client = co_await startTlsOnSocket(AnyStream(std::move(plain)), socket, *clientContext,
                                                "localhost", "tls");
        if (!client) {
          failure = client.error().text();
          co_return;
        }
        received.resize(sent.size());
        auto [rec, n] = co_await net::async_read(*client, net::buffer(received), asTuple);
        received.resize(n);
        // The server has closed: writes fail once its end answers with a reset.
        const std::string chunk(16 * 1024, 'y');
        for (int i = 0; i < 1000 && !writeFailure; ++i) {
          auto [wec, m] = co_await net::async_write(*client, net::buffer(chunk), asTuple);
          if (wec) writeFailure = wec;
        }
      },
      net::detached);
  io.run_for(20s);

  EXPECT_EQ(failure, "");
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_EQ(received, sent);
  ASSERT_TRUE(writeFailure.has_value());
}

}  // namespace
}  // namespace ferrox::tls_socket_tests
