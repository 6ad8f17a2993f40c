/*
 * Checks both directions of address handling with tables: text parsed into an address or refused
 * with a telling message, and Host fields matched against addresses already parsed. Nothing here
 * opens a socket.
 */
#include "inspect/listen_address.hpp"

#include <gtest/gtest.h>

namespace ferrox {
namespace {

TEST(ListenAddressTest, ReadsAddressAndPortOrSaysWhatIsWrong) {
  struct Case {
    const char* text;
    const char* ip;  // nullptr: refused, with `error` in the message
    int port;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:4040", "127.0.0.1", 4040, ""},
      {"localhost:0", "127.0.0.1", 0, ""},
      {"[::1]:8000", "::1", 8000, ""},
      {"[0:0::0]:1", "::", 1, ""},
      {"0.0.0.0:65535", "0.0.0.0", 65535, ""},
      {"127.0.0.1", nullptr, 0, "want ADDR:PORT"},
      {"::1:4040", nullptr, 0, "want ADDR:PORT"},
      {"127.0.0.1:65536", nullptr, 0, "the port must be a number from 0 to 65535"},
      {"127.0.0.1:-1", nullptr, 0, "the port must be"},
      {"127.0.0.1:", nullptr, 0, "the port must be"},
      {"example.com:4040", nullptr, 0, "must be an IP address or localhost"},
      {"[127.0.0.1]:4040", nullptr, 0, "must be an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parseListenAddress(c.text);
    if (!c.ip) {
      ASSERT_FALSE(address.ok());
      EXPECT_NE(address.error().text().find(c.error), std::string::npos) << address.error().text();
      // Every refusal starts by quoting the text given, whatever reason follows.
      EXPECT_EQ(address.error().text().rfind("invalid inspector address \"", 0), 0u);
      continue;
    }
    ASSERT_TRUE(address.ok()) << address.error().text();
    EXPECT_EQ(address->ip, c.ip);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST(ListenAddressTest, HostFieldsNameTheInspectorByAddressOnly) {
  // Port 0 in these does not matter: the port actually listened on is passed separately, as 4040.
  auto loopback = *parseListenAddress("127.0.0.1:0");
  auto v6 = *parseListenAddress("[::1]:0");
  auto any = *parseListenAddress("0.0.0.0:0");
  auto lan = *parseListenAddress("192.0.2.7:0");
  struct Case {
    const char* host;
    const ListenAddress& bound;
    bool named;
  };
  // "[0::1]" matches because both sides are canonical. "localhost.example" fails since the whole
  // host is compared, and "devbox" fails even when every address is listened on, since it is a
  // name.
  const Case cases[] = {
      {"127.0.0.1:4040", loopback, true},
      {"LOCALHOST:4040", loopback, true},
      {"127.0.0.1:4041", loopback, false},
      {"127.0.0.1", loopback, false},
      {"127.0.0.2:4040", loopback, false},
      {"rebound.example:4040", loopback, false},
      {"localhost.example:4040", loopback, false},
      {"[::1]:4040", v6, true},
      {"[0::1]:4040", v6, true},
      {"localhost:4040", v6, true},
      {"127.0.0.1:4040", v6, false},
      {"10.1.2.3:4040", any, true},
      {"[fe80::1]:4040", any, true},
      {"devbox:4040", any, false},
      {"192.0.2.7:4040", lan, true},
      {"localhost:4040", lan, false},
      {"", loopback, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostNamesInspector(c.host, c.bound, 4040), c.named) << c.host;
  }
}

}  // namespace
}  // namespace ferrox
