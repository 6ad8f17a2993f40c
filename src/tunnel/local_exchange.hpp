#pragma once
// One forwarded request from the tunnel message to the answer message: the hops through
// redirects, the head of the final answer and its body. It only prepares libcurl easy
// handles and reads their results; the worker that owns the multi handle runs them.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/forward.hpp"
#include "net/gzip_decoder.hpp"
#include "tunnel/local_request.hpp"
#include "protocol/messages.hpp"

namespace ferrox {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

class LocalExchange {
 public:
  using Clock = std::chrono::steady_clock;

  LocalExchange(std::int64_t port, const RequestMessage& message, LocalClientLimits limits,
                Clock::time_point deadline);
  LocalExchange(const LocalExchange&) = delete;
  LocalExchange& operator=(const LocalExchange&) = delete;

  // Prepares the first hop. False when the answer is known without sending anything.
  bool start();
  // The current hop's transfer ended with `result`. True when a further hop is prepared
  // (the easy handle must be run again); false when the answer is ready.
  bool finish(CURLcode result);

  CURL* easy() const { return easy_.get(); }
  ResponseMessage takeAnswer() { return std::move(*answer_); }
  // The answer for an exchange that cannot go on for a reason of this client's own.
  ResponseMessage failWith(std::string_view cause);

 private:
  enum class HeadState { Waiting, Redirect, Final };

  bool prepareHop();
  bool followRedirect();
  void headComplete();
  bool fail(std::string text);
  void buildAnswer();
  std::string transferError(CURLcode result) const;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  std::size_t header(std::string_view line);
  std::size_t body(std::string_view data);

  std::string requestID_;
  LocalClientLimits limits_;
  Clock::time_point deadline_;
  Result<LocalRequest> request_;
  std::string url_;      // of the current hop
  std::string referer_;  // sent on this hop, when not empty
  bool firstHop_ = true;
  bool dropCredentials_ = false;
  bool askedGzip_ = false;
  int requests_ = 0;

  CurlEasy easy_;
  CurlList headerList_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};

  // The answer of the current hop.
  HeadState state_ = HeadState::Waiting;
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string location_;
  HeaderMap headers_;
  std::string body_;
  std::unique_ptr<GzipDecoder> gunzip_;
  bool capped_ = false;
  bool corrupt_ = false;
  std::size_t discarded_ = 0;

  std::optional<ResponseMessage> answer_;
};

}  // namespace ferrox
