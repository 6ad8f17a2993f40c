#include "support/public_client.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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
  for (;;) {
    auto lineEnd = in.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(in.data(), in.data() + lineEnd, size, 16);
    if (ec != std::errc()) return false;
    in.remove_prefix(lineEnd + 2);
    if (size == 0) return true;  // trailer fields, if any, are not kept
    if (in.size() < size + 2) return false;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

Fetched fetch(const FetchCall& call) {
  Fetched result;
  auto url = parseUrl(call.url);
  if (!url || !equalsIgnoreCase(url->scheme, "http")) {
    result.error = "not an http URL: " + call.url;
    return result;
  }
  const std::string port = url->port.empty() ? "80" : url->port;
  int fd = call.connectPort ? connectTo("127.0.0.1", std::to_string(call.connectPort), result.error)
                            : connectTo(url->bareHost(), port, result.error);
  if (fd < 0) return result;
  timeval limit{static_cast<time_t>(call.timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  // A large body waits for the server's go-ahead, as browsers and curl do, so a server
  // that refuses it early is heard instead of cutting the upload off.
  const bool withBody = !call.body.empty() || call.method == "POST";
  const bool askFirst = call.body.size() > 1024 * 1024;
  std::string head = call.method + " " + (url->path.empty() ? "/" : url->path) +
                     (url->query ? "?" + *url->query : "") +
                     " HTTP/1.1\r\nHost: " + url->hostPort() + "\r\nConnection: close\r\n";
  for (const auto& line : call.headers) head += line + "\r\n";
  if (withBody) head += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  if (askFirst) head += "Expect: 100-continue\r\n";
  head += "\r\n";

  std::string answer;
  char buf[65536];
  const auto receive = [&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) result.error = errno == EAGAIN ? "timed out" : std::strerror(errno);
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  bool sendBody = withBody;
  if (!sendAll(fd, askFirst ? head : head + call.body)) {
    result.error = "send failed";
  } else if (askFirst) {
    pollfd p{fd, POLLIN, 0};
    // Without an answer within a second the body goes anyway.
    if (::poll(&p, 1, 1000) > 0 && receive()) sendBody = answer.starts_with("HTTP/1.1 100");
    if (sendBody && !sendAll(fd, call.body)) result.error = "send failed";
  }
  if (result.error.empty()) {
    while (receive()) {
    }
  }
  ::close(fd);
  if (!result.error.empty()) return result;

  // Interim answers (100 Continue) come before the real one.
  std::size_t headEnd;
  for (;;) {
    headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos || answer.size() < 12) {
      result.error = "no complete answer head";
      return result;
    }
    if (answer.compare(9, 1, "1") != 0) break;
    answer.erase(0, headEnd + 4);
  }
  result.headers = answer.substr(0, headEnd + 4);
  std::from_chars(answer.data() + 9, answer.data() + 12, result.status);
  std::string_view body = std::string_view(answer).substr(headEnd + 4);
  const std::string lowerHead = asciiLower(result.headers);
  if (call.method == "HEAD") {
    body = {};
  } else if (lowerHead.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    if (!unchunk(body, result.body)) result.error = "cut-off chunked body";
    return result;
  } else if (auto at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos) {
    std::size_t length = 0;
    auto value = trimmed(
        std::string_view(lowerHead).substr(at + 17, lowerHead.find("\r\n", at + 2) - at - 17));
    std::from_chars(value.data(), value.data() + value.size(), length);
    if (body.size() < length) result.error = "cut-off body";
    body = body.substr(0, length);
  }
  result.body = std::string(body);
  return result;
}

}  // namespace ferrox::testing
