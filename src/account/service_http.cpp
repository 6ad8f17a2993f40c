#include "account/service_http.hpp"

#include "base/quote.hpp"
#include "net/url.hpp"

namespace ferrox {

Result<ServiceRequest> makeServiceRequest(std::string method, std::string url) {
  if (auto parsed = parseUrl(url); !parsed) {
    return Error("invalid URL " + quoted(redactedUrl(url)) + ": " + parsed.error().text());
  } else if (!parsed->scheme.empty() && !hasValidHost(*parsed)) {
    return Error("invalid URL " + quoted(redactedUrl(url)) + ": invalid host " + quoted(parsed->host));
  }
  ServiceRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

ServiceHttpClient& serviceHttpClient() {
  static ServiceHttpClient client;
  return client;
}

}  // namespace ferrox
