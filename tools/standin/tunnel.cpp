// The tunnel endpoint: WebSocket upgrade with the API key, slug assignment, the
// "tunnel_ready" greeting, and the answers coming back from the client.

#include "base/log.hpp"
#include "base/quote.hpp"
#include "service.hpp"
#include "web_text.hpp"

namespace standin {

namespace {

// Answers carry bodies of up to 10 MiB, which Base64 makes 4/3 as long.
constexpr std::size_t kMaxClientMessage = 32 * 1024 * 1024;

}  // namespace

net::awaitable<void> Service::serveTunnel(beast::tcp_stream stream, Request req) {
  if (!websocket::is_upgrade(req)) {
    auto res =
        reply(req, http::status::bad_request, "text/plain", "expected a WebSocket upgrade\n");
    co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    co_return;
  }
  auto key = bearerToken(req[http::field::authorization]);
  if (!apiKeys_.contains(key)) {
    auto res = reply(req, http::status::unauthorized, "application/json",
                     R"({"error":"invalid or expired API key"})");
    res.keep_alive(false);
    co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    co_return;
  }
  auto target = std::string_view(req.target());
  auto query = target.find('?') == std::string_view::npos ? std::string_view()
                                                          : target.substr(target.find('?') + 1);
  auto requested = formField(query, "slug");

  // The WebSocket stream has its own timeouts: idle pings, and a drop when the
  // client stops answering them.
  stream.expires_never();
  auto tunnel = std::make_shared<Tunnel>(std::move(stream));
  auto& ws = tunnel->ws;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = 2 * options_.pingInterval;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "ferrox-standin"); }));
  ws.read_message_max(kMaxClientMessage);
  ws.text(true);
  auto [aec] = co_await ws.async_accept(req, net::as_tuple(net::use_awaitable));
  if (aec) co_return;

  std::string refusal;
  if (!requested.empty() && !validSlug(requested))
    refusal = "invalid slug " + ferrox::quoted(requested) +
              ": use lower-case letters, digits and hyphens";
  else if (!requested.empty() && tunnels_.contains(requested))
    refusal = "slug " + ferrox::quoted(requested) + " is already in use";
  if (!refusal.empty()) {
    auto message = ferrox::encodeError({"error", refusal});
    co_await ws.async_write(net::buffer(message), net::as_tuple(net::use_awaitable));
    co_await ws.async_close(websocket::close_code::policy_error, net::as_tuple(net::use_awaitable));
    co_return;
  }

  tunnel->slug = requested.empty() ? chooseSlug(key) : requested;
  tunnel->key = key;
  tunnel->url = "http://" + tunnel->slug + ".localhost:" + std::to_string(publicPort_);
  tunnel->connectedAt = utcTimestamp();
  tunnels_[tunnel->slug] = tunnel;
  pastSlugs_.erase(tunnel->slug);
  lastSlug_[key] = tunnel->slug;
  // Registered and greeted in one step, so no request can be queued before the greeting.
  send(tunnel, ferrox::encodeTunnelReady({"tunnel_ready", tunnel->url, tunnel->slug}));
  ferrox::logLine("tunnel " + tunnel->slug + " connected");

  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (rec) {
      ec = rec;
      break;
    }
    auto data = buffer.cdata();
    onTunnelMessage(*tunnel, std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
  }
  endTunnel(tunnel);
  ferrox::logLine("tunnel " + tunnel->slug + " disconnected: " + ec.message());
}

std::string Service::chooseSlug(const std::string& key) {
  // A client that reconnects without asking for a name gets its last one back when it
  // is free, so its public URL survives a dropped connection.
  if (auto it = lastSlug_.find(key); it != lastSlug_.end() && !tunnels_.contains(it->second))
    return it->second;
  for (;;) {
    auto slug = randomSlug(8);
    if (!tunnels_.contains(slug)) return slug;
  }
}

void Service::onTunnelMessage(Tunnel& tunnel, std::string_view text) {
  auto envelope = ferrox::decodeEnvelope(text);
  if (!envelope) {
    ferrox::logLine("tunnel " + tunnel.slug + ": invalid message: " + envelope.error().text());
    return;
  }
  if (envelope->Type != "response") {
    ferrox::logLine("tunnel " + tunnel.slug + ": unexpected message type " +
                    ferrox::quoted(envelope->Type));
    return;
  }
  auto response = ferrox::decodeResponse(text);
  if (!response) {
    ferrox::logLine("tunnel " + tunnel.slug + ": invalid response: " + response.error().text());
    return;
  }
  // An answer that comes after its request timed out finds nobody waiting.
  auto it = tunnel.pending.find(response->RequestID);
  if (it == tunnel.pending.end()) return;
  it->second->response = std::move(*response);
  it->second->timer.cancel();
  tunnel.pending.erase(it);
}

void Service::send(const std::shared_ptr<Tunnel>& tunnel, std::string message) {
  tunnel->outbox.push_back(std::move(message));
  if (tunnel->writing) return;
  tunnel->writing = true;
  net::co_spawn(io_, writeLoop(tunnel), net::detached);
}

net::awaitable<void> Service::writeLoop(std::shared_ptr<Tunnel> tunnel) {
  while (tunnel->live && !tunnel->outbox.empty()) {
    auto [ec, n] = co_await tunnel->ws.async_write(net::buffer(tunnel->outbox.front()),
                                                   net::as_tuple(net::use_awaitable));
    tunnel->outbox.pop_front();
    if (ec) {
      // The reading side notices the closed socket and ends the tunnel.
      boost::system::error_code ignored;
      beast::get_lowest_layer(tunnel->ws).socket().close(ignored);
      break;
    }
  }
  tunnel->outbox.clear();
  tunnel->writing = false;
}

void Service::endTunnel(const std::shared_ptr<Tunnel>& tunnel) {
  tunnel->live = false;
  if (auto it = tunnels_.find(tunnel->slug); it != tunnels_.end() && it->second == tunnel) {
    tunnels_.erase(it);
    pastSlugs_.insert(tunnel->slug);
  }
  for (auto& [id, pending] : tunnel->pending) {
    pending->tunnelGone = true;
    pending->timer.cancel();
  }
  tunnel->pending.clear();
  boost::system::error_code ignored;
  beast::get_lowest_layer(tunnel->ws).socket().close(ignored);
}

}  // namespace standin
