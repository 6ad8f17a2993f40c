#pragma once
// Blocking HTTP/1.1 calls for the commands that talk to the service: each call runs the
// fetcher's own event loop to completion. Connections go through the dial (proxy, TLS),
// redirects are followed with the shared credential rule, and one connection is kept
// open between calls, so a poll every few seconds does not connect every time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ferrox {

// The program uses the defaults; tests pass shorter ones.
struct FetchLimits {
  std::chrono::milliseconds connect{30'000};  // name lookup, TCP, proxy and TLS set-up
  std::chrono::milliseconds stall{60'000};    // no byte moving for this long ends the call
  std::size_t maxBody = 10'485'760;           // a longer answer body is refused
};

struct FetchRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST, also when empty
  // When not 0, the answer body is read only for this status; for any other the status
  // alone decides, and a body that is slow or cut off cannot change the outcome.
  int bodyOnlyFor = 0;

  void setHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

struct FetchAnswer {
  int status = 0;
  std::string body;
  // Set when the head came but the body could not be read whole (cut off, stalled);
  // `body` is then empty.
  std::optional<Error> bodyError;
};

class HttpFetcher {
 public:
  explicit HttpFetcher(FetchLimits limits = {});
  ~HttpFetcher();
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  // Sends the request and returns the final answer whatever its status. An error means
  // no answer: a refused URL or header value, connection, TLS, proxy, redirect or
  // transfer failure, or an answer body over the limit. Errors begin with the method and
  // the quoted URL. Calls from several threads are sent one at a time.
  Result<FetchAnswer> send(const FetchRequest& request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrox
