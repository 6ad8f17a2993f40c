#pragma once
// The process-wide HTTP client for the service's API: HTTP/1.1 on the network stack's
// fetcher, redirects followed, certificates checked against the system's roots, and the
// proxy the environment names for every hop. It has no overall time limit, but gives up
// on a connection that cannot be made or a transfer that stalls.

#include <string>

#include "base/error.hpp"
#include "net/http_fetch.hpp"

namespace ferrox {

// A request for `url`. Fails when the URL names a scheme but cannot be parsed (a bad host,
// an unclosed IPv6 bracket). A URL without a scheme is accepted here and refused when sent.
Result<FetchRequest> makeServiceRequest(std::string method, std::string url);

// The client every service call goes through.
HttpFetcher& serviceFetcher();

}  // namespace ferrox
