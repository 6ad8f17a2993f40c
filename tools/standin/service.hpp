#pragma once
// The stand-in service: its state (accounts, sign-in codes, keys, live tunnels) and the
// coroutines of its two listeners. Everything runs on one io_context thread, so the
// state needs no locks.

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "options.hpp"
#include "protocol/messages.hpp"

namespace standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A public request waiting for its answer from the tunnel.
struct Pending {
  explicit Pending(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;  // runs to the response timeout; cancelled on answer or drop
  std::optional<ferrox::ResponseMessage> response;
  bool tunnelGone = false;
};

struct Tunnel {
  explicit Tunnel(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::string slug;
  std::string url;
  std::string key;
  std::string connectedAt;
  bool live = true;
  // Beast allows one write at a time; messages wait here in order.
  std::deque<std::string> outbox;
  bool writing = false;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
};

// A complete answer with the given body; keep-alive follows `req`.
Response reply(const Request& req, http::status status, std::string_view contentType,
               std::string body);

class Service {
 public:
  Service(net::io_context& io, Options options);

  // Binds both listeners and starts accepting; prints the "api" and "public" lines.
  ferrox::Result<void> start();
  // Closes the listeners and every connection of a tunnel.
  void stop();
  // Drops every tunnel connection without a close frame, as a network failure would.
  void dropTunnels();

 private:
  net::awaitable<void> acceptLoop(tcp::acceptor& acceptor, bool api);

  // Service API (sign-in, listing) and the tunnel endpoint.
  net::awaitable<void> serveApi(tcp::socket socket);
  Response handleApi(const Request& req);
  Response cliInit(const Request& req);
  Response cliPoll(const Request& req);
  Response approvalPage(const Request& req);
  Response approve(const Request& req);
  Response passwordLogin(const Request& req);
  Response createKey(const Request& req);
  Response listTunnels(const Request& req);

  // Tunnel connections.
  net::awaitable<void> serveTunnel(beast::tcp_stream stream, Request req);
  void send(const std::shared_ptr<Tunnel>& tunnel, std::string message);
  net::awaitable<void> writeLoop(std::shared_ptr<Tunnel> tunnel);
  void onTunnelMessage(Tunnel& tunnel, std::string_view text);
  void endTunnel(const std::shared_ptr<Tunnel>& tunnel);
  std::string chooseSlug(const std::string& key);

  // Public listener.
  net::awaitable<void> servePublic(tcp::socket socket);
  net::awaitable<Response> forwardPublic(Request& req);

  net::io_context& io_;
  Options options_;
  tcp::acceptor apiAcceptor_;
  tcp::acceptor publicAcceptor_;
  unsigned short publicPort_ = 0;

  std::unordered_map<std::string, std::string> codes_;  // sign-in code to key ("" pending)
  std::unordered_set<std::string> loginTokens_;
  std::unordered_set<std::string> apiKeys_;
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels_;  // live, by slug
  std::unordered_set<std::string> pastSlugs_;                         // slugs whose tunnel has gone
  std::unordered_map<std::string, std::string> lastSlug_;             // key to its last slug
  std::uint64_t nextRequestID_ = 1;
};

}  // namespace standin
