#pragma once
// The machine's addresses as they go away (a Wi-Fi change, a cable pulled, a VPN ended):
// a netlink socket subscribed to the kernel's address events, read on the event loop.
// A TCP connection whose local address is gone can carry nothing again, yet the kernel
// does not end it; the tunnel ends it at once instead of waiting for keep-alive.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace boost::asio {
class io_context;
}

namespace ferrox {

// An IPv4 or IPv6 address as the kernel gives it; an IPv4-mapped IPv6 address is held as
// the IPv4 address it maps.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};

  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The local address of the connected socket `fd`; nullopt for other kinds of socket.
std::optional<IpAddress> localAddressOf(int fd);

// Whether some interface of the machine holds `address` now.
bool addressPresent(const IpAddress& address);

// The addresses that the RTM_DELADDR messages in one netlink datagram remove; other
// messages and malformed ones are passed over.
std::vector<IpAddress> removedAddresses(std::span<const unsigned char> datagram);

class AddressWatch {
 public:
  struct Events {
    std::function<void(const IpAddress&)> removed;
    // The kernel dropped events (its queue was full): what was removed is not known.
    std::function<void()> missed;
  };

  // Subscribes to the address events of the machine, reported on `io`'s loop until the
  // watch is dropped. Fails where the system offers no netlink socket.
  static Result<std::unique_ptr<AddressWatch>> open(boost::asio::io_context& io, Events events);
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  struct State;  // the socket and the callbacks, kept by the pending wait too

 private:
  explicit AddressWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ferrox
