// The options of `connect` beyond the port, the name and the server, end to end through
// the stand-in: basic authentication on the public URL, an https local server, another
// host, the public Host, and the log for machines.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "protocol/base64.hpp"
#include "protocol/json.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/public_client.hpp"
#include "support/run_ferrox.hpp"
#include "support/scratch_dir.hpp"
#include "support/standin.hpp"
#include "support/test_pki.hpp"
#include "support/tls_front.hpp"

namespace ferrox::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kOptionsEmail[] = "options@example.com";
constexpr char kOptionsPassword[] = "open sesame";

// What the local server saw of each request.
HttpReply echoHost(const HttpRequest& request) {
  return HttpReply{.body = "host=" + request.header("Host") +
                           " authorization=" + request.header("Authorization")};
}

class ConnectOptionsTest : public ::testing::Test {
 protected:
  // The stand-in and a sign-in; the test ends at once when a step fails.
  void SetUp() override {
    standin_ = std::make_unique<Standin>(
        std::vector<std::string>{"--account", std::string(kOptionsEmail) + ":" + kOptionsPassword});
    ASSERT_TRUE(standin_->ready()) << standin_->process().err();
    auto login = runFerrox({{"login", "--interactive", "--server", standin_->apiURL()},
                            ferroxEnv(home_.path()),
                            std::string(kOptionsEmail) + "\n" + kOptionsPassword + "\n"});
    ASSERT_EQ(login.status, 0) << login.out << login.err;
  }

  // `ferrox connect` to `port` with `extra` options, up to its "Tunnel connected!" block.
  void connect(int port, std::vector<std::string> extra, std::vector<std::string> env = {}) {
    std::vector<std::string> args{"connect", "--port", std::to_string(port), "--server",
                                  standin_->apiURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto environment = ferroxEnv(home_.path());
    environment.insert(environment.end(), env.begin(), env.end());
    connect_ = std::make_unique<ChildProcess>(FERROX_BINARY, std::move(args), environment);
    ASSERT_TRUE(connect_->waitForOut("Forwarding to:", 20s)) << connect_->out() << connect_->err();
    const std::string out = connect_->out();
    auto at = out.find("  URL:") + 6;
    at = out.find_first_not_of(' ', at);
    url_ = out.substr(at, out.find('\n', at) - at);
  }

  Fetched get(const std::string& path, std::vector<std::string> headers = {}) {
    return fetch(
        {.url = url_ + path, .headers = std::move(headers), .connectPort = standin_->publicPort()});
  }

  std::string forwardingLine() const {
    const std::string out = connect_->out();
    auto at = out.find("  Forwarding to: ");
    return out.substr(at, out.find('\n', at) - at);
  }

  ScratchDir home_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<ChildProcess> connect_;
  std::string url_;
};

std::string fieldOf(const Fetched& got, const std::string& name) {
  auto at = got.headers.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return got.headers.substr(at, got.headers.find("\r\n", at) - at);
}

TEST_F(ConnectOptionsTest, BasicAuthenticationOnThePublicURL) {
  HttpTestServer local(echoHost);
  connect(local.port(), {"--basic-auth", "ann:s3cret"});
  if (HasFatalFailure()) return;

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"no credentials", {}, 401},
      {"wrong password", {"Authorization: Basic " + base64Encode("ann:wrong")}, 401},
      {"right credentials", {"Authorization: Basic " + base64Encode("ann:s3cret")}, 200},
      {"scheme in another case", {"Authorization: bASIC " + base64Encode("ann:s3cret")}, 200},
      {"malformed", {"Authorization: Basic"}, 401},
  };
  std::size_t admitted = 0;
  for (const auto& c : cases) {
    auto got = get("/private", c.headers);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.error << got.body;
    if (c.status == 401) {
      EXPECT_EQ(fieldOf(got, "Www-Authenticate"), "Basic realm=\"ferrox\"") << c.name;
      EXPECT_EQ(got.body, "authentication required\n") << c.name;
    } else {
      ++admitted;
      // The credentials are the tunnel's: the local server never sees them.
      EXPECT_EQ(got.body, "host=localhost:" + std::to_string(local.port()) + " authorization=")
          << c.name;
    }
  }
  EXPECT_EQ(local.requests().size(), admitted);
  for (const auto& seen : local.requests()) EXPECT_FALSE(seen.hasHeader("Authorization"));
  EXPECT_TRUE(connect_->waitForErr("GET /private \u2192 401", 5s)) << connect_->err();

  // The password no longer shows in the command line others can read.
  std::ifstream cmdline("/proc/" + std::to_string(connect_->pid()) + "/cmdline");
  std::stringstream shown;
  shown << cmdline.rdbuf();
  EXPECT_NE(shown.str().find("--basic-auth"), std::string::npos);
  EXPECT_EQ(shown.str().find("s3cret"), std::string::npos);
}

TEST_F(ConnectOptionsTest, BadCredentialsAndFilesAreBadOptions) {
  namespace fs = std::filesystem;
  const fs::path open = home_.path() / "open.txt";
  const fs::path private_ = home_.path() / "private.txt";
  std::ofstream(open) << "ann:pw\n";
  ::chmod(open.c_str(), 0644);
  std::ofstream(private_) << "ann:\n";
  ::chmod(private_.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--basic-auth", "ann:"}, "invalid value for flag -basic-auth: the password must not be empty"},
      {{"--basic-auth", "nocolon"},
       "invalid value for flag -basic-auth: credentials must be USER:PASS, with a colon after the "
       "user name"},
      {{"--basic-auth-file", open.string()},
       "invalid value for flag -basic-auth-file: " + open.string() +
           ": mode 0644 lets others read it; make it private with chmod 600"},
      {{"--basic-auth-file", private_.string()},
       "invalid value for flag -basic-auth-file: the password must not be empty"},
      {{"--host-header", "origin"}, "invalid value for flag -host-header: want local or public"},
      {{"--log-format", "xml"}, "invalid value for flag -log-format: want text or json"},
      {{"--local-host", "a/b"},
       "invalid value for flag -local-host: want a host name or an IP address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"connect", "--port", "9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runFerrox({args, ferroxEnv(home_.path()), ""});
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ConnectOptionsTest, HttpsToTheLocalServer) {
  ScratchDir dir;
  const auto pki = makeTestPKI(dir.path());
  HttpTestServer backend(echoHost);
  TlsFront front(pki, backend.port());
  const std::string origin = "https://localhost:" + std::to_string(front.port());

  // Checked against the given authority.
  connect(front.port(), {"--local-https", "--local-ca", pki.caFile.string()});
  if (HasFatalFailure()) return;
  EXPECT_EQ(forwardingLine(), "  Forwarding to: " + origin);
  auto trusted = get("/secure");
  EXPECT_EQ(trusted.status, 200) << trusted.error << trusted.body;
  EXPECT_EQ(trusted.body, "host=localhost:" + std::to_string(front.port()) + " authorization=");
  connect_.reset();

  // Against the system's roots, which do not know it.
  connect(front.port(), {"--local-https"});
  if (HasFatalFailure()) return;
  auto refused = get("/secure");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "local server error: Get \"" + origin +
                              "/secure\": tls handshake: certificate verify failed: unable to get "
                              "local issuer certificate");
  connect_.reset();

  // Not checked at all, which ferrox says at start.
  connect(front.port(), {"--local-insecure"});
  if (HasFatalFailure()) return;
  EXPECT_NE(connect_->err().find("Warning: the local server's certificate is not checked"),
            std::string::npos)
      << connect_->err();
  EXPECT_EQ(get("/secure").status, 200);
}

TEST_F(ConnectOptionsTest, AnotherHostAndThePublicHost) {
  HttpTestServer local(echoHost);
  const std::string at127 = "127.0.0.1:" + std::to_string(local.port());
  connect(local.port(), {"--local-host", "127.0.0.1"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(forwardingLine(), "  Forwarding to: http://" + at127);
  EXPECT_EQ(get("/").body, "host=" + at127 + " authorization=");
  connect_.reset();

  connect(local.port(), {"--host-header", "public"});
  if (HasFatalFailure()) return;
  const std::string publicHost = url_.substr(url_.find("//") + 2);
  EXPECT_EQ(get("/").body, "host=" + publicHost + " authorization=");
}

TEST_F(ConnectOptionsTest, JsonLogOneObjectPerLine) {
  HttpTestServer local([](const HttpRequest& request) {
    return HttpReply{.status = request.target == "/gone" ? 404 : 200, .body = "four"};
  });
  connect(local.port(), {"--log-format", "json"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(get("/ok?a=<b>").status, 200);
  auto posted = fetch({.url = url_ + "/gone",
                       .method = "POST",
                       .body = "hello",
                       .connectPort = standin_->publicPort()});
  EXPECT_EQ(posted.status, 404);
  ASSERT_TRUE(connect_->waitForErr("\"/gone\"", 5s)) << connect_->err();
  connect_->signal(SIGINT);
  EXPECT_EQ(connect_->wait(10s), 0);

  std::vector<json::Value> lines;
  std::istringstream err(connect_->err());
  for (std::string line; std::getline(err, line);) {
    auto value = json::parse(line);
    ASSERT_TRUE(value.ok()) << "not JSON: " << line;
    lines.push_back(std::move(*value));
  }
  auto text = [](const json::Value& v, const char* key) {
    const auto* member = json::findMember(v, key);
    return member ? member->text : std::string("<none>");
  };
  ASSERT_GE(lines.size(), 3u) << connect_->err();
  EXPECT_EQ(text(lines[0], "event"), "connected");
  EXPECT_EQ(text(lines[0], "url"), url_);
  std::vector<const json::Value*> requests;
  for (const auto& line : lines)
    if (text(line, "event") == "request") requests.push_back(&line);
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = *requests[0];
  EXPECT_EQ(text(first, "method"), "GET");
  EXPECT_EQ(text(first, "path"), "/ok?a=<b>");
  EXPECT_EQ(text(first, "status"), "200");
  EXPECT_EQ(text(first, "response_bytes"), "4");
  EXPECT_EQ(text(first, "request_bytes"), "0");
  ASSERT_NE(json::findMember(first, "by_ferrox"), nullptr);
  EXPECT_EQ(json::findMember(first, "by_ferrox")->kind, json::Kind::Bool);
  EXPECT_FALSE(json::findMember(first, "by_ferrox")->boolean);
  EXPECT_FALSE(text(first, "request_id").empty());
  // Text goes through the JSON writer: "<" is written escaped.
  EXPECT_NE(connect_->err().find("/ok?a=\\u003cb\\u003e"), std::string::npos) << connect_->err();
  const auto& second = *requests[1];
  EXPECT_EQ(text(second, "method"), "POST");
  EXPECT_EQ(text(second, "status"), "404");
  EXPECT_EQ(text(second, "request_bytes"), "5");
  const std::string time = text(second, "time");
  EXPECT_EQ(time.size(), 24u) << time;  // 2026-12-18T05:04:03.123Z
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_NE(json::findMember(second, "duration_ms"), nullptr);
}

}  // namespace
}  // namespace ferrox::testing
