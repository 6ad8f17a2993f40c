#pragma once
// The process-wide HTTP client for the service's API, on libcurl: redirects followed,
// certificates checked against the system's roots, HTTP/2 when a TLS server offers it,
// and the proxy chosen by proxyForURL for every hop. It has no overall time limit, but
// gives up on a connection that cannot be made or a transfer that stalls.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ferrox {

// The program uses the defaults; tests pass shorter ones.
struct ServiceHttpLimits {
  std::chrono::seconds connect{30};  // name lookup, TCP, proxy and TLS set-up
  std::chrono::seconds stall{60};    // no byte received for this long ends the exchange
  std::size_t maxBody = 10'485'760;  // answers are small JSON documents
  int maxRedirects = 10;
};

struct ServiceRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST, also when empty

  void setHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

struct ServiceResponse {
  int status = 0;
  std::string body;
};

// A request for `url`. Fails when the URL names a scheme but cannot be parsed (a bad host,
// an unclosed IPv6 bracket). A URL without a scheme is accepted here and refused when sent.
Result<ServiceRequest> makeServiceRequest(std::string method, std::string url);

class ServiceHttpClient {
 public:
  explicit ServiceHttpClient(ServiceHttpLimits limits = {});
  ~ServiceHttpClient();
  ServiceHttpClient(const ServiceHttpClient&) = delete;
  ServiceHttpClient& operator=(const ServiceHttpClient&) = delete;

  // Sends the request and returns the final answer whatever its status. An error means no
  // answer: refused URL, connection, TLS, proxy, redirect or transfer failure. Requests
  // from several threads are sent one at a time.
  Result<ServiceResponse> send(const ServiceRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client every service call goes through.
ServiceHttpClient& serviceHttpClient();

}  // namespace ferrox
