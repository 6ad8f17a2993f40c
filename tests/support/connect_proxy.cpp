/*
 * Accepts connections on one thread and gives each its own worker, which reads a request head,
 * opens the upstream and copies bytes both ways. The accept, head and copy loops poll for at most
 * 100 ms at a time, so they notice stopping_ without their sockets being closed under them. mutex_
 * guards workers_ and requests_, which several threads touch.
 */
#include "support/connect_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include "support/socket_io.hpp"

namespace ferrox::testing {

namespace {

// Waits up to 100 ms for `events` on `fd`.
bool ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 100) > 0;
}

}  // namespace

ConnectProxy::ConnectProxy(std::map<std::string, std::string> hosts, int refuseStatus)
    : hosts_(std::move(hosts)), refuseStatus_(refuseStatus) {
  listenFd_ = listenOnLoopback(port_, "proxy");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  // With the accept thread gone, no worker can be added after workers_ is moved out. The joins
  // happen outside the lock because serve() takes mutex_ to record its target.
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers = std::move(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    if (!ready(listenFd_, POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buf[16384];
  // If the loop ends without a blank line, `end` below is npos and the client gets the refusal.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !stopping_) {
    if (!ready(client, POLLIN)) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  std::string line = head.substr(0, head.find("\r\n"));
  std::string target;
  // For "CONNECT a.test:443 HTTP/1.1" the second space is at 18, so 10 characters are taken.
  // Another method leaves the target empty, which is still recorded.
  if (line.rfind("CONNECT ", 0) == 0) target = line.substr(8, line.find(' ', 8) - 8);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(target);
  }
  auto colon = target.rfind(':');
  int upstream = -1;
  if (end != std::string::npos && colon != std::string::npos && refuseStatus_ == 0) {
    std::string host = target.substr(0, colon);
    if (auto it = hosts_.find(host); it != hosts_.end()) host = it->second;
    upstream = connectTo(host, std::stoi(target.substr(colon + 1)));
  }
  if (upstream < 0) {
    int status = refuseStatus_ ? refuseStatus_ : 502;
    sendAll(client, "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // A client may send tunnel bytes along with its head; they go upstream first to keep the order.
  sendAll(upstream, head.substr(end + 4));
  // Copies both ways until either side ends.
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stopping_) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, 100) <= 0) continue;
    bool over = false;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are reported here too, though not asked for; recv() then tells that
      // the side has ended.
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n))))
        over = true;
    }
    if (over) break;
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace ferrox::testing
