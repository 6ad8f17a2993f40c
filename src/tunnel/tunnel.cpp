#include "tunnel/tunnel.hpp"

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "client/ws_client.hpp"
#include "protocol/messages.hpp"

namespace ferrox {

namespace net = boost::asio;

namespace {

constexpr auto asTuple = net::as_tuple(net::use_awaitable);

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// Hands work from the forwarders' worker threads to the loop. Once closed, because the
// command is ending and the loop will not run again, late work is parked rather than
// posted to a loop that is going away.
class LoopGate {
 public:
  explicit LoopGate(net::any_io_executor ex) : ex_(std::move(ex)) {}

  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (open_) {
      net::post(ex_, std::move(fn));
    } else {
      parked_.push_back(std::move(fn));
    }
  }

  // Returns what was parked so far, to be dropped on the loop's thread.
  std::vector<std::function<void()>> close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    return std::exchange(parked_, {});
  }

 private:
  net::any_io_executor ex_;
  std::mutex mutex_;
  bool open_ = true;
  std::vector<std::function<void()>> parked_;
};

// The local HTTP client of one attempt. Shared by the attempt and its request tasks,
// and only ever released on the loop's thread: its destructor joins the worker thread
// that calls our callbacks.
struct LocalHop {
  LocalHop(const LocalClientLimits& limits, std::shared_ptr<LoopGate> g)
      : client(limits), gate(std::move(g)) {}
  LocalHttpClient client;
  std::shared_ptr<LoopGate> gate;
};

// What a request task keeps from its message once the request has gone to the forwarder.
struct RequestTask {
  Context ctx;
  std::shared_ptr<WsConnection> conn;
  std::shared_ptr<LocalHop> hop;
  std::string requestID;
  std::string method;
  std::string path;
};

void writeAnswer(std::shared_ptr<RequestTask> task, std::string json, std::int64_t status) {
  if (task->ctx.done()) {
    logLine("[" + task->requestID + "] write error: failed to write: " + task->ctx.err().text());
    return;
  }
  auto conn = task->conn;
  conn->write(std::move(json), [task = std::move(task), status](Result<void> written) {
    if (!written) {
      logLine("[" + task->requestID + "] write error: " + written.error().text());
      return;
    }
    logLine(task->method + " " + task->path + " \u2192 " + std::to_string(status));
  });
}

// Replays one request on the local server and writes the answer on the connection the
// request came from; never on a later one. Nothing waits for it.
void handleTunnelRequest(const Context& ctx, std::shared_ptr<WsConnection> conn,
                         std::shared_ptr<LocalHop> hop, std::int64_t port, RequestMessage request) {
  auto task = std::make_shared<RequestTask>(
      RequestTask{ctx, std::move(conn), hop, request.RequestID, request.Method, request.Path});
  // The worker thread must never hold the last reference to the task (that would release
  // the hop, and with it the worker, on the worker itself): it moves the task out.
  auto slot = std::make_shared<std::shared_ptr<RequestTask>>(std::move(task));
  auto gate = hop->gate;
  hop->client.forward(port, std::move(request), [slot, gate](ResponseMessage response) {
    auto task = std::move(*slot);
    auto status = response.Status;
    // Serialised here, off the loop: an answer can be 14 MB of JSON.
    auto json = encodeResponse(response);
    gate->post([task = std::move(task), json = std::move(json), status]() mutable {
      writeAnswer(std::move(task), std::move(json), status);
    });
  });
}

// Reads and checks the first message of a connection.
net::awaitable<Result<TunnelReadyMessage>> readTunnelReady(Context ctx,
                                                           std::shared_ptr<WsConnection> conn,
                                                           std::chrono::milliseconds limit) {
  auto first = ctx.withTimeout(limit);
  auto message = co_await conn->read(first);
  if (!message) co_return Error::wrap("failed to read server response", message.error());
  auto envelope = decodeEnvelope(*message);
  if (!envelope) co_return Error::wrap("invalid message", envelope.error());
  if (envelope->Type == "error") {
    auto error = decodeError(*message);
    co_return Error("server error: " + (error ? error->Message : std::string()));
  }
  if (envelope->Type == "tunnel_ready") {
    auto ready = decodeTunnelReady(*message);
    if (!ready) co_return Error::wrap("invalid tunnel_ready message", ready.error());
    co_return std::move(*ready);
  }
  co_return Error("expected tunnel_ready, got " + quoted(envelope->Type));
}

struct TunnelInputs {
  std::string serverURL;
  std::string apiKey;
  std::int64_t port = 0;
  std::string slug;
  TunnelSettings settings;
};

// Closes the connection at once (no close handshake) when the attempt ends.
struct CloseOnExit {
  std::shared_ptr<WsConnection> conn;
  ~CloseOnExit() { conn->closeNow(); }
};

// One attempt from dial to end; the error says why it ended.
net::awaitable<Result<void>> connectOnce(Context ctx, const TunnelInputs& in,
                                         std::shared_ptr<LoopGate> gate) {
  std::string url = buildWSURL(in.serverURL, in.slug);
  auto dialCtx = ctx.withTimeout(in.settings.dialLimit);
  // Named, not a braced temporary: g++ 12 destroys such temporaries in a co_await twice.
  DialOptions options{"Bearer " + in.apiKey, in.settings.closeLimit};
  auto dialed = co_await dialWebSocket(dialCtx, url, options);
  if (!dialed) co_return Error::wrap("connection failed", dialed.error());
  auto conn = std::move(*dialed);
  CloseOnExit closer{conn};
  conn->setReadLimit(in.settings.readLimit);

  auto ready = co_await readTunnelReady(ctx, conn, in.settings.firstMessageLimit);
  if (!ready) co_return ready.error();
  printOut("Tunnel connected!\n  URL:          " + ready->URL +
           "\n  Forwarding to: http://localhost:" + std::to_string(in.port) + "\n\n");

  auto hop = std::make_shared<LocalHop>(in.settings.local, gate);
  for (;;) {
    auto message = co_await conn->read(ctx);
    if (!message) co_return Error::wrap("connection lost", message.error());
    auto envelope = decodeEnvelope(*message);
    if (!envelope) {
      logLine("invalid message: " + envelope.error().text());
      continue;
    }
    const std::string& type = envelope->Type;
    if (type == "pong") continue;
    if (type == "error") {
      auto error = decodeError(*message);
      co_return Error("server error: " + (error ? error->Message : std::string()));
    }
    if (type == "request") {
      auto request = decodeRequest(*message);
      if (!request) {
        logLine("invalid request: " + request.error().text());
        continue;
      }
      handleTunnelRequest(ctx, conn, hop, in.port, std::move(*request));
      continue;
    }
    logLine("unknown message type: " + type);
  }
}

net::awaitable<Result<void>> connectLoop(Context ctx, TunnelInputs in,
                                         std::shared_ptr<LoopGate> gate) {
  auto ex = co_await net::this_coro::executor;
  auto delay = in.settings.firstDelay;
  for (;;) {
    auto attempt = co_await connectOnce(ctx, in, gate);
    if (ctx.done()) co_return ctx.err();
    printOut(
        "\nDisconnected: " + (attempt ? std::string("connection ended") : attempt.error().text()) +
        "\nReconnecting in " + formatDelay(delay) + "...\n");
    net::steady_timer timer(ex, delay);
    auto hook = ctx.onDone([&timer] { timer.cancel(); });
    co_await timer.async_wait(asTuple);
    if (ctx.done()) co_return ctx.err();
    delay = std::min(delay * 2, in.settings.maxDelay);
  }
}

}  // namespace

std::string buildWSURL(std::string_view serverURL, std::string_view slug) {
  std::string url(serverURL);
  auto replaceFirst = [&url](std::string_view from, std::string_view to) {
    if (auto at = url.find(from); at != std::string::npos) url.replace(at, from.size(), to);
  };
  replaceFirst("https://", "wss://");
  replaceFirst("http://", "ws://");
  url += "/_tunnel/connect";
  if (!slug.empty()) url.append("?slug=").append(slug);
  return url;
}

Result<void> Connect(const Context& ctx, std::string_view serverURL, std::string_view apiKey,
                     std::int64_t port, std::string_view slug, const TunnelSettings& settings) {
  auto& io = ctx.loop().io();
  auto gate = std::make_shared<LoopGate>(io.get_executor());
  TunnelInputs in{std::string(serverURL), std::string(apiKey), port, std::string(slug), settings};
  std::optional<Result<void>> outcome;
  net::co_spawn(io, connectLoop(ctx, std::move(in), gate),
                [&](std::exception_ptr failure, Result<void> result) {
                  if (failure) {
                    try {
                      std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                      outcome = Error(std::string("tunnel stopped: ") + e.what());
                    } catch (...) {
                      outcome = Error("tunnel stopped: unknown failure");
                    }
                  } else {
                    outcome = std::move(result);
                  }
                  io.stop();
                });
  io.restart();
  io.run();
  gate->close();  // parked work is dropped here, on the loop's thread
  if (!outcome) return ctx.err();
  return std::move(*outcome);
}

}  // namespace ferrox
