#pragma once
// Replays tunnel requests on the local server (http://localhost:PORT) and turns the
// answers into response messages. Built on libcurl's multi interface, driven by one
// worker thread per client, so any number of requests are in flight at once on a fixed
// number of threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "protocol/messages.hpp"

namespace ferrox {

// Limits of the local hop. The program uses the defaults; tests pass shorter ones.
struct LocalClientLimits {
  std::chrono::milliseconds timeout{30'000};  // whole exchange: connect, redirects, body
  std::size_t maxBody = 10'485'760;           // bytes of the answer body passed on
};

// One per tunnel connection attempt, shared by all its request tasks; safe to use
// from any thread. Idle connections to the local server are kept and reused.
class LocalHttpClient {
 public:
  explicit LocalHttpClient(LocalClientLimits limits = {});
  ~LocalHttpClient();  // abandons exchanges still running; their callbacks are not called
  LocalHttpClient(const LocalHttpClient&) = delete;
  LocalHttpClient& operator=(const LocalHttpClient&) = delete;

  // Starts replaying `request` on localhost:`port`. `done` is called exactly once, on the
  // client's worker thread, with the answer to send (a 502 answer on every failure).
  void forward(std::int64_t port, RequestMessage request,
               std::function<void(ResponseMessage)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Blocking form of LocalHttpClient::forward. Not for use inside a `done` callback, which
// runs on the worker that would have to answer it.
ResponseMessage forwardToLocal(LocalHttpClient& client, std::int64_t port,
                               RequestMessage request);

// A 502 answer with "Content-Type: text/plain" and `text` as its body.
ResponseMessage tunnelErrorResponse(std::string_view requestID, std::string_view text);

}  // namespace ferrox
