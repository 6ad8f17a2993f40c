#pragma once
// An HTTP/1.1 client on the event loop, for the tunnel's hop to the local server: a
// keep-alive pool per host and port, redirects followed, gzip asked for and undone, a
// cap on the body kept, and one time limit over the whole exchange. Redirects that lead
// to https go over TLS with the shared TLS set-up.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/memory_budget.hpp"
#include "net/redirect.hpp"
#include "net/tls_context.hpp"
#include "protocol/answer_fields.hpp"
#include "protocol/messages.hpp"

namespace ferrox {

// Limits of the client. The program uses the defaults; tests pass smaller ones.
struct HttpLimits {
  std::chrono::milliseconds timeout{30'000};  // connect, every redirect, head and body
  std::size_t maxBody = 10'485'760;           // answer body bytes kept; the rest is not read
  std::size_t maxIdle = 256;                  // idle connections kept open for reuse
  TlsTrust tls;                               // how https servers' certificates are checked
};

struct OutgoingRequest {
  std::string method;  // as sent
  std::string url;     // absolute http or https URL; path and query as they go on the wire
  HeaderMap headers;   // canonical names; Host, Content-Length and the fields of one
                       // connection (Connection, Transfer-Encoding, ...) are the client's
                       // own and must not be among them
  std::optional<std::string> body;
  RedirectRules redirects;  // which redirects are followed, which are the answer
  std::string host;         // the Host field of every hop when not empty, else the URL's
};

struct HttpAnswer {
  enum class Outcome {
    Answered,
    ExchangeFailed,  // no answer head: `url` and `cause` say where and why
    BodyFailed,      // the head came but its body could not be read
    OverBudget,      // the body would have passed the memory budget
  };
  Outcome outcome = Outcome::Answered;
  std::string url;
  std::string cause;
  int status = 0;
  AnswerFields headers;  // canonical names, ordered by name
  std::string body;   // gunzipped when the client asked for gzip; at most maxBody bytes
  std::optional<std::string> requestBody;  // the request's own body, handed back
  // BodyFailed only: the time limit passed while the body was still arriving as a stream
  // (its head said text/event-stream, or its chunks kept coming).
  bool streamCut = false;
};

// Cheap to copy: copies share one pool. Used on the event loop's thread only; an
// exchange keeps the pool alive until it ends.
class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits = {});

  // Sends `request` and reads the answer, following redirects as its rules allow.
  // The client adds Host, User-Agent when the fields hold none (an empty User-Agent
  // sends none), Accept-Encoding: gzip unless the fields ask for an encoding or a range
  // or the method is HEAD, Content-Length, and Referer on redirects. The answer body's
  // bytes are taken from `hold` as they arrive, when it is given.
  boost::asio::awaitable<HttpAnswer> send(OutgoingRequest request,
                                          MemoryBudget::Hold* hold = nullptr) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferrox
