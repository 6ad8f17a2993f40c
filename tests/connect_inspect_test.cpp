// `ferrox connect --inspect`: where the inspector listens, what the command says about
// it, and that it fails before the tunnel is dialled when it cannot listen.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/connect_run.hpp"
#include "support/public_client.hpp"
#include "support/socket_io.hpp"
#include "support/tunnel_server.hpp"

namespace ferrox::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kInspectReady[] = R"({"type":"tunnel_ready","url":"https://demo.tunnel.test"})";

TEST(ConnectInspectTest, AnAddressItCannotTakeEndsTheCommandBeforeTheDial) {
  int taken = 0;
  const int busy = listenOnLoopback(taken, "a port in use");
  TunnelServer server([](TunnelPeer& peer) { peer.refuse(401); });
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string where = "127.0.0.1:" + std::to_string(taken);
  const std::vector<Case> cases = {
      {{"--inspect-addr", where},
       "Error: cannot listen on " + where + " for the inspector: Address already in use\n"},
      {{"--inspect", "--inspect-addr", "example.com:4040"},
       "Error: invalid inspector address \"example.com:4040\": the address must be an IP "
       "address or localhost\n"},
      {{"--inspect-addr", "4040"},
       "Error: invalid inspector address \"4040\": want ADDR:PORT, such as 127.0.0.1:4040\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args{"--port", "9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ConnectRun run(server.baseURL(), args);
    EXPECT_EQ(run.process().wait(10s), 1);
    EXPECT_EQ(run.err(), c.err);
    EXPECT_EQ(run.out(), "");
  }
  EXPECT_EQ(server.connections(), 0);
  ::close(busy);
}

TEST(ConnectInspectTest, NamesTheInspectorAfterTheFirstConnectionAndWarnsOffLoopback) {
  TunnelServer server([](TunnelPeer& peer) {
    if (peer.accept() && peer.sendText(kInspectReady)) peer.read(20s);
  });
  ConnectRun local(server.baseURL(), {"--port", "9", "--inspect-addr", "127.0.0.1:0"});
  ConnectRun open(server.baseURL(), {"--port", "9", "--inspect-addr", "0.0.0.0:0"});
  // The line is written whole, in one write.
  for (auto* run : {&local, &open}) ASSERT_TRUE(run->waitForOut("Inspector:")) << run->err();
  const std::regex shape(
      "Tunnel connected!\n  URL:          https://demo.tunnel.test\n"
      "  Forwarding to: http://localhost:9\n\nInspector:    http://127\\.0\\.0\\.1:([0-9]+)\n");
  std::smatch found;
  const std::string out = local.out();
  ASSERT_TRUE(std::regex_match(out, found, shape)) << out;
  EXPECT_TRUE(std::regex_match(open.out(), shape)) << open.out();
  EXPECT_EQ(local.err(), "");
  EXPECT_NE(open.err().find("Warning: the inspector listens on 0.0.0.0:"), std::string::npos)
      << open.err();
  EXPECT_NE(open.err().find(": anyone who can reach it sees every request and can replay them.\n"),
            std::string::npos)
      << open.err();

  // The page is there, at the address printed.
  auto page = fetch({.url = "http://127.0.0.1:" + found[1].str() + "/"});
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("ferrox inspector"), std::string::npos);

  EXPECT_EQ(local.stopWith(SIGINT), 0);
  EXPECT_EQ(open.stopWith(SIGINT), 0);
}

}  // namespace
}  // namespace ferrox::testing
