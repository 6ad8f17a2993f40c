#include "tunnel/tunnel.hpp"

#include <sys/resource.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "net/as_tuple.hpp"
#include "net/path_watch.hpp"
#include "net/websocket.hpp"
#include "protocol/messages.hpp"

namespace ferrox {

namespace net = boost::asio;

namespace {

// How long a request's log line may wait to be written with others; short enough that
// someone watching the log sees no delay.
constexpr auto kLogFlushDelay = std::chrono::milliseconds(10);

void printOut(std::ostream& out, std::string_view text) {
  // Request lines held back for the log go first: on a terminal they come before the
  // disconnect they preceded.
  flushLog();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

// While it lives, the log holds a request's line for at most kLogFlushDelay, so that a
// busy tunnel writes its log in batches rather than making a system call per request.
// The log asks it for a flush on the loop's timer; at its end the lines that wait are
// written and each later line goes out at once.
class LogBatches {
 public:
  explicit LogBatches(net::io_context& io) : timer_(io) {
    holdLogLines([this] { scheduleFlush(); });
  }
  ~LogBatches() { releaseLogLines(); }
  LogBatches(const LogBatches&) = delete;
  LogBatches& operator=(const LogBatches&) = delete;

 private:
  void scheduleFlush() {
    timer_.expires_after(kLogFlushDelay);
    timer_.async_wait([](const boost::system::error_code&) { flushLog(); });
  }

  net::steady_timer timer_;
};

// Hundreds of kept connections to the local server must not run into the soft limit of
// open files, which is often far below the hard one.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0 || limit.rlim_max != RLIM_INFINITY) return;
  // An unlimited hard limit cannot be the soft one; the kernel's own cap usually can.
  raised.rlim_cur = 1 << 20;
  if (raised.rlim_cur > limit.rlim_cur) (void)::setrlimit(RLIMIT_NOFILE, &raised);
}

// The bodies held by the requests in flight of every attempt, and the memory they leave
// behind handed back to the system a moment after a burst of large ones is over.
class InflightMemory : public std::enable_shared_from_this<InflightMemory> {
 public:
  InflightMemory(const net::any_io_executor& ex, std::size_t cap) : budget(cap), trimTimer_(ex) {}

  // After a request has ended. Not at once: the next large body would have to fault its
  // pages in again, and the last answer's JSON is still on its way out.
  void requestEnded() {
    if (!budget.idleAfterBurst()) return;
    trimTimer_.expires_after(std::chrono::milliseconds(500));
    trimTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!ec && self && self->budget.idleAfterBurst()) self->budget.trim();
    });
  }

  MemoryBudget budget;

 private:
  net::steady_timer trimTimer_;
};

// The limits of the tunnel that answers have run into, each explained once per connect.
class LimitReasons {
 public:
  explicit LimitReasons(std::chrono::milliseconds localLimit) : localLimit_(localLimit) {}

  // After the request's own line: why its answer is what it is, the first time only.
  void explain(TunnelLimit limit, const TunnelLog& log) {
    if (limit == TunnelLimit::None || said_[static_cast<std::size_t>(limit)]) return;
    said_[static_cast<std::size_t>(limit)] = true;
    log.warning(tunnelLimitReason(limit, localLimit_));
  }

 private:
  std::chrono::milliseconds localLimit_;
  std::array<bool, 3> said_{};
};

// What the request tasks of one attempt share.
struct Attempt {
  Context ctx;                       // the command's, which bounds the writes
  std::weak_ptr<WsConnection> conn;  // alive while the attempt runs or a write is under way
  HttpClient client;
  LocalTarget target;
  std::shared_ptr<InflightMemory> memory;
  ExchangeObserver* observer = nullptr;
  const BasicAuth* auth = nullptr;  // when the public URL asks for credentials
  TunnelLog log;
  std::shared_ptr<LimitReasons> reasons;  // shared by every attempt
};

// An exchange on its way to the observer, with the moment it began.
struct Sighting {
  FinishedExchange exchange;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

// The bytes a request holds beside its body while it is forwarded: its target as it came
// and twice as sent (escaped, up to three bytes for one, in the URL and in the head
// written), and its header fields as entries and in the head.
std::size_t requestHeadCost(const RequestMessage& request) {
  std::size_t cost = request.Method.size() + 7 * request.Path.size();
  for (const auto& [name, value] : request.Headers)
    cost += 2 * (name.size() + value.size()) + MemoryBudget::kFieldCost;
  return cost;
}

// Hands the exchange that `seen` began over to the observer, with the answer's fields and
// body.
void handOver(ExchangeObserver& observer, std::unique_ptr<Sighting> seen,
              const RequestMessage& request, LocalAnswer& answer) {
  auto& exchange = seen->exchange;
  exchange.kind = answer.madeUp ? FinishedExchange::Kind::MadeUp : FinishedExchange::Kind::Public;
  exchange.duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - seen->began);
  exchange.method = request.Method;
  exchange.path = request.Path;
  exchange.status = answer.status;
  exchange.answerHeaders = answer.headers.toMap();
  exchange.answerBody = std::move(answer.body);
  observer.exchangeFinished(std::move(exchange));
}

// Whether an answer can still go out on the connection its request came from (never on a
// later one): not once the command has ended or the connection has gone.
Result<void> writable(const Attempt& attempt) {
  if (attempt.ctx.done()) return Error("failed to write: " + attempt.ctx.err().text());
  if (attempt.conn.expired()) return Error("failed to write: " + std::string(kClosedConnection));
  return {};
}

// Forwards one request to the local server and writes the answer on the connection the
// request came from, never on a later one, then logs it.
net::awaitable<void> answerRequest(const Attempt& attempt, RequestMessage& request,
                                   std::string body, bool bodyInvalid) {
  const auto began = std::chrono::steady_clock::now();
  const std::size_t requestBytes = body.size();
  // The credentials belong to the tunnel: the local server never sees them, nor does the
  // inspector, right or wrong (a wrong one may be the user's own password, mistyped).
  const bool admitted = !attempt.auth || attempt.auth->admits(request.Headers);
  if (attempt.auth) BasicAuth::strip(request.Headers);
  // Only with an observer: the local hop uses up the request's fields, so they are kept
  // first; the body comes back from the local hop once sent, and the answer is moved
  // over once it has been encoded.
  std::unique_ptr<Sighting> seen;
  if (attempt.observer) {
    seen = std::make_unique<Sighting>();
    seen->exchange.started = std::chrono::system_clock::now();
    seen->exchange.requestHeaders = request.Headers;
  }
  // The answer's body is charged at the size of its Base64 form in the message: the
  // body never holds more, and the message is what stays held while it waits to go out.
  MemoryBudget::Hold hold(attempt.memory->budget, MemoryBudget::BodyCost::Base64);
  LocalAnswer answer;
  if (!admitted || bodyInvalid || !hold.take(body.size() + requestHeadCost(request))) {
    answer = !admitted ? LocalAnswer{BasicAuth::kStatus,
                                     AnswerFields::of(BasicAuth::challengeFields()),
                                     std::string(BasicAuth::kBody), /*madeUp=*/true}
             : bodyInvalid ? localErrorAnswer("invalid request body encoding")
                           : localErrorAnswer(kTooManyInFlight);
    // Not sent: the observer keeps the body, or it goes now.
    if (seen) seen->exchange.requestBody = std::move(body);
    std::string().swap(body);
    request.Headers.clear();
  } else {
    std::optional<std::string> payload;
    if (!body.empty()) payload = std::move(body);
    answer = co_await forwardToLocal(attempt.client, attempt.target, request, std::move(payload),
                                     &hold, seen ? &seen->exchange.requestBody : nullptr);
  }

  std::string json;
  encodeResponseTo(json, request.RequestID, answer.status, answer.headers, answer.body);
  const std::size_t answerBytes = answer.body.size();
  const bool madeUp = answer.madeUp;
  const TunnelLimit limit = answer.limit;
  // Handed over before the write, so that the observer keeps only what it wants of a
  // large answer while the JSON goes out.
  if (seen) handOver(*attempt.observer, std::move(seen), request, answer);
  // Only the JSON is needed while it waits to go out.
  std::string().swap(answer.body);
  answer.headers = AnswerFields();
  hold.settle(json.size());
  Result<void> written = writable(attempt);
  if (written) {
    // The write holds the connection only while it is queued: when the loop is torn down
    // with writes still waiting, the connection and the waiting tasks both go.
    auto writing = attempt.conn.lock()->write(std::move(json));
    written = co_await std::move(writing);
  }
  if (!written) {
    attempt.log.note("[" + request.RequestID + "] write error: " + written.error().text());
    co_return;
  }
  attempt.log.request(RequestRecord{
      .requestID = request.RequestID,
      .method = request.Method,
      .path = request.Path,
      .status = answer.status,
      .duration = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - began),
      .requestBytes = requestBytes,
      .answerBytes = answerBytes,
      .madeUp = madeUp});
  attempt.reasons->explain(limit, attempt.log);
}

// One request task. Nothing waits for it.
net::awaitable<void> handleTunnelRequest(std::shared_ptr<const Attempt> attempt,
                                         RequestMessage request, std::string body,
                                         bool bodyInvalid) {
  co_await answerRequest(*attempt, request, std::move(body), bodyInvalid);
  attempt->memory->requestEnded();
}

// Logs a request task that ended with an exception.
struct ReportTaskFailure {
  TunnelLog log;
  void operator()(std::exception_ptr failure) const {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log.note(std::string("request task failed: ") + e.what());
    } catch (...) {
      log.note("request task failed");
    }
  }
};

// Reads and checks the first message of a connection.
net::awaitable<Result<TunnelReadyMessage>> readTunnelReady(Context ctx,
                                                           std::shared_ptr<WsConnection> conn,
                                                           std::chrono::milliseconds limit) {
  auto first = ctx.withTimeout(limit);
  auto message = co_await conn->read(first);
  if (!message) co_return Error::wrap("failed to read server response", message.error());
  auto decoded = decodeMessage(*message);
  if (!decoded) co_return Error::wrap("invalid message", decoded.error());
  if (decoded->Type == "error") {
    co_return Error("server error: " +
                    (decoded->recordError ? std::string() : decoded->Failure.Message));
  }
  if (decoded->Type == "tunnel_ready") {
    if (decoded->recordError)
      co_return Error::wrap("invalid tunnel_ready message", *decoded->recordError);
    co_return std::move(decoded->Ready);
  }
  co_return Error("expected tunnel_ready, got " + quoted(decoded->Type));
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
                                         std::shared_ptr<InflightMemory> memory,
                                         std::shared_ptr<LimitReasons> reasons) {
  std::string url = buildWSURL(in.serverURL, in.slug);
  auto dialCtx = ctx.withTimeout(in.settings.dialLimit);
  // Named, not a braced temporary: g++ 12 destroys such temporaries in a co_await twice.
  DialOptions options{"Bearer " + in.apiKey, in.settings.closeLimit};
  auto dialed = co_await dialWebSocket(dialCtx, url, options);
  if (!dialed) co_return Error::wrap("connection failed", dialed.error());
  auto conn = std::move(*dialed);
  CloseOnExit closer{conn};
  conn->setReadLimit(in.settings.readLimit);
  // A local address that went away ends the attempt now, with that as the read's error.
  std::optional<Error> pathGone;
  PathWatch path(ctx.loop().io(), conn->socketHandle(), [&pathGone, &conn](Error why) {
    pathGone = std::move(why);
    conn->closeNow();
  });

  auto ready = co_await readTunnelReady(ctx, conn, in.settings.firstMessageLimit);
  if (!ready && pathGone) co_return Error::wrap("failed to read server response", *pathGone);
  if (!ready) co_return ready.error();
  LocalTarget target{in.port, ready->URL, in.settings.localHost, in.settings.localHttps,
                     in.settings.publicHost};
  const TunnelLog log(in.settings.logFormat);
  printOut(*in.settings.out, "Tunnel connected!\n  URL:          " + terminalSafe(ready->URL) +
                                 "\n  Forwarding to: " + terminalSafe(target.origin()) + "\n\n");
  log.connected(ready->URL);
  if (in.settings.observer) in.settings.observer->tunnelConnected(ready->URL);

  auto attempt = std::make_shared<const Attempt>(
      Attempt{ctx, conn, HttpClient(in.settings.local), std::move(target), std::move(memory),
              in.settings.observer, in.settings.basicAuth ? &*in.settings.basicAuth : nullptr, log,
              std::move(reasons)});
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    auto message = co_await conn->read(ctx);
    if (!message) co_return Error::wrap("connection lost", pathGone ? *pathGone : message.error());
    auto decoded = decodeMessage(*message);
    if (!decoded) {
      log.note("invalid message: " + decoded.error().text());
      continue;
    }
    auto& m = *decoded;
    if (m.Type == "pong") continue;
    if (m.Type == "error")
      co_return Error("server error: " + (m.recordError ? std::string() : m.Failure.Message));
    if (m.Type == "request") {
      if (m.recordError) {
        log.note("invalid request: " + m.recordError->text());
        continue;
      }
      net::co_spawn(
          ex, handleTunnelRequest(attempt, std::move(m.Request), std::move(m.body), m.bodyInvalid),
          ReportTaskFailure{log});
      continue;
    }
    log.note("unknown message type: " + m.Type);
  }
}

net::awaitable<Result<void>> connectLoop(Context ctx, TunnelInputs in) {
  auto ex = co_await net::this_coro::executor;
  // Shared by every attempt: tasks of an ended attempt still hold their bodies.
  auto memory = std::make_shared<InflightMemory>(ex, in.settings.inflightCap);
  auto reasons = std::make_shared<LimitReasons>(in.settings.local.timeout);
  auto delay = in.settings.firstDelay;
  for (;;) {
    auto attempt = co_await connectOnce(ctx, in, memory, reasons);
    if (ctx.done()) co_return ctx.err();
    const std::string why = attempt ? std::string("connection ended") : attempt.error().text();
    // The reason can carry the service's own text.
    printOut(*in.settings.out, "\nDisconnected: " + terminalSafe(why) + "\nReconnecting in " +
                                   durationText(delay) + "...\n");
    TunnelLog(in.settings.logFormat).disconnected(why, delay);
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
  raiseOpenFileLimit();
  auto& io = ctx.loop().io();
  LogBatches logBatches(io);
  TunnelInputs in{std::string(serverURL), std::string(apiKey), port, std::string(slug), settings};
  std::optional<Result<void>> outcome;
  net::co_spawn(io, connectLoop(ctx, std::move(in)),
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
                  // Request tasks still running stay behind; they end with the loop.
                  io.stop();
                });
  io.restart();
  io.run();
  if (!outcome) return ctx.err();
  return std::move(*outcome);
}

}  // namespace ferrox
