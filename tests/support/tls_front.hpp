#pragma once
// TLS in front of a plain loopback server for tests: it takes TLS connections with the
// throwaway CA's server certificate and relays the plain bytes to the server behind it.
// Put before an HttpTestServer it makes an https server; before a ConnectProxy, an https
// proxy.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.hpp"

namespace ferrox::testing {

class TlsFront {
 public:
  TlsFront(const TestPKI& pki, int backendPort);
  ~TlsFront();  // stops accepting, ends every relay, joins every thread
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return port_; }
  int handshakes() const { return handshakes_; }  // TLS handshakes completed

 private:
  void acceptLoop();
  void relay(int client);

  void* context_ = nullptr;  // SSL_CTX
  int backendPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace ferrox::testing
