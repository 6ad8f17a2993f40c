/*
 * Serves scripted HTTP over plain sockets, with one accepting thread and one worker for each
 * connection. A worker reads a request, records it, calls the handler and writes the reply, then
 * goes on to the next request on the same connection until the reply, the client, bad input or
 * shutdown ends it. mutex_ guards requests_, openFds_ and workers_ while these threads run. Waits
 * are cut into short polls or sleeps so that stopping_ is noticed.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "base/text.hpp"
#include "support/socket_io.hpp"

namespace ferrox::testing {

namespace {

// Reads until `buffer` holds at least `want` bytes; false on end of input or error.
bool fill(int fd, std::string& buffer, size_t want, const std::atomic<bool>& stopping) {
  char chunk[65536];
  // A read may bring more than `want`; the surplus stays in `buffer` as the start of what follows.
  while (buffer.size() < want) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (stopping) return false;
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The first match wins. A missing header and an empty one both give "", so use hasHeader() to tell
// them apart.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoreCase(k, name)) return v;
  return "";
}

bool HttpRequest::hasHeader(std::string_view name) const { return headerCount(name) > 0; }

int HttpRequest::headerCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return equalsIgnoreCase(h.first, name);
  }));
}

HttpTestServer::HttpTestServer(Handler handler, std::string address)
    : handler_(std::move(handler)) {
  bool v6 = address.find(':') != std::string::npos;
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed storage leaves the port at 0, so the kernel picks a free one, which getsockname()
  // reports below.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listenFd_, 512) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, once the socket listens: an exception thrown above leaves no running thread
  // behind.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  // Joined first, so no descriptor or worker is added afterwards. Shutting the sockets down wakes
  // workers blocked on them, and holding the lock keeps each descriptor from being closed
  // meanwhile. The lock is dropped before the joins because each worker needs it to finish.
  acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    // Listed before its worker starts, so that the worker's final removal finds it.
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpTestServer::serve(int fd) {
  std::string buffer;
  while (!stopping_) {
    size_t end;
    // The length of a head is unknown, so one more byte than now held is asked for until the blank
    // line appears.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill(fd, buffer, buffer.size() + 1, stopping_)) goto done;

    {
      HttpRequest req;
      std::string head = buffer.substr(0, end);
      // What remains is the start of the body or of a pipelined request.
      buffer.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, giving a target of 6 characters. Taking
      // the last space keeps any spaces within the target.
      size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
      req.method = requestLine.substr(0, s1);
      req.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
      req.version = requestLine.substr(s2 + 1);
      // Without a line break the head is a request line alone, and the header loop is skipped.
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // For an all-blank value the search gives npos, and the erase empties the string.
        value.erase(0, value.find_first_not_of(" \t"));
        req.headers.emplace_back(line.substr(0, colon), value);
        pos = next + 2;
      }
      size_t length = 0;
      // Only this header frames a body; without it the length stays 0 and nothing more is read.
      if (req.hasHeader("Content-Length")) {
        // A length that is not a number ends the connection instead of the test program.
        const std::string text = req.header("Content-Length");
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        // "12x" parses as 12 without an error, so the end position is checked too.
        if (ec != std::errc() || end != text.data() + text.size()) goto done;
      }
      if (!fill(fd, buffer, length, stopping_)) goto done;
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        // Recorded before the handler runs, so a client that has its answer can count on finding
        // the request in requests(). The lock is released first, so a slow handler does not hold
        // up other connections.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }

      HttpReply reply = handler_(req);
      // Raw chunks replace the whole reply: status, headers and body are ignored, and each pause
      // comes before its bytes.
      if (!reply.raw.empty()) {
        for (const auto& [pause, bytes] : reply.raw) {
          auto until = std::chrono::steady_clock::now() + pause;
          while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (stopping_ || !sendAll(fd, bytes)) goto done;
        }
      } else {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
        bool hasLength = false;
        for (const auto& [k, v] : reply.headers) {
          out += k + ": " + v + "\r\n";
          hasLength = hasLength || equalsIgnoreCase(k, "Content-Length");
        }
        // A length given by the reply is sent as it is, even if it differs from the body. HEAD
        // gets the same head without the body.
        if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "\r\n";
        if (req.method != "HEAD") out += reply.body;
        if (!sendAll(fd, out)) goto done;
      }
      if (reply.close || equalsIgnoreCase(req.header("Connection"), "close")) goto done;
      if (reply.switched) {
        readStray(fd);
        goto done;
      }
      // Bytes already buffered belong to a next request, so the idle wait applies only when there
      // are none.
      if (reply.idleClose && buffer.empty()) {
        pollfd p{fd, POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + *reply.idleClose;
        bool next = false;
        while (!stopping_ && !next && std::chrono::steady_clock::now() < until)
          next = ::poll(&p, 1, 5) > 0;
        // Only the sending side is closed: the client sees the end, while a request it sends too
        // late can still be read and counted.
        if (!next) {
          ::shutdown(fd, SHUT_WR);
          readStray(fd);
          goto done;
        }
      }
    }
  }
done:
  ::shutdown(fd, SHUT_RDWR);
  // Removal and close share one lock, so the destructor cannot shut down a number that the kernel
  // has since given to another socket.
  std::lock_guard lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
  ++closed_;
}

void HttpTestServer::readStray(int fd) {
  char chunk[4096];
  // stray_ counts connections with late data, not reads: three chunks on one connection add 1.
  bool counted = false;
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
    if (!counted) ++stray_;
    counted = true;
  }
}

}  // namespace ferrox::testing
