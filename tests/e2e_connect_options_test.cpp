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
#include <thread>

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
  // Puts both headers into the body so that a test can check them from the public side. An absent
  // header shows as nothing after its equals sign.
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
    // The email and the password go in as two lines on standard input. The sign-in is kept under
    // home_, which connect() passes on again, so the later process finds it.
    auto login = runFerrox({{"login", "--interactive", "--server", standin_->apiURL()},
                            ferroxEnv(home_.path()),
                            std::string(kOptionsEmail) + "\n" + kOptionsPassword + "\n"});
    ASSERT_EQ(login.status, 0) << login.out << login.err;
  }

  // `ferrox connect` to `port` with `extra` options, up to its "Tunnel connected!" block.
  void connect(int port, std::vector<std::string> extra, std::vector<std::string> env = {}) {
    // An ASSERT in here leaves only this function, not the test that called it. Callers therefore
    // check HasFatalFailure() before they use url_ or connect_.
    std::vector<std::string> args{"connect", "--port", std::to_string(port), "--server",
                                  standin_->apiURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto environment = ferroxEnv(home_.path());
    environment.insert(environment.end(), env.begin(), env.end());
    // The new process is created before the old ChildProcess is destroyed by the assignment. A
    // test that needs the earlier tunnel gone first has to reset connect_ itself.
    connect_ = std::make_unique<ChildProcess>(FERROX_BINARY, std::move(args), environment);
    // This line is printed after the URL line, so once it is there the URL can be read in full.
    ASSERT_TRUE(connect_->waitForOut("Forwarding to:", 20s)) << connect_->out() << connect_->err();
    const std::string out = connect_->out();
    // Skips the 6 characters of "  URL:" and the padding after them, then takes the rest of the
    // line.
    auto at = out.find("  URL:") + 6;
    at = out.find_first_not_of(' ', at);
    url_ = out.substr(at, out.find('\n', at) - at);
  }

  Fetched get(const std::string& path, std::vector<std::string> headers = {}) {
    return fetch(
        {.url = url_ + path, .headers = std::move(headers), .connectPort = standin_->publicPort()});
  }

  std::string forwardingLine() const {
    // Relies on connect() having seen this line already; there is no check for a missing one.
    const std::string out = connect_->out();
    auto at = out.find("  Forwarding to: ");
    return out.substr(at, out.find('\n', at) - at);
  }

  ScratchDir home_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<ChildProcess> connect_;
  std::string url_;
};

// Finds a header by its exact spelling, including case, and returns an empty string when it is
// absent. The 4 added to the name's length covers the leading CR LF and the ": " after the name.
std::string fieldOf(const Fetched& got, const std::string& name) {
  auto at = got.headers.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return got.headers.substr(at, got.headers.find("\r\n", at) - at);
}

// Runs in two parts: which credentials are admitted and what the local server sees of them, then
// whether either spelling of the option leaves the password in the process's command line.
TEST_F(ConnectOptionsTest, BasicAuthenticationOnThePublicURL) {
  HttpTestServer local(echoHost);
  // The password as the option's next argument, and after "=" in the same one.
  const std::vector<std::string> forms[] = {{"--basic-auth", "ann:s3cret"},
                                            {"--basic-auth=ann:s3cret"}};
  connect(local.port(), forms[0]);
  // A failed ASSERT inside connect() does not end this test by itself.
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
  // Counts the requests that should get through, to be compared with what the local server
  // received.
  std::size_t admitted = 0;
  for (const auto& c : cases) {
    auto got = get("/private", c.headers);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.error << got.body;
    // A refusal is answered before the local server is involved, with a challenge that tells
    // browsers to ask for credentials.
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
  // Equal counts prove that no refused request reached the local server.
  EXPECT_EQ(local.requests().size(), admitted);
  for (const auto& seen : local.requests()) EXPECT_FALSE(seen.hasHeader("Authorization"));
  // Refused requests are logged as well, though they were never forwarded.
  EXPECT_TRUE(connect_->waitForErr("GET /private \u2192 401", 5s)) << connect_->err();

  // The password no longer shows in the command line others can read, but still counts.
  for (const auto& form : forms) {
    // The tunnel for the first form is still running from above; only the second form needs a new
    // process.
    if (&form != &forms[0]) {
      connect(local.port(), form);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(get("/again", {"Authorization: Basic " + base64Encode("ann:s3cret")}).status, 200)
        << form[0];
    // The arguments in this file are separated by NUL bytes, so it is read whole into a string and
    // searched there.
    std::ifstream cmdline("/proc/" + std::to_string(connect_->pid()) + "/cmdline");
    std::stringstream shown;
    shown << cmdline.rdbuf();
    // The option's name has to remain, which shows that the right command line was read and that
    // only the secret was blanked out.
    EXPECT_NE(shown.str().find("--basic-auth"), std::string::npos) << form[0];
    EXPECT_EQ(shown.str().find("s3cret"), std::string::npos) << form[0] << ": " << shown.str();
  }
}

TEST_F(ConnectOptionsTest, BadCredentialsAndFilesAreBadOptions) {
  namespace fs = std::filesystem;
  const fs::path open = home_.path() / "open.txt";
  const fs::path private_ = home_.path() / "private.txt";
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the mode is changed.
  std::ofstream(open) << "ann:pw\n";
  ::chmod(open.c_str(), 0644);
  // The private mode gets this file past the permission check, so the complaint is about the empty
  // password. The newline must not count as one.
  std::ofstream(private_) << "ann:\n";
  ::chmod(private_.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--basic-auth", "ann:"},
       "invalid value for flag -basic-auth: the password must not be empty"},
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
    // No server is named and none is needed: the options are refused before any connection is
    // attempted.
    std::vector<std::string> args{"connect", "--port", "9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runFerrox({args, ferroxEnv(home_.path()), ""});
    EXPECT_EQ(r.status, 2) << c.err;
    // Only the first line is compared, so whatever follows the message is left open. Without a
    // newline, substr takes the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ConnectOptionsTest, HttpsToTheLocalServer) {
  ScratchDir dir;
  const auto pki = makeTestPKI(dir.path());
  HttpTestServer backend(echoHost);
  // Accepts TLS on its own port and passes the requests on to the plain HTTP backend, which can
  // then show what arrived.
  TlsFront front(pki, backend.port());
  const std::string origin = "https://localhost:" + std::to_string(front.port());

  // Checked against the given authority.
  connect(front.port(), {"--local-https", "--local-ca", pki.caFile.string()});
  if (HasFatalFailure()) return;
  EXPECT_EQ(forwardingLine(), "  Forwarding to: " + origin);
  auto trusted = get("/secure");
  EXPECT_EQ(trusted.status, 200) << trusted.error << trusted.body;
  // The Host names the port of the TLS front, the one ferrox was given, and not the backend's own.
  EXPECT_EQ(trusted.body, "host=localhost:" + std::to_string(front.port()) + " authorization=");
  // Ends this tunnel before the next one starts with other options.
  connect_.reset();

  // Against the system's roots, which do not know it.
  connect(front.port(), {"--local-https"});
  if (HasFatalFailure()) return;
  auto refused = get("/secure");
  EXPECT_EQ(refused.status, 502);
  // The whole body is compared: the failure is reported to the public client together with the
  // local URL and the reason for the refusal.
  EXPECT_EQ(refused.body, "local server error: Get \"" + origin +
                              "/secure\": tls handshake: certificate verify failed: unable to get "
                              "local issuer certificate");
  connect_.reset();

  // Not checked at all, which ferrox says at start.
  connect(front.port(), {"--local-insecure"});
  if (HasFatalFailure()) return;
  // Read without waiting, so the warning has to be written before the "Tunnel connected!" block
  // that connect() waits for.
  EXPECT_NE(connect_->err().find("Warning: the local server's certificate is not checked"),
            std::string::npos)
      << connect_->err();
  // The option was given without --local-https, so this success also shows that it switches to
  // HTTPS by itself.
  EXPECT_EQ(get("/secure").status, 200);
}

TEST_F(ConnectOptionsTest, AnotherHostAndThePublicHost) {
  HttpTestServer local(echoHost);
  const std::string at127 = "127.0.0.1:" + std::to_string(local.port());
  connect(local.port(), {"--local-host", "127.0.0.1"});
  if (HasFatalFailure()) return;
  // The chosen host replaces "localhost" both in the printed line and in the Host header that the
  // local server receives.
  EXPECT_EQ(forwardingLine(), "  Forwarding to: http://" + at127);
  EXPECT_EQ(get("/").body, "host=" + at127 + " authorization=");
  connect_.reset();

  connect(local.port(), {"--host-header", "public"});
  if (HasFatalFailure()) return;
  const std::string publicHost = url_.substr(url_.find("//") + 2);
  EXPECT_EQ(get("/").body, "host=" + publicHost + " authorization=");
}

// Every line on standard error is one JSON object: connect's warning, the requests, the
// connection's events.
TEST_F(ConnectOptionsTest, JsonLogOneObjectPerLine) {
  ScratchDir dir;
  const auto pki = makeTestPKI(dir.path());
  HttpTestServer backend([](const HttpRequest& request) {
    // Not HTTP: the exchange fails, and ferrox answers 502 itself.
    if (request.target == "/broken")
      return HttpReply{.raw = {{0ms, "not http\r\n\r\n"}}, .close = true};
    // The body has 4 bytes for either status, which is the "4" expected as response_bytes below.
    return HttpReply{.status = request.target == "/gone" ? 404 : 200, .body = "four"};
  });
  // HTTPS without the certificate checked, so that connect starts with a warning.
  TlsFront local(pki, backend.port());
  connect(local.port(), {"--log-format", "json", "--local-https", "--local-insecure"});
  if (HasFatalFailure()) return;

  struct Row {
    std::string method, path, body;
    long status;
    // Kept as text, because the numbers in the log are compared through the text of their JSON
    // values.
    const char* requestBytes;
    const char* responseBytes;  // nullptr: not checked
    bool byFerrox;
  } rows[] = {
      {"GET", "/ok?a=<b>", "", 200, "0", "4", false},
      {"POST", "/gone", "hello", 404, "5", "4", false},
      // CSI in one character, which a terminal acts on. (DEL, which no request line may
      // hold, is left to the log's own tests.)
      {"GET", "/csi\u009b2J", "", 200, "0", "4", false},
      {"GET", "/broken", "", 502, "0", nullptr, true},
  };
  // The requests go out one after another, so the log lines can be matched to the rows by
  // position.
  for (const auto& r : rows) {
    auto got = fetch({.url = url_ + r.path,
                      .method = r.method,
                      .body = r.body,
                      .connectPort = standin_->publicPort()});
    EXPECT_EQ(got.status, r.status) << r.path << ": " << got.error << got.body;
  }
  // The last request must be in the log before the tunnels are dropped, or its line could be lost
  // or come after the disconnect.
  ASSERT_TRUE(connect_->waitForErr("\"/broken\"", 5s)) << connect_->err();

  // The stand-in drops every tunnel; ferrox says so and comes back.
  standin_->process().signal(SIGUSR1);
  ASSERT_TRUE(connect_->waitForErr("\"reconnecting\"", 10s)) << connect_->err();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits until the last "connected" stands after the first "reconnecting", which means the second
  // tunnel is up. The quotation marks are part of the search, so "disconnected" does not match.
  while (connect_->err().rfind("\"connected\"") < connect_->err().find("\"reconnecting\"") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  connect_->signal(SIGINT);
  EXPECT_EQ(connect_->wait(10s), 0);

  // Taken after the process has ended, so no line can be cut in half.
  const std::string raw = connect_->err();
  std::vector<json::Value> lines;
  std::istringstream err(raw);
  for (std::string line; std::getline(err, line);) {
    auto value = json::parse(line);
    ASSERT_TRUE(value.ok()) << "not JSON: " << line;
    lines.push_back(std::move(*value));
  }
  auto text = [](const json::Value& v, const char* key) {
    const auto* member = json::findMember(v, key);
    return member ? member->text : std::string("<none>");
  };
  std::vector<std::string> events;
  // These point into the vector above, which must not grow from here on.
  std::vector<const json::Value*> requests;
  for (const auto& line : lines) {
    if (text(line, "event") == "request")
      requests.push_back(&line);
    else
      events.push_back(text(line, "event"));
  }
  // The exact order also shows that the stop by SIGINT adds no event of its own.
  EXPECT_EQ(events, (std::vector<std::string>{"warning", "connected", "disconnected",
                                              "reconnecting", "connected"}))
      << raw;
  for (const auto& line : lines) {
    const std::string event = text(line, "event");
    if (event == "warning") {
      EXPECT_EQ(text(line, "message"),
                "the local server's certificate is not checked (--local-insecure).");
    } else if (event == "connected") {
      // Both connections are compared with the URL of the first, so the tunnel must come back
      // under the same address.
      EXPECT_EQ(text(line, "url"), url_);
    } else if (event == "disconnected") {
      // With position 0, rfind tests only the beginning; the reason that follows may vary.
      EXPECT_EQ(text(line, "error").rfind("connection lost", 0), 0u) << text(line, "error");
    } else if (event == "reconnecting") {
      // The first delay after a lost connection, the same 1 s that the text output announces.
      EXPECT_EQ(text(line, "delay_ms"), "1000");
    }
  }

  ASSERT_EQ(requests.size(), std::size(rows)) << raw;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& logged = *requests[i];
    const auto& r = rows[i];
    EXPECT_EQ(text(logged, "method"), r.method) << r.path;
    // The path here has been through the parser, so it must equal the original with "<" and U+009B
    // restored; the raw spelling is checked further down.
    EXPECT_EQ(text(logged, "path"), r.path);
    EXPECT_EQ(text(logged, "status"), std::to_string(r.status)) << r.path;
    EXPECT_EQ(text(logged, "request_bytes"), r.requestBytes) << r.path;
    if (r.responseBytes) {
      EXPECT_EQ(text(logged, "response_bytes"), r.responseBytes) << r.path;
    }
    const auto* byFerrox = json::findMember(logged, "by_ferrox");
    ASSERT_NE(byFerrox, nullptr) << r.path;
    EXPECT_EQ(byFerrox->kind, json::Kind::Bool) << r.path;
    // True only for the broken exchange, where ferrox wrote the 502 itself; the 404 came from the
    // local server and counts as its answer.
    EXPECT_EQ(byFerrox->boolean, r.byFerrox) << r.path;
    EXPECT_FALSE(text(logged, "request_id").empty()) << r.path;
    EXPECT_NE(json::findMember(logged, "duration_ms"), nullptr) << r.path;
  }
  // Text goes through the JSON writer: "<" is written escaped, and so are the characters a
  // terminal takes for controls, never raw.
  EXPECT_NE(raw.find("/ok?a=\\u003cb\\u003e"), std::string::npos) << raw;
  EXPECT_NE(raw.find("/csi\\u009b2J"), std::string::npos) << raw;
  // These two bytes are U+009B in UTF-8, the form in which a terminal would act on it.
  EXPECT_EQ(raw.find("\xc2\x9b"), std::string::npos);
  const std::string time = text(*requests[1], "time");
  EXPECT_EQ(time.size(), 24u) << time;  // 2026-12-18T05:04:03.123Z
  EXPECT_EQ(time.back(), 'Z');
}

}  // namespace
}  // namespace ferrox::testing
