// The tunnel endpoint: WebSocket upgrade with the API key, slug assignment, the
// "tunnel_ready" greeting, and the answers coming back from the client.

#include <cstring>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "net/stream_teardown.hpp"
#include "net/tcp_keepalive.hpp"
#include "net/ws_frame_reader.hpp"
#include "protocol/ws_frame.hpp"
#include "service.hpp"
#include "web_text.hpp"

namespace standin {

namespace {

// Answers carry bodies of up to 10 MiB, which Base64 makes 4/3 as long.
constexpr std::size_t kMaxClientMessage = 32 * 1024 * 1024;
// Buffers that grew for a large message are given back above this size.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

}  // namespace

net::awaitable<void> Service::serveTunnel(ferrox::AnyStream stream, Request req) {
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

  // A client that vanished (asleep, another network) is dropped within seconds, by the
  // same probes and unacknowledged-data limit the client uses.
  (void)ferrox::enableKeepAlive(stream.nativeHandle());
  // Beast's timeout covers the handshake only: after it, frames are read and written
  // here, and pingLoop() watches for an idle client.
  auto tunnel = std::make_shared<Tunnel>(std::move(stream));
  auto& ws = tunnel->ws;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "ferrox-standin"); }));
  ws.text(true);
  auto [aec] = co_await ws.async_accept(req, net::as_tuple(net::use_awaitable));
  if (aec) co_return;

  std::string refusal;
  if (!requested.empty() && !validSlug(requested))
    refusal = "invalid slug " + ferrox::quoted(requested) +
              ": use lower-case letters, digits and hyphens";
  else if (!requested.empty() && tunnels_.contains(requested)) {
    auto holder = tunnels_.at(requested);
    if (holder->key == key) {
      // The same account again: most likely the same client back on a new path, its old
      // connection dead but not yet noticed here. Refusing would send it into the longer
      // delays of its reconnect loop, so the new connection takes the name over.
      ferrox::logLine("tunnel " + requested + " taken over by a new connection");
      endTunnel(holder);
    } else {
      refusal = "slug " + ferrox::quoted(requested) + " is already in use";
    }
  }
  if (requested.empty()) {
    // The account's last name, still held by one of its connections: the same client back
    // on a new path, or another tunnel of the account. The holder gets a ping; one that
    // stays silent for 1 s is gone, and the new connection takes the name over.
    auto last = lastSlug_.find(key);
    auto held = last == lastSlug_.end() ? tunnels_.end() : tunnels_.find(last->second);
    if (held != tunnels_.end() && held->second->key == key) {
      auto holder = held->second;
      if (co_await silentAfterPing(holder, std::chrono::seconds(1)) && holder->live) {
        ferrox::logLine("tunnel " + holder->slug + " taken over by a new connection");
        endTunnel(holder);
      }
    }
  }
  if (!refusal.empty()) {
    auto message = ferrox::encodeError({"error", refusal});
    co_await ws.async_write(net::buffer(message), net::as_tuple(net::use_awaitable));
    co_await ws.async_close(websocket::close_code::policy_error, net::as_tuple(net::use_awaitable));
    co_return;
  }

  tunnel->slug = requested.empty() ? chooseSlug(key) : requested;
  tunnel->key = key;
  tunnel->url = (publicTls() ? "https://" : "http://") + tunnel->slug +
                ".localhost:" + std::to_string(publicPort_);
  tunnel->connectedAt = utcTimestamp();
  tunnels_[tunnel->slug] = tunnel;
  pastSlugs_.erase(tunnel->slug);
  lastSlug_[key] = tunnel->slug;
  // Registered and greeted in one step, so no request can be queued before the greeting.
  sendFrame(tunnel, Opcode::Text,
            ferrox::encodeTunnelReady({"tunnel_ready", tunnel->url, tunnel->slug}));
  ferrox::logLine("tunnel " + tunnel->slug + " connected");
  net::co_spawn(io_, pingLoop(tunnel), net::detached);

  auto why = co_await readFrames(tunnel);
  endTunnel(tunnel);
  ferrox::logLine("tunnel " + tunnel->slug + " disconnected: " + why);
}

net::awaitable<std::string> Service::readFrames(std::shared_ptr<Tunnel> tunnel) {
  // A single-frame message is read in place, in the reader's buffer.
  ferrox::WsFrameReader reader(tunnel->ws.next_layer(), ws::Writer::Client, {}, [&tunnel] {
    tunnel->heard = true;
    ++tunnel->reads;
  });
  auto& buffer = reader.buffer();
  std::string fragments;  // a message that came in several frames
  bool inMessage = false;
  for (;;) {
    ws::FrameHead head;
    auto error = reader.parseHead(inMessage, head);
    if (error == ws::FrameError::NeedMore) {
      if (auto ec = co_await reader.readHead(inMessage, head, error)) co_return ec.message();
    }
    if (error != ws::FrameError::None) {
      co_return co_await failTunnel(tunnel, ws::kCloseProtocolError,
                                    std::string(ws::describe(error, ws::Writer::Client)));
    }
    if (!ws::isControl(head.opcode) &&
        head.length > kMaxClientMessage - (inMessage ? fragments.size() : 0))
      co_return co_await failTunnel(tunnel, ws::kCloseTooBig, "message too big");

    auto total = head.size + static_cast<std::size_t>(head.length);
    if (auto ec = co_await reader.fill(total)) co_return ec.message();
    auto* payload = static_cast<unsigned char*>(buffer.data().data()) + head.size;
    auto length = static_cast<std::size_t>(head.length);
    ws::applyMask(payload, length, *head.mask);  // undoes the client's mask
    std::string_view text(reinterpret_cast<const char*>(payload), length);
    if (head.opcode == Opcode::Close) co_return co_await answerClose(tunnel, text);
    takeFrame(tunnel, head, text, fragments, inMessage);
    buffer.consume(total);
    if (buffer.size() == 0 && buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
  }
}

void Service::takeFrame(const std::shared_ptr<Tunnel>& tunnel, const ws::FrameHead& head,
                        std::string_view payload, std::string& fragments, bool& inMessage) {
  switch (head.opcode) {
    case Opcode::Text:
    case Opcode::Binary:
      if (head.fin) {
        onTunnelMessage(*tunnel, payload);
      } else {
        fragments.assign(payload);
        inMessage = true;
      }
      break;
    case Opcode::Continuation:
      fragments.append(payload);
      if (head.fin) {
        inMessage = false;
        onTunnelMessage(*tunnel, fragments);
        fragments.clear();
        if (fragments.capacity() > kKeptBuffer) std::string().swap(fragments);
      }
      break;
    case Opcode::Ping:
      sendFrame(tunnel, Opcode::Pong, payload);
      break;
    case Opcode::Pong:
    case Opcode::Close:
      break;
  }
}

net::awaitable<std::string> Service::failTunnel(std::shared_ptr<Tunnel> tunnel, std::uint16_t code,
                                                std::string why) {
  sendFrame(tunnel, Opcode::Close, ws::closePayload(code, {}));
  co_await drain(tunnel, std::chrono::seconds(5));
  co_return why;
}

net::awaitable<std::string> Service::answerClose(std::shared_ptr<Tunnel> tunnel,
                                                 std::string_view payload) {
  ws::CloseFrame close;
  if (auto error = ws::parseClose(payload, close); error != ws::FrameError::None) {
    co_return co_await failTunnel(tunnel, ws::kCloseProtocolError,
                                  std::string(ws::describe(error, ws::Writer::Client)));
  }
  sendFrame(tunnel, Opcode::Close, payload);
  co_await drain(tunnel, std::chrono::seconds(5));
  co_return "close frame received";
}

net::awaitable<void> Service::pingLoop(std::shared_ptr<Tunnel> tunnel) {
  // A ping after one interval without a word from the client, the end after another.
  bool pinged = false;
  while (tunnel->live) {
    tunnel->idle.expires_after(options_.pingInterval);
    auto [ec] = co_await tunnel->idle.async_wait(net::as_tuple(net::use_awaitable));
    if (ec || !tunnel->live) co_return;
    if (tunnel->heard) {
      tunnel->heard = false;
      pinged = false;
    } else if (!pinged) {
      sendFrame(tunnel, Opcode::Ping, {});
      pinged = true;
    } else {
      tunnel->ws.next_layer().close();
      co_return;
    }
  }
}

net::awaitable<bool> Service::silentAfterPing(std::shared_ptr<Tunnel> tunnel,
                                              std::chrono::milliseconds limit) {
  const auto before = tunnel->reads;
  sendFrame(tunnel, Opcode::Ping, {});
  net::steady_timer wait(io_);
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       tunnel->live && tunnel->reads == before && std::chrono::steady_clock::now() < deadline;) {
    wait.expires_after(std::chrono::milliseconds(50));
    co_await wait.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return tunnel->reads == before;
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
  auto response = ferrox::decodeClientMessage(text);
  if (!response) {
    ferrox::logLine("tunnel " + tunnel.slug + ": invalid message: " + response.error().text());
    return;
  }
  if (response->Type != "response") {
    ferrox::logLine("tunnel " + tunnel.slug + ": unexpected message type " +
                    ferrox::quoted(response->Type));
    return;
  }
  if (response->recordError) {
    ferrox::logLine("tunnel " + tunnel.slug +
                    ": invalid response: " + response->recordError->text());
    return;
  }
  // An answer that comes after its request timed out finds nobody waiting.
  auto it = tunnel.pending.find(response->Response.RequestID);
  if (it == tunnel.pending.end()) return;
  it->second->response = std::move(*response);
  it->second->timer.cancel();
  tunnel.pending.erase(it);
}

std::string& Service::beginFrame(Tunnel& tunnel) {
  tunnel.frameStart = tunnel.queued.size();
  tunnel.queued.append(kMaxServerHeader, '\0');
  return tunnel.queued;
}

void Service::endFrame(const std::shared_ptr<Tunnel>& tunnel, Opcode opcode) {
  auto& queued = tunnel->queued;
  auto start = tunnel->frameStart;
  unsigned char head[kMaxServerHeader];
  auto size = ws::writeFrameHeader(head, opcode, queued.size() - start - kMaxServerHeader);
  // Payloads of 64 KiB and more use the whole room; smaller ones move up to the header.
  if (size < kMaxServerHeader) queued.erase(start, kMaxServerHeader - size);
  std::memcpy(queued.data() + start, head, size);
  if (!tunnel->live) {
    queued.clear();
    return;
  }
  if (tunnel->writerRunning) return;
  tunnel->writerRunning = true;
  // The frames queued in this turn of the loop leave together, after it.
  net::post(io_, [this, tunnel] { flush(tunnel); });
}

void Service::flush(const std::shared_ptr<Tunnel>& tunnel) {
  auto& stream = tunnel->ws.next_layer();
  boost::system::error_code ec;
  // Straight into the send buffer, which nearly always has room; the writer takes over
  // only when it has not (and always under TLS).
  std::size_t sent = 0;
  if (tunnel->live && !tunnel->queued.empty())
    sent = stream.writeNow(net::buffer(tunnel->queued), ec);
  if (ec) {
    // The reading side notices the closed socket and ends the tunnel.
    stream.close();
    tunnel->queued.clear();
  }
  tunnel->queued.erase(0, sent);
  if (!tunnel->live || tunnel->queued.empty()) {
    tunnel->queued.clear();
    tunnel->writerRunning = false;
    tunnel->drained.cancel();
    return;
  }
  net::co_spawn(io_, writeLoop(tunnel), net::detached);
}

void Service::dropFrame(Tunnel& tunnel) { tunnel.queued.resize(tunnel.frameStart); }

void Service::sendFrame(const std::shared_ptr<Tunnel>& tunnel, Opcode opcode,
                        std::string_view payload) {
  beginFrame(*tunnel).append(payload);
  endFrame(tunnel, opcode);
}

net::awaitable<void> Service::writeLoop(std::shared_ptr<Tunnel> tunnel) {
  auto& stream = tunnel->ws.next_layer();
  while (tunnel->live && !tunnel->queued.empty()) {
    // Everything queued so far leaves in one write; what comes meanwhile waits in the
    // other buffer. Both keep their memory for the next round, up to a bound.
    std::swap(tunnel->queued, tunnel->writing);
    auto [ec, n] = co_await net::async_write(stream, net::buffer(tunnel->writing),
                                             net::as_tuple(net::use_awaitable));
    tunnel->writing.clear();
    if (tunnel->writing.capacity() > kKeptBuffer) std::string().swap(tunnel->writing);
    if (ec) {
      // The reading side notices the closed socket and ends the tunnel.
      stream.close();
      break;
    }
  }
  tunnel->queued.clear();
  tunnel->writerRunning = false;
  tunnel->drained.cancel();
}

net::awaitable<void> Service::drain(std::shared_ptr<Tunnel> tunnel, std::chrono::seconds limit) {
  if (!tunnel->writerRunning) co_return;
  tunnel->drained.expires_after(limit);
  co_await tunnel->drained.async_wait(net::as_tuple(net::use_awaitable));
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
  tunnel->idle.cancel();
  tunnel->ws.next_layer().close();
}

}  // namespace standin
