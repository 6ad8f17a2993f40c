/*
 * Checks the decoding of netlink datagrams on hand-built bytes, whole, cut short and with a false
 * length, so no interface has to change. The socket helpers are checked on a real loopback
 * connection. AddressMessage lays out the messages and parsed supplies the expected addresses.
 */
#include "net/address_watch.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace ferrox {
namespace {

IpAddress parsed(const char* text) {
  IpAddress a;
  a.family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
  // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(::inet_pton(a.family, text, a.bytes.data()), 1) << text;
  return a;
}

// One address message as the kernel writes it: the header, ifaddrmsg, then attributes.
struct AddressMessage {
  std::uint16_t type = RTM_DELADDR;
  std::uint8_t family = AF_INET;
  std::vector<std::pair<std::uint16_t, IpAddress>> attributes;

  // Appends one padded message, so repeated calls build a datagram of several. With one IPv4
  // attribute it takes 16 + 8 + 8 = 32 bytes.
  void appendTo(std::vector<unsigned char>& out) const {
    std::vector<unsigned char> body(NLMSG_ALIGN(sizeof(ifaddrmsg)), 0);
    ifaddrmsg ifa{};
    ifa.ifa_family = family;
    std::memcpy(body.data(), &ifa, sizeof ifa);
    for (const auto& [kind, address] : attributes) {
      const std::size_t size = address.family == AF_INET ? 4 : 16;
      // The length covers the attribute's header and data but not its padding, which the resize
      // below adds as zeros.
      rtattr ra{static_cast<unsigned short>(RTA_LENGTH(size)), kind};
      const auto at = body.size();
      body.resize(at + RTA_ALIGN(ra.rta_len), 0);
      std::memcpy(body.data() + at, &ra, sizeof ra);
      std::memcpy(body.data() + at + RTA_LENGTH(0), address.bytes.data(), size);
    }
    nlmsghdr head{};
    head.nlmsg_len = NLMSG_LENGTH(body.size());
    head.nlmsg_type = type;
    const auto at = out.size();
    out.resize(at + NLMSG_ALIGN(head.nlmsg_len), 0);
    std::memcpy(out.data() + at, &head, sizeof head);
    std::memcpy(out.data() + at + NLMSG_HDRLEN, body.data(), body.size());
  }
};

TEST(AddressWatchTest, ReadsTheRemovedAddressesOfADatagram) {
  const auto v4 = parsed("10.231.7.2"), peer = parsed("10.231.7.9"), v6 = parsed("fd00::2");
  std::vector<unsigned char> datagram;
  // A point-to-point link: IFA_LOCAL is ours, IFA_ADDRESS the peer's.
  AddressMessage{.attributes = {{IFA_ADDRESS, peer}, {IFA_LOCAL, v4}}}.appendTo(datagram);
  // Same layout but a different type: were the type ignored, the peer's address would show up as
  // removed.
  AddressMessage{.type = RTM_NEWADDR, .attributes = {{IFA_LOCAL, peer}}}.appendTo(datagram);
  AddressMessage{.family = AF_INET6, .attributes = {{IFA_ADDRESS, v6}}}.appendTo(datagram);
  // An attribute of the wrong size for its family is passed over.
  AddressMessage{.family = AF_INET6, .attributes = {{IFA_ADDRESS, peer}}}.appendTo(datagram);

  auto removed = removedAddresses(datagram);
  // Fatal, because the lines below index into the result.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0], v4);
  EXPECT_EQ(removed[0].text(), "10.231.7.2");
  EXPECT_EQ(removed[1], v6);
  EXPECT_EQ(removed[1].text(), "fd00::2");

  // Cut anywhere, or with a length that claims more than came, it reads what is whole
  // and never past the end.
  for (std::size_t cut = 0; cut < datagram.size(); ++cut) {
    std::vector<unsigned char> part(datagram.begin(), datagram.begin() + cut);
    // The whole datagram yields two addresses, and a cut can only lose some.
    EXPECT_LE(removedAddresses(part).size(), 2u);
  }
  std::vector<unsigned char> lying = datagram;
  nlmsghdr head;
  std::memcpy(&head, lying.data(), sizeof head);
  // 1 << 20 is far more than the datagram holds, so the walk stops at the first message and the
  // intact ones after it are not reached.
  head.nlmsg_len = 1 << 20;
  std::memcpy(lying.data(), &head, sizeof head);
  EXPECT_TRUE(removedAddresses(lying).empty());
}

TEST(AddressWatchTest, LocalAddressOfASocketAndWhetherTheMachineHoldsIt) {
  int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  int client = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  int off = 0;
  ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The port stays zero, so the kernel picks a free one; getsockname below reads it back into sa
  // for the connect.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // 127.0.0.1 through a dual-stack socket: the IPv4-mapped form counts as IPv4.
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr), 1);
  // No accept is needed: the kernel completes the handshake into the listen backlog, and the
  // client then has its local address.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  auto local = localAddressOf(client);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, parsed("127.0.0.1"));
  EXPECT_TRUE(addressPresent(*local));
  EXPECT_FALSE(addressPresent(parsed("192.0.2.123")));  // documentation range, never assigned
  // getsockname fails on an invalid descriptor, which gives nullopt.
  EXPECT_FALSE(localAddressOf(-1));
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace ferrox
