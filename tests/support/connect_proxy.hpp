#pragma once
// A small HTTP proxy for tests that only speaks CONNECT, on 127.0.0.1. It resolves the
// made-up host names it is given to loopback addresses, so a client can reach a local
// stand-in under a name that it would not reach directly.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrox::testing {

class ConnectProxy {
 public:
  // `hosts` maps a requested host name to the address to connect to instead. With a
  // `refuseStatus`, every CONNECT is answered with that status and nothing is opened.
  explicit ConnectProxy(std::map<std::string, std::string> hosts, int refuseStatus = 0);
  ~ConnectProxy();  // stops accepting, ends every tunnel, joins every thread
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The targets of the CONNECT requests received ("host:port"), in order.
  std::vector<std::string> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  std::map<std::string, std::string> hosts_;
  int refuseStatus_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace ferrox::testing
