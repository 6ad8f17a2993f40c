/*
 * Runs one blocking transfer on a fresh handle, gathering head and body through the same callback.
 * The options point into locals and into the caller's FetchCall, which must stay alive until
 * curl_easy_perform() returns. A 404 is a completed exchange here; `error` is set for failures of
 * libcurl itself.
 */
#include "support/curl_fetch.hpp"

#include <curl/curl.h>

#include <memory>

namespace ferrox::testing {

namespace {

// Returning less than the amount offered would make libcurl abort the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct CurlDelete {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Fetched fetch(const FetchCall& call) {
  Fetched result;
  std::unique_ptr<CURL, CurlDelete> curl(curl_easy_init());
  if (!curl) {
    result.error = "curl_easy_init failed";
    return result;
  }
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, CurlDelete> headers;
  // Appending to a list returns its same head, so release() comes first; otherwise reset() would
  // free the list just extended.
  for (const auto& h : call.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  std::unique_ptr<curl_slist, CurlDelete> connectTo;
  if (call.connectPort != 0) {
    auto rule = "::127.0.0.1:" + std::to_string(call.connectPort);
    connectTo.reset(curl_slist_append(nullptr, rule.c_str()));
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  }
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  // Keeps proxy variables in the test's environment from diverting the request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // With only a custom method name, libcurl would wait for the body that Content-Length announces.
  if (call.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (!call.body.empty() || call.method == "POST") {
    // libcurl does not copy this buffer; the explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &result.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    result.error = error[0] ? error : curl_easy_strerror(rc);
    return result;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

}  // namespace ferrox::testing
