// The tunnel over a path that dies without a word, as a laptop meets it: the Wi-Fi
// changes, a router forgets the connection, the network goes away for a while. Two network
// namespaces joined by a veth pair, made and removed here: the stand-in in one, ferrox and
// the local server in the other, a public client asking every 0.5 s. Each case measures
// the seconds from the fault to the public URL answering again and prints them; the
// bounds asserted are generous; they catch a tunnel that waits for minutes, not a slow
// second.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/public_client.hpp"
#include "support/run_ferrox.hpp"
#include "support/scratch_dir.hpp"
#include "support/standin.hpp"

namespace ferrox::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kServiceAddress[] = "10.231.7.1";
constexpr char kClientAddress[] = "10.231.7.2";
constexpr char kNextAddress[] = "10.231.7.3";  // the client's address after a change

double secondsSince(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double>(to - from).count();
}

// Runs `ip ARGS` (or `tc`), quietly; true when it succeeded.
bool run(const std::string& command) {
  const std::string line =
      "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >/dev/null 2>&1 </dev/null";
  return std::system(line.c_str()) == 0;
}

// While it lives, the calling thread is in the network namespace `name`: sockets it makes
// and programs it starts (and threads it creates) belong there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    EXPECT_TRUE(entered_) << "cannot enter network namespace " << name;
  }
  ~InNamespace() {
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) ::close(home_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int home_ = -1;
  bool entered_ = false;
};

// The public client: a request every 0.5 s, each on a thread of its own so that one
// waiting on a dead tunnel holds up none of the others.
class Prober {
 public:
  struct Probe {
    Clock::time_point sent, done;
    long status = 0;
    bool finished = false;
  };

  // Started by a thread in the service's namespace; its threads stay there.
  Prober(std::string url, int port) : url_(std::move(url)), port_(port) {
    loop_ = std::thread([this] {
      for (std::size_t n = 0; !stopping_; ++n) {
        {
          std::lock_guard lock(mutex_);
          probes_.push_back({Clock::now()});
          workers_.emplace_back([this, n] {
            auto got = fetch({.url = url_ + "/probe/" + std::to_string(n),
                              .connectPort = port_,
                              .timeout = 45s});
            std::lock_guard lock(mutex_);
            probes_[n].done = Clock::now();
            probes_[n].status = got.status;
            probes_[n].finished = true;
          });
        }
        std::this_thread::sleep_for(500ms);
      }
    });
  }
  ~Prober() { stop(); }

  void stop() {
    stopping_ = true;
    if (loop_.joinable()) loop_.join();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  // The moment the first probe sent after `from` was answered with 200.
  std::optional<Clock::time_point> answeredAfter(Clock::time_point from) {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> first;
    for (const auto& p : probes_)
      if (p.sent >= from && p.finished && p.status == 200 && (!first || p.done < *first))
        first = p.done;
    return first;
  }

  std::vector<Probe> probes() {
    std::lock_guard lock(mutex_);
    return probes_;
  }

 private:
  std::string url_;
  int port_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Probe> probes_;
  std::vector<std::thread> workers_;
  std::thread loop_;
};

class PathFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int made = 0;
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(++made);
    service_ = "fxs" + tag;
    client_ = "fxc" + tag;
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root (CAP_NET_ADMIN) to make network namespaces with ip netns";
    if (!run("ip netns add " + service_))
      GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed: no "
                      "CAP_NET_ADMIN, or no iproute2)";
    made_ = true;
    ASSERT_TRUE(run("ip netns add " + client_));
    // Interface names are at most 15 bytes: the namespaces tell them apart.
    ASSERT_TRUE(
        run("ip link add fxs netns " + service_ + " type veth peer name fxc netns " + client_));
    for (const auto& [ns, dev, address] :
         {std::tuple{service_, "fxs", kServiceAddress}, {client_, "fxc", kClientAddress}}) {
      ASSERT_TRUE(run("ip -n " + ns + " link set lo up"));
      ASSERT_TRUE(run("ip -n " + ns + " addr add " + address + "/24 dev " + dev));
      ASSERT_TRUE(run("ip -n " + ns + " link set " + dev + " up"));
    }
  }

  void TearDown() override {
    prober_.reset();
    connect_.reset();
    standin_.reset();
    local_.reset();
    if (made_) {
      run("ip netns del " + client_);
      run("ip netns del " + service_);
    }
  }

  // The local server, the stand-in, sign-in and `ferrox connect`, with `--name heal` or
  // with the name the service chooses; then the public client, once answered steadily.
  void startTunnel(bool named = true) {
    startProcesses(named);
    if (!HasFatalFailure()) startProbing();
  }

  void startProcesses(bool named) {
    {
      InNamespace in(service_);
      standin_ = std::make_unique<Standin>(
          std::vector<std::string>{"--api-listen", std::string(kServiceAddress) + ":0", "--account",
                                   "heal@example.com:secret"});
      ASSERT_TRUE(standin_->ready()) << standin_->process().out() << standin_->process().err();
    }
    InNamespace in(client_);
    local_ = std::make_unique<HttpTestServer>([](const HttpRequest& req) {
      // An answer that takes a while: the path can die while it is being written.
      if (req.target == "/slow") std::this_thread::sleep_for(3s);
      return HttpReply{.body = "answer to " + req.target};
    });
    auto login = runFerrox({{"login", "--interactive", "--server", standin_->apiURL()},
                            ferroxEnv(home_.path()),
                            "heal@example.com\nsecret\n"});
    ASSERT_EQ(login.status, 0) << login.out << login.err;
    connect_ = std::make_unique<ChildProcess>(
        FERROX_BINARY,
        named ? std::vector<std::string>{"connect", "--port", std::to_string(local_->port()),
                                         "--server", standin_->apiURL(), "--name", "heal"}
              : std::vector<std::string>{"connect", "--port", std::to_string(local_->port()),
                                         "--server", standin_->apiURL()},
        ferroxEnv(home_.path()));
    ASSERT_TRUE(connect_->waitForOut("Forwarding to:", 20s)) << connect_->out() << connect_->err();
    const std::string out = connect_->out();
    const auto at = out.find("URL:") + 4;
    url_ = out.substr(out.find_first_not_of(' ', at),
                      out.find('\n', at) - out.find_first_not_of(' ', at));
  }

  // Every "Tunnel connected!" block names the public URL the tunnel started with.
  void checkSameURL() {
    const std::string out = connect_->out();
    for (auto at = out.find("URL:"); at != std::string::npos; at = out.find("URL:", at + 1))
      EXPECT_EQ(out.compare(out.find_first_not_of(' ', at + 4), url_.size(), url_), 0) << out;
  }

  // Starts the public client and waits until it is answered steadily.
  void startProbing() {
    InNamespace in(service_);
    prober_ = std::make_unique<Prober>(url_, standin_->publicPort());
    const auto began = Clock::now();
    for (auto deadline = began + 20s; Clock::now() < deadline;) {
      auto probes = prober_->probes();
      int answered = 0;
      for (const auto& p : probes) answered += p.finished && p.status == 200;
      if (answered >= 4) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the tunnel never answered steadily";
  }

  // Seconds from `fault` until a probe sent after it is answered; -1 past `limit`. Runs
  // `during` once, `at` after the fault, if given.
  double recoveryAfter(Clock::time_point fault, std::chrono::seconds limit,
                       std::chrono::seconds at = 0s, std::function<void()> during = {}) {
    for (auto deadline = fault + limit; Clock::now() < deadline;) {
      if (during && Clock::now() >= fault + at) {
        during();
        during = nullptr;
      }
      if (auto answered = prober_->answeredAfter(fault)) return secondsSince(fault, *answered);
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  // What every case checks once the tunnel is back: the probes answered before the fault
  // were answered right, and no request reached the local server twice.
  void checkNothingLostOrRepeated(Clock::time_point fault) {
    prober_->stop();
    int before = 0;
    for (const auto& p : prober_->probes()) {
      if (p.finished && p.done < fault) {
        ++before;
        EXPECT_EQ(p.status, 200);
      }
    }
    EXPECT_GE(before, 4);
    std::map<std::string, int> seen;
    for (const auto& req : local_->requests()) ++seen[req.target];
    for (const auto& [target, times] : seen) EXPECT_EQ(times, 1) << target;
  }

  // Prints the figure, checks it against a bound that only a tunnel waiting for minutes
  // passes, and checks what was answered and the public URL.
  void checkRecovered(const char* what, Clock::time_point fault, double seconds, double bound) {
    report(what, seconds);
    EXPECT_GE(seconds, 0) << "the tunnel did not come back";
    EXPECT_LT(seconds, bound);
    checkNothingLostOrRepeated(fault);
    checkSameURL();
  }

  void report(const char* what, double seconds) {
    std::cout << "[  FIGURE  ] " << what << ": public URL answering again "
              << (seconds < 0 ? std::string("never") : std::to_string(seconds).substr(0, 5) + " s")
              << " after the fault\n"
              << "ferrox said:\n"
              << connect_->out() << std::flush;
    RecordProperty(what, std::to_string(seconds));
  }

  std::string service_, client_;
  bool made_ = false;
  ScratchDir home_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<HttpTestServer> local_;
  std::unique_ptr<ChildProcess> connect_;
  std::unique_ptr<Prober> prober_;
  std::string url_;
};

// Wi-Fi to another network: the old address goes, a new one comes. The connection's
// local address is gone, which ends the attempt at once. Without --name, as most people
// run it: the service hands the name back to the new connection once the old one stays
// silent for 1 s.
TEST_F(PathFaultTest, AddressChange) {
  startTunnel(/*named=*/false);
  if (HasFatalFailure()) return;

  const auto fault = Clock::now();
  ASSERT_TRUE(run("ip -n " + client_ + " addr del " + kClientAddress + "/24 dev fxc"));
  ASSERT_TRUE(run("ip -n " + client_ + " addr add " + kNextAddress + "/24 dev fxc"));
  const double seconds = recoveryAfter(fault, 60s);
  // About 2.5 s: the first delay of 1 s, the service's check of 1 s.
  checkRecovered("address change", fault, seconds, 20);
  EXPECT_NE(connect_->out().find(std::string("Disconnected: connection lost: the network "
                                             "address ") +
                                 kClientAddress + " went away\nReconnecting in 1s...\n"),
            std::string::npos)
      << connect_->out();
}

// The network drops every packet for 12 s (the service's end of the link is down), then
// comes back. Keep-alive finds the connection dead after about 11 s.
TEST_F(PathFaultTest, SilentDropThatComesBack) {
  startTunnel();
  if (HasFatalFailure()) return;

  const auto fault = Clock::now();
  ASSERT_TRUE(run("ip -n " + service_ + " link set fxs down"));
  const double seconds = recoveryAfter(
      fault, 90s, 12s, [&] { EXPECT_TRUE(run("ip -n " + service_ + " link set fxs up")); });
  checkRecovered("12 s silent drop", fault, seconds, 60);
}

// The path dies while an answer is being written: the connection's packets vanish both
// ways from now on, as when a router forgets it, while new connections get through from
// the client's next address. The unacknowledged answer keeps TCP retransmitting, which
// keep-alive does not cover; the user timeout ends it.
TEST_F(PathFaultTest, PathDiesWhileAnAnswerIsWritten) {
  startTunnel();
  if (HasFatalFailure()) return;

  std::thread slow;
  {
    InNamespace in(service_);
    slow = std::thread([this] {
      (void)fetch({.url = url_ + "/slow", .connectPort = standin_->publicPort(), .timeout = 45s});
    });
  }
  std::this_thread::sleep_for(1s);  // the local server answers 2 s from now
  const auto fault = Clock::now();
  // On the service's side, before its own addresses are looked up: the local table's rule
  // moves behind the two that drop the old address's packets.
  for (const std::string& rule :
       {std::string("add pref 10 from ") + kClientAddress + " blackhole",
        std::string("add pref 11 to ") + kClientAddress + " blackhole",
        std::string("add pref 100 lookup local"), std::string("del pref 0")})
    ASSERT_TRUE(run("ip -n " + service_ + " rule " + rule)) << rule;
  ASSERT_TRUE(run("ip -n " + client_ + " addr add " + kNextAddress + "/24 dev fxc"));
  ASSERT_TRUE(run("ip -n " + client_ + " route replace 10.231.7.0/24 dev fxc src " + kNextAddress));
  const double seconds = recoveryAfter(fault, 90s);
  slow.join();
  checkRecovered("path dead while an answer is written", fault, seconds, 60);
}

}  // namespace
}  // namespace ferrox::testing
