// `ferrox connect` as a command: the checks before the tunnel starts, the reports of
// attempts that fail, the stop on SIGINT and SIGTERM, and TLS.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/connect_proxy.hpp"
#include "support/connect_run.hpp"
#include "support/run_ferrox.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pki.hpp"
#include "support/tls_front.hpp"
#include "support/tunnel_server.hpp"

namespace ferrox::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kReady[] = R"({"type":"tunnel_ready","url":"https://demo.tunnel.test"})";
constexpr char kPortError[] =
    "Error: --port is required\nUsage: ferrox connect --port PORT [--name SLUG]\n";
constexpr char kLoginError[] = "Not logged in. Run 'ferrox login' first.\n";

TEST(ConnectCommandTest, RefusesToStartWithoutPortOrLogin) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* settings;  // nullptr: no settings file
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no options", {}, R"({"api_key":"k"})", kPortError},
      {"bare port", {"3000", "--port", "3000"}, R"({"api_key":"k"})", kPortError},
      {"port zero", {"--port", "0"}, R"({"api_key":"k"})", kPortError},
      {"stored port only", {}, R"({"api_key":"k","port":3000})", kPortError},
      {"port checked first", {}, nullptr, kPortError},
      {"no settings file", {"--port", "3000"}, nullptr, kLoginError},
      {"empty key",
       {"--port", "3000"},
       R"({"api_key":"","server_url":"http://127.0.0.1:1"})",
       kLoginError},
      {"malformed settings", {"--port", "3000"}, "{not json", kLoginError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home;
    if (c.settings) home.write(".ferrox/config.json", c.settings);
    std::vector<std::string> args{"connect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto outcome = runFerrox({args, {"HOME=" + home.path().string()}, "", 20s});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

// Every attempt that fails before or right after the handshake is reported and retried;
// the cases run side by side since one of them waits out the 10 s first-message limit.
TEST(ConnectCommandTest, ReportsAttemptsThatNeverConnect) {
  struct Case {
    const char* name;
    std::function<void(TunnelPeer&)> script;
    std::string error;  // the text after "Disconnected: "
    bool prefixOnly = false;
  };
  auto firstMessage = [](std::string text) {
    return [text](TunnelPeer& peer) {
      if (!peer.accept()) return;
      peer.sendText(text);
      peer.read(15s);
    };
  };
  auto acceptWith = [](Fields extra) {
    return [extra](TunnelPeer& peer) {
      peer.accept(extra);
      peer.read(15s);
    };
  };
  const std::vector<Case> cases = {
      {"401", [](TunnelPeer& peer) { peer.refuse(401, "invalid api key"); },
       "connection failed: failed to WebSocket dial: expected handshake response status code 101 "
       "but got 401"},
      {"error first", firstMessage(R"({"type":"error","message":"slug \"demo\" is taken"})"),
       "server error: slug \"demo\" is taken"},
      {"request first", firstMessage(R"({"type":"request","request_id":"x"})"),
       "expected tunnel_ready, got \"request\""},
      {"type in other case", firstMessage(R"({"type":"Tunnel_Ready","url":"u"})"),
       "expected tunnel_ready, got \"Tunnel_Ready\""},
      {"not an object", firstMessage("[1,2]"), "invalid message: ", true},
      {"malformed ready", firstMessage(R"({"type":"tunnel_ready","url":7})"),
       "invalid tunnel_ready message: ", true},
      {"silence",
       [](TunnelPeer& peer) {
         if (peer.accept()) peer.read(15s);
       },
       "failed to read server response: failed to read: context deadline exceeded"},
      {"subprotocol", acceptWith({{"Sec-WebSocket-Protocol", "chat"}}),
       "connection failed: failed to WebSocket dial: unexpected Sec-WebSocket-Protocol from "
       "server: \"chat\""},
      {"extension", acceptWith({{"Sec-WebSocket-Extensions", "permessage-deflate"}}),
       "connection failed: failed to WebSocket dial: unexpected Sec-WebSocket-Extensions from "
       "server: "
       "\"permessage-deflate\""},
  };
  std::vector<std::unique_ptr<TunnelServer>> servers;
  std::vector<std::unique_ptr<ConnectRun>> runs;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<TunnelServer>(c.script));
    runs.push_back(std::make_unique<ConnectRun>(servers.back()->baseURL(),
                                                std::vector<std::string>{"--port", "9"}));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& run = *runs[i];
    ASSERT_TRUE(run.waitForOut("Reconnecting in 1s...\n", 20s)) << run.out() << run.err();
    std::string out = run.out();
    std::string head = "\nDisconnected: " + cases[i].error;
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    std::string first = head + "\nReconnecting in 1s...\n";
    if (!cases[i].prefixOnly) {
      EXPECT_EQ(out.substr(0, first.size()), first);
    }
    EXPECT_EQ(out.find("Tunnel connected!"), std::string::npos);
  }
  for (auto& run : runs) EXPECT_EQ(run->stopWith(SIGINT), 0);
}

TEST(ConnectCommandTest, SignalsEndTheCommandQuietlyInEveryState) {
  // Dialling: the stand-in takes the handshake request and never answers it.
  std::atomic<bool> release{false};
  auto hold = [&release](TunnelPeer&) {
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(50ms);
  };
  TunnelServer silent(hold);
  // Connected, then waiting to reconnect.
  TunnelServer connected([](TunnelPeer& peer) {
    if (peer.accept() && peer.sendText(kReady)) peer.read(20s);
  });
  TunnelServer refusing([](TunnelPeer& peer) { peer.refuse(401); });

  ConnectRun dialling(silent.baseURL(), {"--port", "9"});
  ConnectRun forwarding(connected.baseURL(), {"--port", "9"});
  ConnectRun waiting(refusing.baseURL(), {"--port", "9"});

  for (int i = 0; i < 200 && silent.connections() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(silent.connections(), 1);
  std::this_thread::sleep_for(200ms);  // the handshake request is on its way
  EXPECT_EQ(dialling.stopWith(SIGINT), 0);
  EXPECT_EQ(dialling.out(), "\nShutting down...\n");
  release = true;

  ASSERT_TRUE(forwarding.waitForOut("Forwarding to: http://localhost:9\n\n"));
  // A second signal during the shutdown changes nothing.
  forwarding.process().signal(SIGTERM);
  EXPECT_EQ(forwarding.stopWith(SIGINT), 0);
  EXPECT_EQ(countOf(forwarding.out(), "Shutting down"), 1);
  EXPECT_EQ(forwarding.out().find("Disconnected"), std::string::npos);

  ASSERT_TRUE(waiting.waitForOut("Reconnecting in 2s...\n", 10s));
  std::string before = waiting.out();
  EXPECT_EQ(waiting.stopWith(SIGTERM), 0);
  EXPECT_EQ(waiting.out(), before + "\nShutting down...\n");
  EXPECT_EQ(waiting.err(), "");
}

// getaddrinfo cannot be interrupted. With a preloaded shim, names under "stall.test" hang
// in it for a minute; a signal must still end the command at once.
TEST(ConnectCommandTest, SignalEndsTheCommandDuringANameLookupThatHangs) {
  ConnectRun run("http://stall.test:1", {"--port", "9"},
                 {"LD_PRELOAD=" FERROX_STALL_LOOKUP, "ASAN_OPTIONS=verify_asan_link_order=0"});
  std::this_thread::sleep_for(1s);
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait(2s), 0) << "the command did not end within 2 s of SIGINT";
  EXPECT_EQ(run.out(), "\nShutting down...\n");
  EXPECT_EQ(run.err(), "");
}

TEST(ConnectCommandTest, ServerOptionWinsOverStoredServer) {
  TunnelServer server([](TunnelPeer& peer) {
    if (peer.accept() && peer.sendText(kReady)) peer.read(20s);
  });
  ConnectRun chosen("http://127.0.0.1:1", {"--port", "9", "--server", server.baseURL()});
  ConnectRun stored(server.baseURL(), {"--port", "9", "--server", ""});
  EXPECT_TRUE(chosen.waitForOut("Tunnel connected!\n")) << chosen.out();
  EXPECT_TRUE(stored.waitForOut("Tunnel connected!\n")) << stored.out();
  EXPECT_EQ(chosen.stopWith(SIGINT), 0);
  EXPECT_EQ(stored.stopWith(SIGINT), 0);
}

TEST(ConnectCommandTest, VerifiesTheServiceCertificate) {
  ScratchDir dir;
  TestPKI pki = makeTestPKI(dir.path());
  TunnelServer server(
      [](TunnelPeer& peer) {
        if (peer.accept() && peer.sendText(kReady)) peer.read(20s);
      },
      TunnelTls{pki.certPem, pki.keyPem});
  ConnectRun trusted(server.baseURL(), {"--port", "9"}, {"SSL_CERT_FILE=" + pki.caFile.string()});
  ConnectRun untrusted(server.baseURL(), {"--port", "9"}, {"SSL_CERT_FILE=/nonexistent/ca.pem"});
  EXPECT_TRUE(trusted.waitForOut("Tunnel connected!\n")) << trusted.out() << trusted.err();
  ASSERT_TRUE(untrusted.waitForOut("Reconnecting in 1s...\n")) << untrusted.out();
  EXPECT_EQ(untrusted.out().rfind(
                "\nDisconnected: connection failed: failed to WebSocket dial: tls handshake: ", 0),
            0u)
      << untrusted.out();
  EXPECT_EQ(trusted.stopWith(SIGINT), 0);
  EXPECT_EQ(untrusted.stopWith(SIGINT), 0);
}

TEST(ConnectCommandTest, DialsThroughTheProxyOfTheEnvironment) {
  ScratchDir dir;
  TestPKI pki = makeTestPKI(dir.path());
  std::mutex mutex;
  std::vector<std::string> hosts;
  auto ready = [&](TunnelPeer& peer) {
    {
      std::lock_guard lock(mutex);
      hosts.push_back(peer.handshake().header("Host"));
    }
    if (peer.accept() && peer.sendText(kReady)) peer.read(20s);
  };
  TunnelServer plain(ready);
  TunnelServer secure(ready, TunnelTls{pki.certPem, pki.keyPem});
  ConnectProxy proxy(std::map<std::string, std::string>{{"tunnel.test", "127.0.0.1"}});
  ConnectProxy refusing(std::map<std::string, std::string>{}, 407);
  std::string plainURL = "http://tunnel.test:" + std::to_string(plain.port());
  std::string secureURL = "https://tunnel.test:" + std::to_string(secure.port());

  ConnectRun ws(plainURL, {"--port", "9"}, {"HTTP_PROXY=" + proxy.url()});
  ConnectRun wss(secureURL, {"--port", "9"},
                 {"HTTPS_PROXY=" + proxy.url(), "SSL_CERT_FILE=" + pki.caFile.string()});
  ConnectRun refused(plainURL, {"--port", "9"}, {"HTTP_PROXY=" + refusing.url()});

  EXPECT_TRUE(ws.waitForOut("Tunnel connected!\n")) << ws.out() << ws.err();
  EXPECT_TRUE(wss.waitForOut("Tunnel connected!\n")) << wss.out() << wss.err();
  ASSERT_TRUE(refused.waitForOut("Reconnecting in 1s...\n")) << refused.out();
  EXPECT_EQ(refused.out().rfind(
                "\nDisconnected: connection failed: failed to WebSocket dial: proxyconnect: "
                "proxy refused the tunnel: 407",
                0),
            0u)
      << refused.out();
  auto requests = proxy.requests();
  std::sort(requests.begin(), requests.end());
  std::vector<std::string> expected{"tunnel.test:" + std::to_string(plain.port()),
                                    "tunnel.test:" + std::to_string(secure.port())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(requests, expected);
  {
    std::lock_guard lock(mutex);
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, expected);
  }
  EXPECT_EQ(ws.stopWith(SIGINT), 0);
  EXPECT_EQ(wss.stopWith(SIGINT), 0);
  EXPECT_EQ(refused.stopWith(SIGINT), 0);
}

TEST(ConnectCommandTest, FollowsRedirectsOfTheHandshake) {
  TunnelServer target([](TunnelPeer& peer) {
    EXPECT_EQ(peer.handshake().target, "/elsewhere?slug=demo");
    EXPECT_EQ(peer.handshake().header("Authorization"), std::string("Bearer ") + kTestAPIKey);
    if (peer.accept() && peer.sendText(kReady)) peer.read(20s);
  });
  std::string location = "ws://127.0.0.1:" + std::to_string(target.port()) + "/elsewhere?slug=demo";
  TunnelServer moved([location](TunnelPeer& peer) {
    peer.refuse(307, "", {{"Location", location}});
  });
  ConnectRun run(moved.baseURL(), {"--port", "9", "--name", "demo"});
  EXPECT_TRUE(run.waitForOut("Tunnel connected!\n")) << run.out() << run.err();
  EXPECT_EQ(moved.connections(), 1);
  EXPECT_EQ(run.stopWith(SIGINT), 0);
}

// One redirect of the handshake per case: the final server lets in only the key, so what
// the user sees shows whether Authorization came along.
TEST(ConnectCommandTest, HandshakeRedirectsCarryTheKeyToTheSameHostOnly) {
  ScratchDir dir;
  TestPKI pki = makeTestPKI(dir.path());
  std::mutex mutex;
  std::map<std::string, std::string> locations;  // first path segment -> Location
  auto script = [&](TunnelPeer& peer) {
    const std::string& target = peer.handshake().target;
    if (target.starts_with("/final")) {
      if (peer.handshake().header("Authorization") != std::string("Bearer ") + kTestAPIKey)
        return peer.refuse(401);
      if (peer.accept() && peer.sendText(kReady)) peer.read(20s);
      return;
    }
    std::string location;
    {
      std::lock_guard lock(mutex);
      location = locations[target.substr(0, target.find('/', 1))];
    }
    peer.refuse(307, "", {{"Location", location}});
  };
  TunnelServer plain(script);
  TunnelServer otherPort(script);
  TunnelServer secure(script, TunnelTls{pki.certPem, pki.keyPem});
  const std::string port = std::to_string(plain.port());
  const std::string plainURL = "http://127.0.0.1:" + port;
  const std::string secureURL = "https://127.0.0.1:" + std::to_string(secure.port());
  struct Case {
    std::string name;
    std::string server;    // the stored server URL
    std::string location;  // where its handshake is redirected
    bool keyArrives;
  };
  const std::vector<Case> cases = {
      {"same host", plainURL + "/a", "/final", true},
      {"another host", plainURL + "/b", "ws://localhost:" + port + "/final", false},
      {"another port", plainURL + "/c",
       "ws://127.0.0.1:" + std::to_string(otherPort.port()) + "/final", true},
      {"https to http, same host", secureURL + "/d", "ws://127.0.0.1:" + port + "/final", false},
      {"http to https, same host", plainURL + "/e",
       "wss://127.0.0.1:" + std::to_string(secure.port()) + "/final", true},
  };
  std::vector<std::unique_ptr<ConnectRun>> runs;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      locations[c.server.substr(c.server.rfind('/'))] = c.location;
    }
    runs.push_back(std::make_unique<ConnectRun>(
        c.server, std::vector<std::string>{"--port", "9"},
        std::vector<std::string>{"SSL_CERT_FILE=" + pki.caFile.string()}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& run = *runs[i];
    if (cases[i].keyArrives) {
      EXPECT_TRUE(run.waitForOut("Tunnel connected!\n")) << cases[i].name << ": " << run.out();
    } else {
      EXPECT_TRUE(run.waitForOut("Reconnecting in 1s...\n")) << cases[i].name << ": " << run.out();
      EXPECT_EQ(run.out().rfind("\nDisconnected: connection failed: failed to WebSocket dial: "
                                "expected handshake response status code 101 but got 401\n",
                                0),
                0u)
          << cases[i].name << ": " << run.out();
    }
    EXPECT_EQ(run.stopWith(SIGINT), 0) << cases[i].name;
  }
}

TEST(ConnectCommandTest, KeyWithALineBreakNeverReachesTheWire) {
  TunnelServer server([](TunnelPeer& peer) {
    ADD_FAILURE() << "handshake sent: " << peer.handshake().target;
    peer.refuse(400);
  });
  ConnectRun run(server.baseURL(), {"--port", "9"}, {},
                 std::string(kTestAPIKey) + "\\r\\nX-Injected: 1");
  ASSERT_TRUE(run.waitForOut("Reconnecting in 1s...\n")) << run.out() << run.err();
  EXPECT_EQ(run.out().rfind("\nDisconnected: connection failed: failed to WebSocket dial: "
                            "invalid value for header \"Authorization\"\n",
                            0),
            0u)
      << run.out();
  EXPECT_EQ(run.stopWith(SIGINT), 0);
  EXPECT_EQ(server.connections(), 0);
}

TEST(ConnectCommandTest, DialsThroughAnHttpsProxy) {
  ScratchDir dir;
  TestPKI pki = makeTestPKI(dir.path());
  TunnelServer secure(
      [](TunnelPeer& peer) {
        if (peer.accept() && peer.sendText(kReady)) peer.read(20s);
      },
      TunnelTls{pki.certPem, pki.keyPem});
  ConnectProxy proxy(std::map<std::string, std::string>{{"tunnel.test", "127.0.0.1"}});
  TlsFront proxyTls(pki, proxy.port());
  ConnectRun run("https://tunnel.test:" + std::to_string(secure.port()), {"--port", "9"},
                 {"HTTPS_PROXY=https://user:secret@127.0.0.1:" + std::to_string(proxyTls.port()),
                  "SSL_CERT_FILE=" + pki.caFile.string()});
  EXPECT_TRUE(run.waitForOut("Tunnel connected!\n")) << run.out() << run.err();
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"tunnel.test:" + std::to_string(secure.port())});
  EXPECT_EQ(proxyTls.handshakes(), 1);
  EXPECT_EQ(run.stopWith(SIGINT), 0);
}

}  // namespace
}  // namespace ferrox::testing
