/*
 * Turns the kernel's address-removal messages into callbacks on the event loop. AddressWatch::open
 * binds a netlink socket and starts a wait; when the socket turns readable, readEvents drains it,
 * has removedAddresses decode each kernel datagram, calls the callbacks, and the wait is armed
 * again. The watch and the pending wait share one State, whose stopped flag ends the cycle. Socket
 * addresses and netlink attributes both become IpAddress, so the two can be compared directly.
 */
#include "net/address_watch.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace ferrox {

namespace net = boost::asio;

namespace {

// Bytes past an IPv4 address's four stay zero from the initializer; the defaulted comparison
// covers all sixteen, so equality relies on that.
std::optional<IpAddress> fromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      a.family = AF_INET;
      std::memcpy(a.bytes.data(), in6.s6_addr + 12, 4);
    } else {
      a.family = AF_INET6;
      std::memcpy(a.bytes.data(), in6.s6_addr, 16);
    }
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  // A default-constructed address has family 0, which inet_ntop rejects, so it prints as "?".
  if (!::inet_ntop(family, bytes.data(), out, sizeof out)) return "?";
  return out;
}

std::optional<IpAddress> localAddressOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return fromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

bool addressPresent(const IpAddress& address) {
  ifaddrs* list = nullptr;
  // Not knowing is not evidence that it went away.
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  // An interface entry may have a null or non-IP address; fromSockaddr then gives nullopt, which
  // equals no address.
  for (auto* i = list; i && !found; i = i->ifa_next) found = fromSockaddr(i->ifa_addr) == address;
  ::freeifaddrs(list);
  return found;
}

std::vector<IpAddress> removedAddresses(std::span<const unsigned char> datagram) {
  std::vector<IpAddress> removed;
  std::size_t at = 0;
  // Walked by hand rather than with NLMSG_NEXT, so that no length from the kernel is
  // trusted before it is checked against what arrived.
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr head;
    std::memcpy(&head, datagram.data() + at, sizeof head);
    // A length below the header size would also stall the walk: zero would never advance it.
    if (head.nlmsg_len < sizeof head || head.nlmsg_len > datagram.size() - at) break;
    const std::size_t end = at + head.nlmsg_len;
    if (head.nlmsg_type == RTM_DELADDR && head.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      ifaddrmsg ifa;
      std::memcpy(&ifa, datagram.data() + at + NLMSG_HDRLEN, sizeof ifa);
      // Zero for any other family, which skips the attribute loop and so reports nothing for that
      // message.
      const std::size_t want = ifa.ifa_family == AF_INET ? 4 : ifa.ifa_family == AF_INET6 ? 16 : 0;
      std::optional<IpAddress> local, address;
      std::size_t attr = at + NLMSG_LENGTH(sizeof(ifaddrmsg));
      attr = at + NLMSG_ALIGN(attr - at);
      while (want && end - attr >= sizeof(rtattr)) {
        rtattr ra;
        std::memcpy(&ra, datagram.data() + attr, sizeof ra);
        if (ra.rta_len < sizeof ra || ra.rta_len > end - attr) break;
        // The exact length guards the copy below: 4 + 4 = 8 for IPv4, 4 + 16 = 20 for IPv6.
        if ((ra.rta_type == IFA_LOCAL || ra.rta_type == IFA_ADDRESS) &&
            ra.rta_len == RTA_LENGTH(want)) {
          IpAddress a;
          a.family = ifa.ifa_family;
          std::memcpy(a.bytes.data(), datagram.data() + attr + RTA_LENGTH(0), want);
          (ra.rta_type == IFA_LOCAL ? local : address) = a;
        }
        const std::size_t step = RTA_ALIGN(ra.rta_len);
        // Padding after the last attribute may be absent. Stopping here keeps attr at or below
        // end, so the unsigned end - attr cannot wrap.
        if (step > end - attr) break;
        attr += step;
      }
      // IFA_LOCAL is the machine's own address; on a point-to-point link IFA_ADDRESS is
      // the peer's, elsewhere the two are the same.
      if (local)
        removed.push_back(*local);
      else if (address)
        removed.push_back(*address);
    }
    const std::size_t step = NLMSG_ALIGN(head.nlmsg_len);
    if (step > datagram.size() - at) break;
    at += step;
  }
  return removed;
}

struct AddressWatch::State {
  State(net::io_context& io, int fd, Events events) : socket(io, fd), events(std::move(events)) {}
  net::posix::stream_descriptor socket;
  Events events;
  bool stopped = false;
};

namespace {

// Declared ahead because open starts the first wait, while the definition needs readEvents.
void awaitEvents(const std::shared_ptr<AddressWatch::State>& state);

}  // namespace

Result<std::unique_ptr<AddressWatch>> AddressWatch::open(net::io_context& io, Events events) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Error(std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The message is built before close, which may overwrite errno.
    Error failed(std::string("netlink bind: ") + std::strerror(errno));
    ::close(fd);
    return failed;
  }
  // From here the descriptor belongs to the State's stream_descriptor, which closes it; the bind
  // failure above had to close it by hand.
  auto state = std::make_shared<State>(io, fd, std::move(events));
  awaitEvents(state);
  return std::unique_ptr<AddressWatch>(new AddressWatch(state));
}

AddressWatch::~AddressWatch() {
  // Closing cancels a pending wait, but a handler already queued with success still runs; the flag
  // makes it return without touching the socket. Its own shared_ptr keeps State alive until then.
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

namespace {

// Reads what is queued on the socket and reports it; false once the watch has stopped.
bool readEvents(AddressWatch::State& state) {
  alignas(nlmsghdr) unsigned char buffer[16384];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    auto n = ::recvfrom(state.socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      // ENOBUFS reports lost messages, not a dead socket, so reading goes on after the callback.
      if (state.events.missed) state.events.missed();
      // A callback may destroy the watch, which closes the socket, so the flag is checked after
      // each one before the descriptor is used again.
      if (state.stopped) return false;
      continue;
    }
    // An empty queue ends here with EAGAIN; true makes the caller wait again.
    if (n <= 0) return true;
    // Only the kernel speaks for the machine's addresses.
    if (from.nl_pid != 0) continue;
    for (const auto& address : removedAddresses(std::span(buffer, static_cast<std::size_t>(n)))) {
      if (state.events.removed) state.events.removed(address);
      if (state.stopped) return false;
    }
  }
}

void awaitEvents(const std::shared_ptr<AddressWatch::State>& state) {
  // Each wait fires once, so the handler arms the next one itself, after the queue is drained.
  state->socket.async_wait(net::posix::descriptor_base::wait_read,
                           [state](const boost::system::error_code& ec) {
                             if (!ec && !state->stopped && readEvents(*state)) awaitEvents(state);
                           });
}

}  // namespace

}  // namespace ferrox
