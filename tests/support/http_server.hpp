#pragma once
// A small scripted HTTP/1.1 server for tests, on loopback. Each connection gets a thread
// of its own, so a handler may block (to hold answers back, or to answer out of order).
// It can also write raw bytes in timed pieces, to play a slow or broken server.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ferrox::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  Fields headers;  // in arrival order, names as sent
  std::string body;

  // The first value of a field, name compared ignoring case; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  int headerCount(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  Fields headers;  // written as given; Content-Length is added unless present or `raw` is used
  std::string body;
  // When not empty, these pieces are written instead of the fields above, each after its pause.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> raw;
  bool close = false;  // close the connection after this answer
  // After this answer the connection speaks no more HTTP (a 101's switch of protocols):
  // whatever comes on it later is a stray request.
  bool switched = false;
  // Once the connection has been idle this long after the answer, the server closes its
  // side, as Node does with idle connections after 5 s, and reads on: a request that
  // still comes on it is a stray one.
  std::optional<std::chrono::milliseconds> idleClose;
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Listens on `address` ("127.0.0.1" or "::1") at a free port.
  explicit HttpTestServer(Handler handler, std::string address = "127.0.0.1");
  ~HttpTestServer();  // stops accepting, closes every connection, joins every thread
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  std::vector<HttpRequest> requests() const;
  int connectionsAccepted() const { return accepted_; }
  int connectionsClosed() const { return closed_; }  // by this server, after serving them
  // Connections on which bytes came after they were no longer served (HttpReply's
  // switched and idleClose): a request that could not be answered.
  int strayRequests() const { return stray_; }

 private:
  void acceptLoop();
  void serve(int fd);
  // Reads what still comes on a connection that is no longer served, until its end.
  void readStray(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> stray_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<HttpRequest> requests_;
};

}  // namespace ferrox::testing
