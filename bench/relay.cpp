// A delay line for bench/run: listens on a loopback port, and for each connection opens
// one to a target port on loopback, then forwards the bytes each way as a network link
// would carry them: each direction is delayed by DELAY and, with a RATE, paced to it.
// The kernel here has no netem, so this does it in user space.
//
// Each direction holds at most what the link holds (RATE x DELAY) plus a small queue
// (5 ms at RATE, at least 64 KiB); once full, it reads no more from its sender until
// bytes leave, so TCP's flow control, and each protocol's own above it, is felt at the
// sender as on a real link. Without a RATE a direction holds up to 4 MiB. The sockets'
// receive buffers are kept small (64 KiB), so that little waits unseen in the kernel.
//
//   relay LISTEN_PORT TARGET_PORT DELAY[/RATE]     e.g. relay 4000 4001 20ms/100mbit
//
// DELAY is a number with us, ms or s; RATE a number with bit, kbit, mbit or gbit (per
// second). Runs until killed. One thread, poll(2); built by bench/run with g++ -O2.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Nanos = std::int64_t;

constexpr std::size_t kReceiveBuffer = 64 * 1024;
constexpr std::size_t kUnpacedCapacity = 4 * 1024 * 1024;

Nanos now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Nanos(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Link {
  Nanos delay = 0;
  double bytesPerSecond = 0;  // 0: no pacing
  std::size_t capacity = kUnpacedCapacity;
  std::size_t segment = 0;  // bytes paced as one packet
};

// "20ms/100mbit" -> Link; false when malformed.
bool parseLink(const std::string& text, Link& link) {
  auto slash = text.find('/');
  std::string delay = text.substr(0, slash);
  char* end = nullptr;
  double d = std::strtod(delay.c_str(), &end);
  std::string unit = end;
  double scale = unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 0;
  if (end == delay.c_str() || scale == 0 || !(d >= 0) || d > 60e9 / scale) return false;
  link.delay = static_cast<Nanos>(d * scale);
  if (slash == std::string::npos) return true;
  std::string rate = text.substr(slash + 1);
  double r = std::strtod(rate.c_str(), &end);
  unit = end;
  double bits = unit == "bit"    ? 1
                : unit == "kbit" ? 1e3
                : unit == "mbit" ? 1e6
                : unit == "gbit" ? 1e9
                                 : 0;
  if (end == rate.c_str() || bits == 0 || !(r > 0) || r * bits < 8000 || r * bits > 1e12)
    return false;
  link.bytesPerSecond = r * bits / 8;
  double inFlight = link.bytesPerSecond * static_cast<double>(link.delay) / 1e9;
  double queue = std::max(64.0 * 1024, link.bytesPerSecond * 0.005);
  link.capacity = static_cast<std::size_t>(inFlight + queue);
  // A large read leaves in pieces of about 0.5 ms on the wire (between one Ethernet frame
  // and 64 KiB): fine enough for the pace, coarse enough that the relay wakes about 2000
  // times a second at full rate rather than once per frame.
  link.segment = static_cast<std::size_t>(std::clamp(link.bytesPerSecond * 5e-4, 1448.0, 65536.0));
  return true;
}

// One direction of a connection: bytes read from `from`, held in a ring, and written to
// `to` once their time has come.
struct Direction {
  int from = -1;
  int to = -1;
  std::vector<char> ring;
  std::uint64_t read = 0;     // bytes taken from `from` so far
  std::uint64_t written = 0;  // bytes given to `to` so far
  std::uint64_t due = 0;      // bytes whose time has come
  struct Mark {
    std::uint64_t end;  // the bytes before this count
    Nanos at;           // arrive then
  };
  std::deque<Mark> marks;
  Nanos transmitterFree = 0;
  bool ended = false;  // `from` has sent its last byte
  Nanos endAt = 0;     // when that end arrives
  bool shutDown = false;

  std::size_t held() const { return static_cast<std::size_t>(read - written); }
};

struct Connection {
  int a = -1;      // the client that connected to us
  int b = -1;      // the target
  Direction up;    // a -> b
  Direction down;  // b -> a
  bool dead = false;
};

const Link* gLink = nullptr;

// Reads what the direction has room for and schedules it.
bool readInto(Direction& d, Nanos t) {
  const std::size_t cap = d.ring.size();
  std::size_t room = cap - d.held();
  if (room == 0 || d.ended) return true;
  std::size_t at = static_cast<std::size_t>(d.read % cap);
  iovec parts[2];
  int count = 1;
  parts[0] = {d.ring.data() + at, std::min(room, cap - at)};
  if (room > parts[0].iov_len) {
    parts[1] = {d.ring.data(), room - parts[0].iov_len};
    count = 2;
  }
  ssize_t n = ::readv(d.from, parts, count);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) {
    d.ended = true;
    d.endAt = std::max(t, d.transmitterFree) + gLink->delay;
    return true;
  }
  const Link& link = *gLink;
  if (link.bytesPerSecond == 0) {
    d.read += static_cast<std::uint64_t>(n);
    d.marks.push_back({d.read, t + link.delay});
    return true;
  }
  // Each packet leaves when the transmitter is free and has sent it, and arrives DELAY
  // later.
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0) {
    std::size_t piece = std::min(left, link.segment);
    Nanos start = std::max(t, d.transmitterFree);
    d.transmitterFree =
        start + static_cast<Nanos>(static_cast<double>(piece) * 1e9 / link.bytesPerSecond);
    d.read += piece;
    left -= piece;
    d.marks.push_back({d.read, d.transmitterFree + link.delay});
  }
  return true;
}

// Writes what has arrived; ends the sending side once everything and the end have.
bool writeOut(Direction& d, Nanos t) {
  while (!d.marks.empty() && d.marks.front().at <= t) {
    d.due = d.marks.front().end;
    d.marks.pop_front();
  }
  const std::size_t cap = d.ring.size();
  while (d.written < d.due) {
    std::size_t pending = static_cast<std::size_t>(d.due - d.written);
    std::size_t at = static_cast<std::size_t>(d.written % cap);
    iovec parts[2];
    int count = 1;
    parts[0] = {d.ring.data() + at, std::min(pending, cap - at)};
    if (pending > parts[0].iov_len) {
      parts[1] = {d.ring.data(), pending - parts[0].iov_len};
      count = 2;
    }
    ssize_t n = ::writev(d.to, parts, count);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    d.written += static_cast<std::uint64_t>(n);
  }
  if (d.ended && !d.shutDown && d.written == d.read && d.endAt <= t) {
    ::shutdown(d.to, SHUT_WR);
    d.shutDown = true;
  }
  return true;
}

// The next time something in the direction is due, or -1.
Nanos nextDue(const Direction& d) {
  if (!d.marks.empty()) return d.marks.front().at;
  if (d.ended && !d.shutDown && d.written == d.read) return d.endAt;
  return -1;
}

void setUp(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int size = static_cast<int>(kReceiveBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int parsePort(const char* text) {
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && port > 0 && port < 65536 ? static_cast<int>(port) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Link link;
  int listenPort = argc == 4 ? parsePort(argv[1]) : 0;
  int targetPort = argc == 4 ? parsePort(argv[2]) : 0;
  if (listenPort == 0 || targetPort == 0 || !parseLink(argv[3], link)) {
    std::fprintf(stderr,
                 "usage: relay LISTEN_PORT TARGET_PORT DELAY[/RATE]  (e.g. 4000 4001 20ms/100mbit;"
                 " DELAY in us, ms or s; RATE in bit, kbit, mbit or gbit)\n");
    return 2;
  }
  gLink = &link;
  ::signal(SIGPIPE, SIG_IGN);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listen, so accepted sockets start with the small buffer.
  int size = static_cast<int>(kReceiveBuffer);
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address = loopback(listenPort);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "relay: cannot listen on 127.0.0.1:%d: %s\n", listenPort,
                 std::strerror(errno));
    return 1;
  }
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  std::fprintf(stderr, "relay: 127.0.0.1:%d -> 127.0.0.1:%d, %s (holds up to %zu bytes each way)\n",
               listenPort, targetPort, argv[3], link.capacity);

  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  bool incoming = false;
  for (;;) {
    Nanos t = now();
    // Accept, and connect each newcomer to the target.
    while (incoming) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(target, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      sockaddr_in to = loopback(targetPort);
      if (::connect(target, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "relay: cannot connect to 127.0.0.1:%d: %s\n", targetPort,
                     std::strerror(errno));
        ::close(client);
        ::close(target);
        continue;
      }
      setUp(client);
      setUp(target);
      auto c = std::make_unique<Connection>();
      c->a = client;
      c->b = target;
      c->up.from = client;
      c->up.to = target;
      c->down.from = target;
      c->down.to = client;
      c->up.ring.resize(link.capacity);
      c->down.ring.resize(link.capacity);
      connections.push_back(std::move(c));
    }

    // Move what has arrived; drop connections that failed or have ended both ways.
    Nanos wake = -1;
    for (auto& c : connections) {
      for (Direction* d : {&c->up, &c->down}) {
        if (!writeOut(*d, t)) c->dead = true;
        Nanos next = nextDue(*d);
        if (next >= 0 && (wake < 0 || next < wake)) wake = next;
      }
      if (c->up.shutDown && c->down.shutDown) c->dead = true;
    }
    std::erase_if(connections, [](const std::unique_ptr<Connection>& c) {
      if (!c->dead) return false;
      ::close(c->a);
      ::close(c->b);
      return true;
    });

    fds.clear();
    fds.push_back({listener, POLLIN, 0});
    for (auto& c : connections) {
      auto events = [](const Direction& in, const Direction& out) {
        short e = 0;
        if (!in.ended && in.held() < in.ring.size()) e |= POLLIN;
        if (out.written < out.due) e |= POLLOUT;
        return e;
      };
      // A socket with nothing to wait for is left out: its hang-up would wake the loop
      // again and again.
      short ea = events(c->up, c->down);
      short eb = events(c->down, c->up);
      fds.push_back({ea != 0 ? c->a : -1, ea, 0});
      fds.push_back({eb != 0 ? c->b : -1, eb, 0});
    }
    timespec limit{};
    timespec* timeout = nullptr;
    if (wake >= 0) {
      Nanos wait = std::max<Nanos>(0, wake - now());
      limit = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      timeout = &limit;
    }
    if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) {
      std::perror("relay: ppoll");
      return 1;
    }
    t = now();
    incoming = (fds[0].revents & POLLIN) != 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      auto& c = *connections[i];
      const pollfd& pa = fds[1 + 2 * i];
      const pollfd& pb = fds[2 + 2 * i];
      if (((pa.revents | pb.revents) & (POLLERR | POLLNVAL)) != 0) c.dead = true;
      if ((pa.revents & (POLLIN | POLLHUP)) && !readInto(c.up, t)) c.dead = true;
      if ((pb.revents & (POLLIN | POLLHUP)) && !readInto(c.down, t)) c.dead = true;
    }
  }
}
