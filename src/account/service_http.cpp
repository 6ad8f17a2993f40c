#include "account/service_http.hpp"

#include "base/quote.hpp"
#include "net/url.hpp"

namespace ferrox {

Result<FetchRequest> makeServiceRequest(std::string method, std::string url) {
  if (auto parsed = parseUrl(url); !parsed) {
    return Error("invalid URL " + quoted(redactedUrl(url)) + ": " + parsed.error().text());
  } else if (!parsed->scheme.empty() && !hasValidHost(*parsed)) {
    return Error("invalid URL " + quoted(redactedUrl(url)) + ": invalid host " + quoted(parsed->host));
  }
  FetchRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

HttpFetcher& serviceFetcher() {
  static HttpFetcher client;
  return client;
}

}  // namespace ferrox
