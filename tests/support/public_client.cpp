/*
 * Makes one blocking HTTP/1.1 exchange, from a URL to a decoded body. fetch connects, puts TLS on
 * the socket for https, sends the request and gathers everything up to the end of the stream in
 * one string. Only then does it take that string apart: interim heads, the final head, the body.
 * Asking the server to close the connection is what lets it read this way. Failures are reported
 * as text in Fetched::error.
 */
#include "support/public_client.hpp"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/text.hpp"
#include "net/url.hpp"
#include "support/socket_io.hpp"

namespace ferrox::testing {

namespace {

int connectTo(const std::string& host, const std::string& port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = std::string("lookup: ") + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Tries the addresses in the order of the lookup. Setting fd back to -1 after a failed connect
  // is what lets the loop go on to the next one.
  for (auto* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      error = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// The body of a chunked answer; false when it is malformed or cut off.
bool unchunk(std::string_view in, std::string& out) {
  // With "5\r\nhello\r\n0\r\n\r\n" the first round reads size 5, drops 3 bytes of size line,
  // appends "hello" and drops 7 more; the second reads size 0 and ends.
  for (;;) {
    auto lineEnd = in.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    std::size_t size = 0;
    // Hexadecimal, stopping at the first other character, so a chunk extension such as ";x=1"
    // after the size is passed over. An empty size line is an error.
    auto [end, ec] = std::from_chars(in.data(), in.data() + lineEnd, size, 16);
    if (ec != std::errc()) return false;
    in.remove_prefix(lineEnd + 2);
    if (size == 0) return true;  // trailer fields, if any, are not kept
    // The 2 is the line break after the data; a stream that ends inside a chunk stops here.
    if (in.size() < size + 2) return false;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

// TLS on a connected socket, the server's certificate checked against `trustFile` and
// `host`; nullptr, with `error` set, when the handshake fails.
std::shared_ptr<SSL> startTls(int fd, const std::string& host, const std::string& trustFile,
                              std::string& error) {
  // Freed when this function returns. The SSL object holds its own reference to the context, so it
  // may outlive this one.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), trustFile.c_str(), nullptr) != 1) {
    error = "tls: cannot load " + trustFile;
    return nullptr;
  }
  // Makes a failed certificate check fail the handshake. Only `trustFile` was loaded, so the
  // system's own certificates do not count.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::shared_ptr<SSL> ssl(SSL_new(ctx.get()), SSL_free);
  // The name is set twice for different ends: once to tell the server which host is wanted, once
  // to have the certificate checked against it. Both must precede SSL_connect.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 ||
      SSL_set1_host(ssl.get(), host.c_str()) != 1) {
    error = "tls: cannot set up the connection";
    return nullptr;
  }
  if (SSL_connect(ssl.get()) != 1) {
    // Tells a refused certificate, which has a text of its own, from other handshake failures.
    long verify = SSL_get_verify_result(ssl.get());
    error = std::string("tls handshake: ") +
            (verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "failed");
    return nullptr;
  }
  return ssl;
}

}  // namespace

Fetched fetch(const FetchCall& call) {
  Fetched result;
  auto url = parseUrl(call.url);
  const bool secure = url && equalsIgnoreCase(url->scheme, "https");
  if (!url || !(secure || equalsIgnoreCase(url->scheme, "http"))) {
    result.error = "not an http or https URL: " + call.url;
    return result;
  }
  const std::string port = url->port.empty() ? (secure ? "443" : "80") : url->port;
  // Only the connection is redirected by connectPort: the Host header and the TLS name still come
  // from the URL.
  int fd = call.connectPort ? connectTo("127.0.0.1", std::to_string(call.connectPort), result.error)
                            : connectTo(url->bareHost(), port, result.error);
  if (fd < 0) return result;
  // The limit holds for each send or receive on the socket, not for the exchange as a whole.
  timeval limit{static_cast<time_t>(call.timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::shared_ptr<SSL> tls;
  if (secure && !(tls = startTls(fd, url->bareHost(), call.trustFile, result.error))) {
    ::close(fd);
    return result;
  }
  // SSL_write_ex succeeds only once all the data is written, as partial writes are not enabled.
  const auto sendText = [&](std::string_view data) {
    if (!tls) return sendAll(fd, data);
    std::size_t written = 0;
    return data.empty() || SSL_write_ex(tls.get(), data.data(), data.size(), &written) == 1;
  };

  // A large body waits for the server's go-ahead, as browsers and curl do, so a server
  // that refuses it early is heard instead of cutting the upload off.
  const bool withBody = !call.body.empty() || call.method == "POST";
  // A body of exactly 1048576 bytes still goes out with the head; one byte more waits.
  const bool askFirst = call.body.size() > 1024 * 1024;
  std::string head = call.method + " " + (url->path.empty() ? "/" : url->path) +
                     (url->query ? "?" + *url->query : "") +
                     " HTTP/1.1\r\nHost: " + url->hostPort() + "\r\nConnection: close\r\n";
  for (const auto& line : call.headers) head += line + "\r\n";
  // A POST without a body still says "Content-Length: 0".
  if (withBody) head += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  if (askFirst) head += "Expect: 100-continue\r\n";
  head += "\r\n";

  std::string answer;
  char buf[65536];
  const auto receive = [&] {
    if (tls) {
      // The server ends a connection without TLS's closing message: the end of the stream
      // is the end of the answer, as for plain HTTP.
      std::size_t n = 0;
      if (SSL_read_ex(tls.get(), buf, sizeof buf, &n) != 1) return false;
      answer.append(buf, n);
      return true;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // EAGAIN is how a receive that ran into the socket's time limit shows.
    if (n < 0) result.error = errno == EAGAIN ? "timed out" : std::strerror(errno);
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  bool sendBody = withBody;
  if (!sendText(askFirst ? head : head + call.body)) {
    result.error = "send failed";
  } else if (askFirst) {
    // A "100" answer lets the body go; a final one, say 413, leaves sendBody false and the upload
    // is skipped.
    pollfd p{fd, POLLIN, 0};
    // Without an answer within a second the body goes anyway.
    if (::poll(&p, 1, 1000) > 0 && receive()) sendBody = answer.starts_with("HTTP/1.1 100");
    if (sendBody && !sendText(call.body)) result.error = "send failed";
  }
  if (result.error.empty()) {
    while (receive()) {
    }
  }
  // The SSL object uses fd but does not own it, so it goes first and fd is closed separately.
  tls.reset();
  ::close(fd);
  if (!result.error.empty()) return result;

  // Interim answers (100 Continue) come before the real one.
  std::size_t headEnd;
  for (;;) {
    headEnd = answer.find("\r\n\r\n");
    // "HTTP/1.1 " takes 9 characters, so the status is at 9 to 11 and at least 12 bytes are needed
    // below.
    if (headEnd == std::string::npos || answer.size() < 12) {
      result.error = "no complete answer head";
      return result;
    }
    // A status starting with 1 is interim: its head is cut off and the next one looked at.
    if (answer.compare(9, 1, "1") != 0) break;
    answer.erase(0, headEnd + 4);
  }
  result.headers = answer.substr(0, headEnd + 4);
  std::from_chars(answer.data() + 9, answer.data() + 12, result.status);
  std::string_view body = std::string_view(answer).substr(headEnd + 4);
  const std::string lowerHead = asciiLower(result.headers);
  // The answer to HEAD may state the length of a body that is not sent, so it must not reach the
  // length check.
  if (call.method == "HEAD") {
    body = {};
  } else if (lowerHead.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    if (!unchunk(body, result.body)) result.error = "cut-off chunked body";
    return result;
  } else if (auto at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos) {
    // The searched text is 17 characters long. For "\r\ncontent-length: 42\r\n" at 0 the next line
    // break is at 20, which leaves 3 characters, " 42", to trim.
    std::size_t length = 0;
    auto value = trimmed(
        std::string_view(lowerHead).substr(at + 17, lowerHead.find("\r\n", at + 2) - at - 17));
    std::from_chars(value.data(), value.data() + value.size(), length);
    // A short body is an error but is still returned; bytes past the stated length are dropped.
    if (body.size() < length) result.error = "cut-off body";
    body = body.substr(0, length);
  }
  result.body = std::string(body);
  return result;
}

}  // namespace ferrox::testing
