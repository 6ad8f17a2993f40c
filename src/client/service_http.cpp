/*
 * Sends HTTP requests one at a time over a single libcurl handle and follows redirects itself.
 * ServiceHttpClient::send locks, copies the request and loops over sendOnce, which checks the URL
 * and headers, sets the options afresh, performs one exchange and hands back a redirect target, or
 * an empty string when the answer is final. Between hops send adjusts the method, body and
 * headers. An HTTP error status is still an answer; an Error means that no usable answer came.
 */
#include "client/service_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/build_info.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "client/proxy.hpp"

namespace ferrox {

namespace {

// One deleter for four libcurl types: the pointer's type picks the matching release function.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* p) const { curl_free(p); }
};

// The scheme of an absolute URL (RFC 3986: a letter, then letters, digits, + - .), lower
// case; nullopt for a URL without one.
std::optional<std::string> schemeOf(std::string_view url) {
  auto colon = url.find(':');
  // An empty URL has no colon, so the first test ends the check before url[0] is read.
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

// Scheme, host and port of a parsed URL, to tell whether a redirect leaves the origin.
std::string originOf(std::string_view url) {
  std::unique_ptr<CURLU, CurlFree> u(curl_url());
  std::string text(url);
  // A scheme libcurl does not support still parses here. A URL that cannot be parsed gives "".
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)) return "";
  std::string origin;
  for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* raw = nullptr;
    curl_url_get(u.get(), part, &raw, CURLU_DEFAULT_PORT);
    std::unique_ptr<char, CurlFree> owned(raw);
    std::string piece = raw ? raw : "";
    std::transform(piece.begin(), piece.end(), piece.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    origin += piece + "|";
  }
  return origin;
}

// Removes every header of that name in any letter case, since the list may hold duplicates.
void dropHeader(ServiceRequest& request, std::string_view name) {
  std::erase_if(request.headers, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Carries one exchange's answer between collect and sendOnce. `overflow` tells sendOnce that
// collect itself stopped the transfer.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // A body of exactly `limit` bytes passes: with a limit of 1000 and 900 held, 100 more fit and
  // 101 do not. Returning 0 for a non-empty chunk makes libcurl abort the transfer.
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

void initCurlOnce() {
  // A local static is initialised once even when several threads arrive together, so global set-up
  // is finished before a handle is made.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

Result<ServiceRequest> makeServiceRequest(std::string method, std::string url) {
  if (schemeOf(url)) {
    std::unique_ptr<CURLU, CurlFree> u(curl_url());
    if (!u) return Error("out of memory");
    auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return Error("invalid URL " + quoted(url) + ": " + curl_url_strerror(rc));
  }
  ServiceRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

struct ServiceHttpClient::Impl {
  ServiceHttpLimits limits;
  // Held by send through a whole redirect chain, because a libcurl easy handle must not be used by
  // two threads at once.
  std::mutex mutex;
  // One handle for every request, so its connection cache keeps connections to the
  // service open between calls (the approval poll runs every 2 s).
  std::unique_ptr<CURL, CurlFree> handle;

  // The caller holds `mutex`. `redirect` is meaningful only when an answer is returned.
  Result<ServiceResponse> sendOnce(const ServiceRequest& request, std::string& redirect);
};

ServiceHttpClient::ServiceHttpClient(ServiceHttpLimits limits) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->limits = limits;
  // May leave the handle null; sendOnce then reports an error for each request.
  impl_->handle.reset(curl_easy_init());
}

ServiceHttpClient::~ServiceHttpClient() = default;

Result<ServiceResponse> ServiceHttpClient::Impl::sendOnce(const ServiceRequest& request,
                                                          std::string& redirect) {
  std::string failing = request.method + " " + quoted(request.url) + ": ";
  // Checked on every hop, so a redirect to another scheme is refused here too.
  auto scheme = schemeOf(request.url);
  if (!scheme) return Error(failing + "the URL has no scheme (http:// or https://)");
  if (*scheme != "http" && *scheme != "https")
    return Error(failing + "unsupported URL scheme " + quoted(*scheme));
  if (!handle) return Error(failing + "cannot create an HTTP handle");
  // A line break in a value would end the header early and smuggle in another one.
  for (const auto& [name, value] : request.headers)
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error(failing + "invalid value for header " + quoted(name));

  CURL* h = handle.get();
  // Clears the options of the previous request, such as its method and body, but keeps open
  // connections and the DNS cache.
  curl_easy_reset(h);
  char errors[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.limit = limits.maxBody;

  std::unique_ptr<curl_slist, CurlFree> headers;
  auto addHeader = [&](const std::string& line) {
    // Append returns the list's head, or null with the old list intact. After the first line the
    // head stays the same, so without release() the reset would free the list just extended.
    if (curl_slist* l = curl_slist_append(headers.get(), line.c_str())) {
      headers.release();
      headers.reset(l);
    }
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  addHeader("Expect:");  // send bodies at once, never wait for "100 Continue"

  const std::string proxy = proxyForURL(request.url);
  const std::string userAgent = "ferrox/" + std::string(buildVersion);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, to choose each proxy
  // An explicit proxy (or none): libcurl alone would skip HTTP_PROXY and proxy loopback.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl uses its built-in bundle path and ignores OpenSSL's variables; honour them so
  // the service calls trust the same roots as the tunnel's handshake.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  // HTTP/2 is negotiated only over TLS; plain http stays on HTTP/1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // An empty string offers every encoding libcurl was built with. It also decodes the answer, so
  // maxBody limits the decoded size.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit above: under 1 byte per second for this many seconds ends the
  // transfer. A slow answer that keeps moving may take any time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Other methods also take the POST path, so their body is sent; CUSTOMREQUEST then replaces
    // only the method word.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until perform
    // returns. The explicit size below allows zero bytes in it and makes an empty body go out as
    // Content-Length: 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call; leave it pointing at nothing of ours.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure, hence the general text as a fallback.
    std::string detail = errors[0] ? errors : curl_easy_strerror(rc);
    // Overflow is tested first because libcurl reports it as a mere write error. Stalls and failed
    // connections share one code, so only the message text separates them.
    if (sink.overflow)
      detail = "the answer is larger than " + std::to_string(limits.maxBody) + " bytes";
    else if (rc == CURLE_OPERATION_TIMEDOUT && detail.starts_with("Operation too slow"))
      detail = "no data from the server for " + std::to_string(limits.stall.count()) + " s";
    else if (rc == CURLE_OPERATION_TIMEDOUT)
      detail = "no connection within " + std::to_string(limits.connect.count()) + " s";
    return Error(failing + detail);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  redirect.clear();
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    // libcurl resolves Location against the request's URL, so "/done" comes back absolute. The
    // string belongs to the handle and is copied. Without a Location it is null, and the 3xx
    // answer becomes the final one.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location) redirect = location;
  }
  return ServiceResponse{static_cast<int>(status), std::move(sink.body)};
}

Result<ServiceResponse> ServiceHttpClient::send(const ServiceRequest& original) {
  std::lock_guard lock(impl_->mutex);
  ServiceRequest request = original;
  // Each hop is compared with the first URL, not the previous one. Authorization once dropped
  // stays dropped, even if a later hop returns to this origin.
  const std::string origin = originOf(original.url);
  for (int redirects = 0;; ++redirects) {
    std::string next;
    auto answer = impl_->sendOnce(request, next);
    if (!answer || next.empty()) return answer;
    // With a limit of 10, up to eleven requests go out; a redirect in the eleventh answer ends the
    // chain.
    if (redirects == impl_->limits.maxRedirects)
      return Error(request.method + " " + quoted(next) + ": stopped after " +
                   std::to_string(redirects) + " redirects");
    int status = answer->status;
    // 307 and 308 are left out, so they repeat the method and body.
    if ((status == 301 || status == 302 || status == 303) && request.method != "GET") {
      request.method = "GET";
      request.body.clear();
      dropHeader(request, "Content-Type");
    }
    // Credentials go only to the origin they were meant for.
    if (originOf(next) != origin) dropHeader(request, "Authorization");
    request.url = std::move(next);
  }
}

ServiceHttpClient& serviceHttpClient() {
  // Built on first use with the default limits; concurrent first calls are serialised by the
  // language.
  static ServiceHttpClient client;
  return client;
}

}  // namespace ferrox
