#pragma once
// The stand-in service: its state (accounts, sign-in codes, keys, live tunnels) and the
// coroutines of its two listeners. Everything runs on one io_context thread, so the
// state needs no locks.

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "net/stream.hpp"
#include "options.hpp"
#include "protocol/messages.hpp"
#include "tls.hpp"
#include "protocol/ws_frame.hpp"

namespace standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace ws = ferrox::ws;
using ws::Opcode;
// The longest header of a frame the service writes: no mask, a 64-bit length.
inline constexpr std::size_t kMaxServerHeader = 10;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// An answer for the public listener: its head as it goes on the wire, and its body.
struct PublicAnswer {
  std::string head;
  std::string body;
  bool keepAlive = false;
};

// A public request waiting for its answer from the tunnel.
struct Pending {
  explicit Pending(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;  // runs to the response timeout; cancelled on answer or drop
  std::optional<ferrox::InboundResponse> response;
  bool tunnelGone = false;
};

struct Tunnel {
  explicit Tunnel(ferrox::AnyStream stream)
      : ws(std::move(stream)), idle(ws.get_executor()), drained(ws.get_executor()) {}
  // Beast answers the upgrade; the frames after it are read and written here, on the
  // stream underneath (plain TCP or TLS).
  websocket::stream<ferrox::AnyStream> ws;
  std::string slug;
  std::string url;
  std::string key;
  std::string connectedAt;
  bool live = true;
  // Frames waiting to be written, header and payload, in order; the writer takes them
  // all at once, so messages queued during a write leave together in the next one.
  std::string queued;
  std::string writing;  // what the writer is sending now
  bool writerRunning = false;
  std::size_t frameStart = 0;  // where the frame being built in `queued` begins
  net::steady_timer idle;      // pings an idle client, drops a silent one
  bool heard = false;          // something came from the client since the last ping check
  std::uint64_t reads = 0;     // reads that brought bytes from the client
  net::steady_timer drained;   // cancelled when the writer has nothing left
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
};

// A complete answer with the given body; keep-alive follows `req`.
Response reply(const Request& req, http::status status, std::string_view contentType,
               std::string body);

class Service {
 public:
  Service(net::io_context& io, Options options);

  // Sets up TLS when asked, binds both listeners and starts accepting; prints the
  // "certificate" line of a generated certificate, then the "api" and "public" lines.
  ferrox::Result<void> start();
  // Closes the listeners and every connection of a tunnel.
  void stop();
  // Drops every tunnel connection without a close frame, as a network failure would.
  void dropTunnels();

 private:
  net::awaitable<void> acceptLoop(tcp::acceptor& acceptor, bool api);
  // The TLS handshake where the listener has TLS, then the listener's own part.
  net::awaitable<void> serveConnection(tcp::socket socket, bool api);
  bool publicTls() const { return tls_ && !options_.plainPublic; }

  // Service API (sign-in, listing) and the tunnel endpoint.
  net::awaitable<void> serveApi(ferrox::AnyStream stream);
  Response handleApi(const Request& req);
  Response cliInit(const Request& req);
  Response cliPoll(const Request& req);
  Response approvalPage(const Request& req);
  Response approve(const Request& req);
  Response passwordLogin(const Request& req);
  Response createKey(const Request& req);
  Response listTunnels(const Request& req);

  // Tunnel connections.
  net::awaitable<void> serveTunnel(ferrox::AnyStream stream, Request req);
  // Reads frames until the connection ends; returns why it ended.
  net::awaitable<std::string> readFrames(std::shared_ptr<Tunnel> tunnel);
  // Takes a frame other than close: a message whole or in pieces, a ping, a pong.
  void takeFrame(const std::shared_ptr<Tunnel>& tunnel, const ws::FrameHead& head,
                 std::string_view payload, std::string& fragments, bool& inMessage);
  // Fails the connection: a close frame with `code`, what is queued written, the end.
  // Returns `why`.
  net::awaitable<std::string> failTunnel(std::shared_ptr<Tunnel> tunnel, std::uint16_t code,
                                         std::string why);
  // Answers the client's close frame with the same code and reason, then the end.
  net::awaitable<std::string> answerClose(std::shared_ptr<Tunnel> tunnel, std::string_view payload);
  // A frame is built in place at the end of the queue: beginFrame() gives the buffer to
  // append the payload to, endFrame() puts the header in front and starts the writer,
  // dropFrame() takes the payload back out.
  std::string& beginFrame(Tunnel& tunnel);
  void endFrame(const std::shared_ptr<Tunnel>& tunnel, Opcode opcode);
  void dropFrame(Tunnel& tunnel);
  void sendFrame(const std::shared_ptr<Tunnel>& tunnel, Opcode opcode, std::string_view payload);
  // Writes what is queued, and starts the writer for what the socket could not take.
  void flush(const std::shared_ptr<Tunnel>& tunnel);
  net::awaitable<void> writeLoop(std::shared_ptr<Tunnel> tunnel);
  // Waits, at most `limit`, until everything queued has been written.
  net::awaitable<void> drain(std::shared_ptr<Tunnel> tunnel, std::chrono::seconds limit);
  net::awaitable<void> pingLoop(std::shared_ptr<Tunnel> tunnel);
  void onTunnelMessage(Tunnel& tunnel, std::string_view text);
  void endTunnel(const std::shared_ptr<Tunnel>& tunnel);
  std::string chooseSlug(const std::string& key);
  // Whether `tunnel` stays silent for `limit` after a ping: a client that is gone.
  net::awaitable<bool> silentAfterPing(std::shared_ptr<Tunnel> tunnel,
                                       std::chrono::milliseconds limit);

  // Public listener.
  net::awaitable<void> servePublic(ferrox::AnyStream stream);
  net::awaitable<PublicAnswer> forwardPublic(Request& req);

  net::io_context& io_;
  Options options_;
  std::optional<TlsServer> tls_;  // set when the stand-in speaks TLS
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
