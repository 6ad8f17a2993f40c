#pragma once
// A stand-in for the service's HTTP API on loopback, for tests of sign-in, sign-out and
// status. Each method and path answers from a script: the replies are used in order and
// the last one repeats. Anything unscripted gets 404 with a JSON error.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace ferrox::testing {

HttpReply reply(int status, std::string body, Fields headers = {});
// A JSON answer with "Content-Type: application/json".
HttpReply jsonReply(int status, std::string body);
// Closes the connection without a byte of answer, so the client gets none.
HttpReply noAnswer();

class FakeService {
 public:
  explicit FakeService(std::string address = "127.0.0.1");
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // `target` is the request target as sent, path and query.
  void script(const std::string& method, const std::string& target, std::vector<HttpReply> replies);

  // The base URL, "http://127.0.0.1:PORT" (brackets for IPv6).
  std::string url() const;
  // Requests received, in order; with a target, only those for it.
  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests(std::string_view target) const;

 private:
  struct Script {
    std::vector<HttpReply> replies;
    size_t next = 0;
  };
  HttpReply answer(const HttpRequest& request);

  std::string address_;
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;  // keyed by "METHOD target"
  HttpTestServer server_;                  // last: its threads call answer()
};

}  // namespace ferrox::testing
