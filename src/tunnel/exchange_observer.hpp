#pragma once
// What the tunnel tells an onlooker (the request inspector) about its work: each finished
// exchange, whole, and each new connection. The tunnel knows nothing else about it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace ferrox {

// One request and its answer, as they were.
struct FinishedExchange {
  enum class Kind {
    Public,  // came through the tunnel, answered by the local server
    MadeUp,  // came through the tunnel, answered by ferrox itself (502)
    Replay,  // sent again from the inspector
  };
  Kind kind = Kind::Public;
  std::chrono::system_clock::time_point started;
  std::chrono::microseconds duration{0};  // until the answer was ready to go out
  std::string method;                     // as the request message gave it
  std::string path;
  HeaderMap requestHeaders;  // as they came, before the local hop's own fields
  std::string requestBody;   // decoded
  std::int64_t status = 0;
  HeaderMap answerHeaders;
  std::string answerBody;  // raw, before Base64
};

// Called on the event loop's thread; must return quickly, since it runs on the request
// path: an exchange is handed over just before its answer is written.
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // After the "Tunnel connected!" block of each connection.
  virtual void tunnelConnected(std::string_view publicURL) = 0;
  virtual void exchangeFinished(FinishedExchange exchange) = 0;
};

}  // namespace ferrox
