/*
 * Ends TLS on loopback and passes the plain bytes on to a backend port. One thread accepts and
 * starts a relay thread for each connection; a relay does the handshake, connects to the backend
 * and copies both ways until a side ends or stopping_ is set. The threads share the SSL context,
 * which is freed only after they are joined, and the worker list, which the mutex guards.
 */
#include "support/tls_front.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "support/socket_io.hpp"

namespace ferrox::testing {

namespace {

// Pairs an OpenSSL pointer with its free function, so it is released on every way out.
template <class T, class Free>
std::unique_ptr<T, Free> owned(T* p, Free free) {
  return std::unique_ptr<T, Free>(p, free);
}

}  // namespace

TlsFront::TlsFront(const TestPKI& pki, int backendPort) : backendPort_(backendPort) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  auto certBio =
      owned(BIO_new_mem_buf(pki.certPem.data(), static_cast<int>(pki.certPem.size())), BIO_free);
  auto keyBio =
      owned(BIO_new_mem_buf(pki.keyPem.data(), static_cast<int>(pki.keyPem.size())), BIO_free);
  auto cert = owned(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  auto key = owned(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The context takes its own references to the certificate and key, so the local owners may free
  // theirs.
  if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    // Freed by hand, since the destructor does not run when a constructor throws.
    SSL_CTX_free(ctx);
    throw std::runtime_error("tls front: cannot load the certificate");
  }
  context_ = ctx;
  listenFd_ = listenOnLoopback(port_, "tls front");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
  stopping_ = true;
  // Once the accept thread is gone no worker can be added, so the list taken below is complete.
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers = std::move(workers_);
  }
  for (auto& worker : workers) worker.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsFront::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The short wait lets the loop notice stopping_ within about 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { relay(fd); });
  }
}

void TlsFront::relay(int client) {
  // A handshake that does not finish (a client that never speaks TLS) gives up after 5 s.
  timeval limit{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto ssl = owned(SSL_new(static_cast<SSL_CTX*>(context_)), SSL_free);
  SSL_set_fd(ssl.get(), client);
  int backend = -1;
  if (SSL_accept(ssl.get()) == 1) {
    ++handshakes_;
    backend = connectTo("127.0.0.1", backendPort_);
  }
  if (backend >= 0) {
    // Zero means no limit: after the handshake a connection may stay quiet for as long as it
    // likes.
    timeval none{0, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    char buf[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
    for (bool over = false; !over && !stopping_;) {
      // Cleared because the poll is skipped while decrypted bytes are pending; old flags would
      // otherwise lead to a read that blocks.
      fds[0].revents = fds[1].revents = 0;
      // Bytes already decrypted need no wait.
      if (SSL_pending(ssl.get()) == 0 && ::poll(fds, 2, 100) <= 0) continue;
      if (SSL_pending(ssl.get()) > 0 || fds[0].revents) {
        // One buffer serves both directions, as each piece is passed on in full before the next
        // read.
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        over = n <= 0 || !sendAll(backend, std::string_view(buf, static_cast<size_t>(n)));
      }
      if (!over && fds[1].revents) {
        ssize_t n = ::recv(backend, buf, sizeof buf, 0);
        over = n <= 0 || SSL_write(ssl.get(), buf, static_cast<int>(n)) <= 0;
      }
    }
    SSL_shutdown(ssl.get());
    ::close(backend);
  }
  ::close(client);
}

}  // namespace ferrox::testing
