#include "tunnel/forward.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "protocol/base64.hpp"
#include "support/child_process.hpp"
#include "support/gzip_data.hpp"
#include "support/http_server.hpp"
#include "support/request_message.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pki.hpp"

namespace ferrox {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::requestMessage;

std::string bodyOf(const ResponseMessage& response) {
  auto decoded = base64Decode(response.Body);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or("");
}

std::string headerOf(const ResponseMessage& response, const std::string& name) {
  auto it = response.Headers.find(name);
  return it == response.Headers.end() ? "<none>" : it->second;
}

// A port with nothing listening on it: bound, then closed again.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int threadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

const std::string kError = "local server error: ";

// The client with a loop of its own. The tests drive it from their thread: each call
// below runs the loop until its answer is there.
struct TestClient {
  explicit TestClient(HttpLimits limits = {}) : client(limits) {}
  boost::asio::io_context io;  // first: the client's connections close before it goes
  HttpClient client;
};

ResponseMessage forwardToLocal(TestClient& c, std::int64_t port, RequestMessage request) {
  std::optional<ResponseMessage> answer;
  boost::asio::co_spawn(c.io, ferrox::forwardToLocal(c.client, port, std::move(request)),
                        [&](std::exception_ptr failure, ResponseMessage response) {
                          if (failure) std::rethrow_exception(failure);
                          answer = std::move(response);
                        });
  c.io.restart();
  c.io.run();
  return std::move(answer).value();
}

TEST(ForwardTest, ErrorResponseIsPlainText502) {
  auto response = tunnelErrorResponse("id-7", "failed to create request");
  EXPECT_EQ(response.Type, "response");
  EXPECT_EQ(response.RequestID, "id-7");
  EXPECT_EQ(response.Status, 502);
  EXPECT_EQ(response.Headers, (HeaderMap{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(bodyOf(response), "failed to create request");
}

TEST(ForwardTest, HeaderFieldsBothWays) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.status = 201;
    reply.headers = {{"ETag", "\"v1\""}, {"Set-Cookie", "a=1; Path=/"},
                     {"x-multi", "one"}, {"Set-Cookie", "b=2"},
                     {"X-MULTI", "two"}, {"Content-Type", "text/html"},
                     {"X-Empty", ""}};
    reply.body = "made";
    return reply;
  });
  TestClient client;
  auto response = forwardToLocal(client, server.port(),
                                 requestMessage("GET", "/things",
                                                {{"x-custom-thing", "v"},
                                                 {"host", "public.example.com"},
                                                 {"Content-Length", "12"},
                                                 {"Transfer-Encoding", "chunked"},
                                                 {"X-Id", "a"},
                                                 {"x-id", "b"},
                                                 {"Cookie", "s=1"}}));
  EXPECT_EQ(response.RequestID, "req-1");
  EXPECT_EQ(response.Status, 201);
  EXPECT_EQ(bodyOf(response), "made");
  const HeaderMap expected{{"Content-Length", "4"}, {"Content-Type", "text/html"},
                           {"Etag", "\"v1\""},      {"Set-Cookie", "a=1; Path=/, b=2"},
                           {"X-Empty", ""},         {"X-Multi", "one, two"}};
  EXPECT_EQ(response.Headers, expected);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/things");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.header("Host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(seen.headerCount("Host"), 1);
  EXPECT_EQ(seen.header("X-Custom-Thing"), "v");
  EXPECT_EQ(seen.headerCount("X-Id"), 1);
  EXPECT_EQ(seen.header("Cookie"), "s=1");
  EXPECT_FALSE(seen.hasHeader("Content-Length"));
  EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(seen.hasHeader("Accept"));
  EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
  // Names go out in canonical form.
  bool canonical = false;
  for (const auto& [name, value] : seen.headers) canonical |= name == "X-Custom-Thing";
  EXPECT_TRUE(canonical);
}

TEST(ForwardTest, UserAgentRule) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply{}; });
  TestClient client;
  struct Case {
    HeaderMap headers;
    bool sent;
    std::string value;
  };
  const Case cases[] = {
      {{}, true, "ferrox/"},
      {{{"User-Agent", "tool/2.0"}}, true, "tool/2.0"},
      {{{"user-agent", ""}}, false, ""},
  };
  for (const auto& c : cases)
    forwardToLocal(client, server.port(), requestMessage("GET", "/", c.headers));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].hasHeader("User-Agent"), cases[i].sent) << i;
    EXPECT_EQ(requests[i].header("User-Agent").substr(0, cases[i].value.size()), cases[i].value);
  }
}

TEST(ForwardTest, MethodBodyAndContentLength) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply{}; });
  TestClient client;
  const std::string big(2 * 1024 * 1024 + 3, 'b');
  struct Case {
    std::string method;
    std::string body;
    std::string sentMethod;
    std::string length;  // "" when no Content-Length may be sent
  };
  const Case cases[] = {
      {"POST", "", "POST", "0"},
      {"PUT", "", "PUT", "0"},
      {"PATCH", "", "PATCH", "0"},
      {"GET", "", "GET", ""},
      {"", "", "GET", ""},
      {"DELETE", "", "DELETE", ""},
      {"OPTIONS", "", "OPTIONS", ""},
      {"post", "", "post", ""},
      {"POST", "a=1", "POST", "3"},
      {"GET", "xyz", "GET", "3"},
      {"DELETE", "gone", "DELETE", "4"},
      {"HEAD", "ping", "HEAD", "4"},
      {"PUT", big, "PUT", std::to_string(big.size())},
  };
  for (const auto& c : cases) {
    auto response =
        forwardToLocal(client, server.port(), requestMessage(c.method, "/m", {}, c.body));
    EXPECT_EQ(response.Status, 200) << c.method << ": " << bodyOf(response);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& seen = requests[i];
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    EXPECT_EQ(seen.method, c.sentMethod);
    EXPECT_EQ(seen.hasHeader("Content-Length"), !c.length.empty());
    EXPECT_EQ(seen.header("Content-Length"), c.length);
    EXPECT_EQ(seen.body, c.body);
    // No defaults of the HTTP client's own beyond the length.
    EXPECT_FALSE(seen.hasHeader("Content-Type"));
    EXPECT_FALSE(seen.hasHeader("Expect"));
    EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
  }

  // Fields the message carries itself do go out.
  forwardToLocal(client, server.port(),
                 requestMessage("POST", "/m",
                                {{"Content-Type", "application/json"}, {"Accept", "*/*"}}, "{}"));
  auto last = server.requests().back();
  EXPECT_EQ(last.header("Content-Type"), "application/json");
  EXPECT_EQ(last.header("Accept"), "*/*");
}

TEST(ForwardTest, RequestTargetOnTheWire) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply{}; });
  TestClient client;
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"?a=1", "/?a=1"},
      {"/a b/c%2Fd#frag", "/a%20b/c%2Fd"},
      {"/x/../y?q=%zz&r=s/t", "/x/../y?q=%zz&r=s/t"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/q?name=caf\xc3\xa9&x={1}", "/q?name=caf\xc3\xa9&x={1}"},
      {"/!$&'()*+,;=:@[]-._~", "/!$&'()*+,;=:@[]-._~"},
  };
  for (const auto& [path, target] : cases) {
    auto response = forwardToLocal(client, server.port(), requestMessage("GET", path));
    EXPECT_EQ(response.Status, 200) << path << ": " << bodyOf(response);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(requests[i].target, cases[i].second) << cases[i].first;
}

TEST(ForwardTest, NothingIsSentForARequestThatCannotBeMade) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply{}; });
  TestClient client;
  const std::pair<RequestMessage, std::string> cases[] = {
      {requestMessage("GET", "/", {{"X-A", "one\ntwo"}}),
       kError + "Get \"http://localhost:" + std::to_string(server.port()) +
           "/\": invalid header field value for \"X-A\""},
      {[] {
         auto m = requestMessage("BAD METHOD", "/");
         m.Body = "not*base64";
         return m;
       }(),
       "invalid request body encoding"},
      {requestMessage("GET", "relative"), "failed to create request"},
      {requestMessage("GET", "/%zz"), "failed to create request"},
  };
  for (const auto& [request, text] : cases) {
    auto response = forwardToLocal(client, server.port(), request);
    EXPECT_EQ(response.Status, 502);
    EXPECT_EQ(response.Headers, (HeaderMap{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(bodyOf(response), text);
  }
  EXPECT_EQ(server.connectionsAccepted(), 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ForwardTest, RefusedConnectionIsALocalServerError) {
  const int port = closedPort();
  TestClient client;
  for (int i = 0; i < 2; ++i) {
    auto response = forwardToLocal(client, port, requestMessage("POST", "/x"));
    EXPECT_EQ(response.Status, 502);
    const std::string text = bodyOf(response);
    EXPECT_EQ(text.rfind(kError + "Post \"http://localhost:" + std::to_string(port) + "/x\": ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
  }
}

TEST(ForwardTest, GzipIsUndoneOnlyWhenThisClientAskedForIt) {
  const std::string plain(5000, 'z');
  const std::string packed = testing::gzipCompress(plain);
  HttpTestServer server([&](const HttpRequest& request) {
    HttpReply reply;
    if (request.target == "/corrupt") {
      reply.headers = {{"Content-Encoding", "GZIP"}};
      reply.body = packed.substr(0, 10) + std::string(40, 'x');
    } else if (request.target == "/members") {
      reply.headers = {{"Content-Encoding", "gzip"}};
      reply.body = testing::gzipCompress("first,") + testing::gzipCompress("second");
    } else if (request.target == "/truncated") {
      reply.headers = {{"Content-Encoding", "gzip"}};
      reply.body = packed.substr(0, packed.size() - 6);
    } else if (request.header("Accept-Encoding") == "gzip") {
      reply.headers = {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}};
      reply.body = request.method == "HEAD" ? "" : packed;
    } else {
      reply.body = plain;
    }
    return reply;
  });
  TestClient client;

  auto decoded = forwardToLocal(client, server.port(), requestMessage("GET", "/"));
  EXPECT_EQ(bodyOf(decoded), plain);
  EXPECT_EQ(decoded.Headers, (HeaderMap{{"Vary", "Accept-Encoding"}}));

  auto passed = forwardToLocal(client, server.port(),
                               requestMessage("GET", "/", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(bodyOf(passed), packed);
  EXPECT_EQ(headerOf(passed, "Content-Encoding"), "gzip");
  EXPECT_EQ(headerOf(passed, "Content-Length"), std::to_string(packed.size()));

  // Not asked for: with a Range, and for HEAD. An empty Accept-Encoding counts as none.
  auto ranged =
      forwardToLocal(client, server.port(), requestMessage("GET", "/", {{"Range", "bytes=0-"}}));
  EXPECT_EQ(bodyOf(ranged), plain);
  auto head = forwardToLocal(client, server.port(), requestMessage("HEAD", "/"));
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(headerOf(head, "Content-Length"), std::to_string(plain.size()));
  auto emptyAccept =
      forwardToLocal(client, server.port(), requestMessage("GET", "/", {{"Accept-Encoding", ""}}));
  EXPECT_EQ(bodyOf(emptyAccept), plain);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_FALSE(requests[2].hasHeader("Accept-Encoding"));
  EXPECT_FALSE(requests[3].hasHeader("Accept-Encoding"));
  EXPECT_EQ(requests[4].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(requests[4].headerCount("Accept-Encoding"), 1);

  EXPECT_EQ(bodyOf(forwardToLocal(client, server.port(), requestMessage("GET", "/members"))),
            "first,second");

  for (const char* path : {"/corrupt", "/truncated"}) {
    auto broken = forwardToLocal(client, server.port(), requestMessage("GET", path));
    EXPECT_EQ(broken.Status, 502) << path;
    EXPECT_EQ(bodyOf(broken), "failed to read local response") << path;
  }
}

TEST(ForwardTest, BodyIsCutAtTheCap) {
  HttpTestServer server([](const HttpRequest& request) {
    HttpReply reply;
    reply.status = 203;
    if (request.target == "/gzip") {
      reply.headers = {{"Content-Encoding", "gzip"}};
      reply.body = testing::gzipCompress(std::string(5000, 'g'));
    } else {
      reply.body = std::string(std::stoul(request.target.substr(1)), 'c');
    }
    return reply;
  });
  TestClient client({.timeout = 5s, .maxBody = 1000});

  auto over = forwardToLocal(client, server.port(), requestMessage("GET", "/1001"));
  EXPECT_EQ(over.Status, 203);
  EXPECT_EQ(bodyOf(over), std::string(1000, 'c'));
  EXPECT_EQ(headerOf(over, "Content-Length"), "1001");

  auto exact = forwardToLocal(client, server.port(), requestMessage("GET", "/1000"));
  EXPECT_EQ(bodyOf(exact), std::string(1000, 'c'));

  auto far = forwardToLocal(client, server.port(), requestMessage("GET", "/300000"));
  EXPECT_EQ(bodyOf(far), std::string(1000, 'c'));

  // The program's own cap.
  TestClient defaults;
  auto large = forwardToLocal(defaults, server.port(), requestMessage("GET", "/10485761"));
  EXPECT_EQ(large.Status, 203);
  EXPECT_EQ(bodyOf(large), std::string(10'485'760, 'c'));

  // The cap counts decoded bytes.
  auto unpacked = forwardToLocal(client, server.port(), requestMessage("GET", "/gzip"));
  EXPECT_EQ(unpacked.Status, 203);
  EXPECT_EQ(bodyOf(unpacked), std::string(1000, 'g'));
}

TEST(ForwardTest, TimeLimitBeforeAndAfterTheHead) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  HttpTestServer server([&](const HttpRequest& request) {
    HttpReply reply;
    if (request.target == "/slow-head")
      reply.raw = {{3s, head + "hello"}};
    else
      reply.raw = {{0ms, head + "he"}, {3s, "llo"}};
    return reply;
  });
  TestClient client({.timeout = 300ms});

  auto late = forwardToLocal(client, server.port(), requestMessage("GET", "/slow-head"));
  EXPECT_EQ(late.Status, 502);
  const std::string text = bodyOf(late);
  EXPECT_EQ(
      text.rfind(
          kError + "Get \"http://localhost:" + std::to_string(server.port()) + "/slow-head\": ", 0),
      0u)
      << text;

  auto slowBody = forwardToLocal(client, server.port(), requestMessage("GET", "/slow-body"));
  EXPECT_EQ(slowBody.Status, 502);
  EXPECT_EQ(bodyOf(slowBody), "failed to read local response");
}

// The exchanges of a client share one timer. An exchange that starts as the last one
// ends, before the timer has stopped, must still get its own time limit.
TEST(ForwardTest, TimeLimitOfAnExchangeStartedAsTheLastOneEnds) {
  HttpTestServer server([](const HttpRequest& request) {
    HttpReply reply;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    reply.raw = {{request.target == "/slow" ? 3s : 0ms, head + "hello"}};
    return reply;
  });
  TestClient client({.timeout = 300ms});
  std::optional<ResponseMessage> fast, slow;
  auto both = [&]() -> boost::asio::awaitable<void> {
    fast = co_await ferrox::forwardToLocal(client.client, server.port(),
                                           requestMessage("GET", "/fast"));
    slow = co_await ferrox::forwardToLocal(client.client, server.port(),
                                           requestMessage("GET", "/slow"));
  };
  boost::asio::co_spawn(client.io, both(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  client.io.run();
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(bodyOf(*fast), "hello");
  EXPECT_EQ(slow->Status, 502);
  EXPECT_NE(bodyOf(*slow).find("time limit of 300 ms exceeded"), std::string::npos)
      << bodyOf(*slow);
}

TEST(ForwardTest, BodyShorterThanItsLengthOrBrokenAnswer) {
  HttpTestServer server([](const HttpRequest& request) {
    HttpReply reply;
    if (request.target == "/short")
      reply.raw = {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}};
    else
      reply.raw = {{0ms, "this is not http\r\n\r\n"}};
    reply.close = true;
    return reply;
  });
  TestClient client({.timeout = 5s});
  auto shortBody = forwardToLocal(client, server.port(), requestMessage("GET", "/short"));
  EXPECT_EQ(bodyOf(shortBody), "failed to read local response");
  auto garbage = forwardToLocal(client, server.port(), requestMessage("GET", "/garbage"));
  EXPECT_EQ(garbage.Status, 502);
  EXPECT_EQ(bodyOf(garbage).rfind(kError, 0), 0u) << bodyOf(garbage);
}

TEST(ForwardTest, ChunkedAnswerWithTrailersAndInterimHead) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.raw = {{0ms,
                  "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
                  "X-Real: 1\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: abc\r\n\r\n"}};
    return reply;
  });
  TestClient client;
  auto response = forwardToLocal(client, server.port(), requestMessage("GET", "/"));
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(bodyOf(response), "hello world");
  EXPECT_EQ(response.Headers, (HeaderMap{{"X-Real", "1"}}));
}

TEST(ForwardTest, NoContentAnswerHasNoBody) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.raw = {{0ms, "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n"}};
    return reply;
  });
  TestClient client;
  auto response = forwardToLocal(client, server.port(), requestMessage("DELETE", "/item"));
  EXPECT_EQ(response.Status, 204);
  EXPECT_EQ(response.Body, "");
  EXPECT_EQ(response.Headers, (HeaderMap{{"X-A", "b"}}));
}

TEST(ForwardTest, ProxySettingsAreIgnored) {
  HttpTestServer proxy([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "from the proxy";
    return reply;
  });
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "direct";
    return reply;
  });
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, proxyURL.c_str(), 1);
  TestClient client;
  auto response = forwardToLocal(client, server.port(), requestMessage("GET", "/"));
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(bodyOf(response), "direct");
  EXPECT_EQ(proxy.connectionsAccepted(), 0);
}

TEST(ForwardTest, IdleConnectionsAreReused) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "ok";
    return reply;
  });
  TestClient client;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(forwardToLocal(client, server.port(), requestMessage("GET", "/")).Status, 200);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// A kept connection that the local server closes instead of answering the next request
// on it: a GET goes once more on a new connection, a POST (not idempotent) does not.
TEST(ForwardTest, RequestOnAKeptConnectionThatTheServerDropsIsSentOnceMore) {
  std::atomic<int> count{0};
  HttpTestServer server([&](const HttpRequest& request) {
    const int n = ++count;
    HttpReply reply;
    if (n == 2 || n == 4) {
      reply.raw = {{0ms, ""}};  // not a byte of answer
      reply.close = true;
    } else {
      reply.body = request.method + " " + std::to_string(n);
    }
    return reply;
  });
  TestClient client;
  EXPECT_EQ(bodyOf(forwardToLocal(client, server.port(), requestMessage("GET", "/a"))), "GET 1");
  EXPECT_EQ(bodyOf(forwardToLocal(client, server.port(), requestMessage("GET", "/b"))), "GET 3");
  EXPECT_EQ(server.connectionsAccepted(), 2);

  auto post = forwardToLocal(client, server.port(), requestMessage("POST", "/c", {}, "x"));
  EXPECT_EQ(post.Status, 502);
  const std::string prefix =
      kError + "Post \"http://localhost:" + std::to_string(server.port()) + "/c\": ";
  EXPECT_EQ(bodyOf(post).rfind(prefix, 0), 0u) << bodyOf(post);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].target, "/b");
  EXPECT_EQ(requests[2].target, "/b");
  EXPECT_EQ(requests[3].target, "/c");
}

// A server that closes each connection after its answer, without saying so: the kept
// connection is dead before the next request. A POST, which could not be sent again,
// sees that before it is sent; a GET finds out by trying and goes once more.
TEST(ForwardTest, KeptConnectionClosedWhileIdleIsNotUsedForTheNextRequest) {
  std::atomic<int> count{0};
  HttpTestServer server([&](const HttpRequest& request) {
    HttpReply reply;
    reply.body = request.method + " " + std::to_string(++count);
    reply.close = true;
    return reply;
  });
  TestClient client;
  int expectClosed = 0;
  for (const char* method : {"GET", "POST", "GET", "POST"}) {
    // The server's close has reached this side before the next request goes out.
    for (int i = 0; i < 500 && server.connectionsClosed() < expectClosed; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.connectionsClosed(), expectClosed);
    auto answer = forwardToLocal(client, server.port(), requestMessage(method, "/", {}, "x"));
    EXPECT_EQ(answer.Status, 200) << bodyOf(answer);
    EXPECT_EQ(bodyOf(answer).rfind(method, 0), 0u) << bodyOf(answer);
    ++expectClosed;
  }
  EXPECT_EQ(server.connectionsAccepted(), 4);
}

class RedirectTest : public ::testing::Test {
 protected:
  RedirectTest() : server_([this](const HttpRequest& request) { return answer(request); }) {}

  HttpReply answer(const HttpRequest& request) {
    HttpReply reply;
    const std::string& t = request.target;
    auto redirect = [&](int status, std::string location) {
      reply.status = status;
      reply.headers = {{"Location", std::move(location)}};
      reply.body = "moved";
    };
    if (t.rfind("/chain/", 0) == 0) {
      int n = std::stoi(t.substr(7));
      if (n > 0)
        redirect(302, "/chain/" + std::to_string(n - 1));
      else
        reply.body = "end of chain";
    } else if (t == "/found") {
      redirect(302, "/target");
    } else if (t == "/see-other") {
      redirect(303, "target?x=1#frag");
    } else if (t == "/temporary") {
      redirect(307, "/target");
    } else if (t == "/permanent") {
      redirect(308, "http://localhost:" + std::to_string(server_.port()) + "/target");
    } else if (t == "/other-host") {
      redirect(301, "http://127.0.0.1:" + std::to_string(server_.port()) + "/target");
    } else if (t == "/with-user") {
      redirect(302, "http://user:pw@localhost:" + std::to_string(server_.port()) + "/found#part");
    } else if (t == "/no-location") {
      reply.status = 302;
      reply.body = "stay";
    } else if (t == "/bad-location") {
      redirect(302, "http://[::1/x");
    } else {
      reply.body = request.method + " " + t + " " + request.body;
    }
    return reply;
  }

  std::string base() const { return "http://localhost:" + std::to_string(server_.port()); }

  HttpTestServer server_;
  TestClient client_;
};

TEST_F(RedirectTest, PostBecomesGetAfter302And303) {
  for (const char* path : {"/found", "/see-other"}) {
    auto response =
        forwardToLocal(client_, server_.port(), requestMessage("POST", path, {}, "form=data"));
    EXPECT_EQ(response.Status, 200);
    const std::string expected =
        std::string("GET ") + (path == std::string("/found") ? "/target " : "/target?x=1 ");
    EXPECT_EQ(bodyOf(response), expected);
  }
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_FALSE(requests[1].hasHeader("Content-Length"));
  EXPECT_EQ(requests[1].header("Referer"), base() + "/found");
}

TEST_F(RedirectTest, BodyIsDroppedAfter301To303AndHeadStaysHead) {
  forwardToLocal(client_, server_.port(), requestMessage("GET", "/found", {}, "payload"));
  forwardToLocal(client_, server_.port(), requestMessage("HEAD", "/see-other"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].hasHeader("Content-Length"));
  EXPECT_EQ(requests[3].method, "HEAD");
  EXPECT_EQ(requests[3].target, "/target?x=1");
}

// The Referer names the page that redirected, never with its user name and password or
// a fragment.
TEST_F(RedirectTest, RefererCarriesNoCredentialsNorFragment) {
  auto response = forwardToLocal(client_, server_.port(), requestMessage("GET", "/with-user"));
  EXPECT_EQ(bodyOf(response), "GET /target ");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/found");
  EXPECT_EQ(requests[2].header("Referer"), base() + "/found");
}

TEST_F(RedirectTest, TemporaryAndPermanentKeepMethodAndBody) {
  for (const char* path : {"/temporary", "/permanent"}) {
    auto response =
        forwardToLocal(client_, server_.port(), requestMessage("POST", path, {}, "keep me"));
    EXPECT_EQ(bodyOf(response), "POST /target keep me") << path;
  }
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("Content-Length"), "7");
}

TEST_F(RedirectTest, NineRedirectsAreFollowedTheTenthFails) {
  auto nine = forwardToLocal(client_, server_.port(), requestMessage("GET", "/chain/9"));
  EXPECT_EQ(nine.Status, 200);
  EXPECT_EQ(bodyOf(nine), "end of chain");
  EXPECT_EQ(server_.requests().size(), 10u);

  auto ten = forwardToLocal(client_, server_.port(), requestMessage("GET", "/chain/10"));
  EXPECT_EQ(ten.Status, 502);
  const std::string text = bodyOf(ten);
  EXPECT_EQ(text, kError + "Get \"" + base() + "/chain/0\": stopped after 10 redirects");
  EXPECT_EQ(server_.requests().size(), 20u);
}

TEST_F(RedirectTest, RefererAndCredentialsAcrossHosts) {
  const HeaderMap secrets{
      {"Authorization", "Bearer s3cret"}, {"Cookie", "sid=1"}, {"X-Other", "kept"}};
  // Same host: everything follows.
  forwardToLocal(client_, server_.port(), requestMessage("GET", "/found", secrets));
  // Another host (127.0.0.1 is not localhost by name): credentials stay behind.
  forwardToLocal(client_, server_.port(), requestMessage("GET", "/other-host", secrets));
  // A Referer of the message's own is kept.
  forwardToLocal(client_, server_.port(),
                 requestMessage("GET", "/found", {{"Referer", "https://a/"}}));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(requests[1].header("Cookie"), "sid=1");
  EXPECT_EQ(requests[1].header("Host"), "localhost:" + std::to_string(server_.port()));
  EXPECT_FALSE(requests[3].hasHeader("Authorization"));
  EXPECT_FALSE(requests[3].hasHeader("Cookie"));
  EXPECT_EQ(requests[3].header("X-Other"), "kept");
  EXPECT_EQ(requests[3].header("Referer"), base() + "/other-host");
  EXPECT_EQ(requests[3].header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(requests[5].header("Referer"), "https://a/");
  EXPECT_EQ(requests[5].headerCount("Referer"), 1);
}

TEST_F(RedirectTest, RedirectWithoutUsableLocation) {
  auto stay = forwardToLocal(client_, server_.port(), requestMessage("GET", "/no-location"));
  EXPECT_EQ(stay.Status, 302);
  EXPECT_EQ(bodyOf(stay), "stay");

  auto bad = forwardToLocal(client_, server_.port(), requestMessage("GET", "/bad-location"));
  EXPECT_EQ(bad.Status, 502);
  EXPECT_EQ(
      bodyOf(bad).rfind(
          kError + "Get \"" + base() + "/bad-location\": failed to parse Location header ", 0),
      0u)
      << bodyOf(bad);
}

// Whether something accepts TCP connections on 127.0.0.1 at `port`.
bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An https URL goes over TLS with the program's TLS set-up: the certificate is checked
// against the trusted roots (here SSL_CERT_FILE) and the name localhost.
TEST(ForwardTest, HttpsGoesOverTLS) {
  const char* openssl = "/usr/bin/openssl";
  if (::access(openssl, X_OK) != 0) GTEST_SKIP() << "no " << openssl;
  testing::ScratchDir dir;
  const auto pki = testing::makeTestPKI(dir.path());
  const int tlsPort = closedPort();
  testing::ChildProcess tls(
      openssl,
      {"s_server", "-quiet", "-www", "-accept", std::to_string(tlsPort), "-cert",
       (dir.path() / "server.pem").string(), "-key", (dir.path() / "server.key").string()},
      {"PATH=/usr/bin:/bin"});
  for (int i = 0; i < 250 && !accepting(tlsPort); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(accepting(tlsPort)) << tls.err();
  const std::string url = "https://localhost:" + std::to_string(tlsPort) + "/";
  auto send = [&](TestClient& c) {
    std::optional<HttpAnswer> answer;
    boost::asio::co_spawn(c.io, c.client.send(OutgoingRequest{"GET", url}),
                          [&](std::exception_ptr failure, HttpAnswer a) {
                            if (failure) std::rethrow_exception(failure);
                            answer = std::move(a);
                          });
    c.io.run();
    return std::move(answer).value();
  };

  ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
  TestClient trusting;
  auto secure = send(trusting);
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  TestClient other;
  auto untrusted = send(other);
  ::unsetenv("SSL_CERT_FILE");

  EXPECT_EQ(secure.outcome, HttpAnswer::Outcome::Answered) << secure.cause;
  EXPECT_EQ(secure.status, 200);
  EXPECT_NE(secure.body.find("s_server"), std::string::npos) << secure.body;
  EXPECT_EQ(untrusted.outcome, HttpAnswer::Outcome::ExchangeFailed);
  EXPECT_EQ(untrusted.url, url);
  EXPECT_EQ(untrusted.cause.rfind("tls handshake: ", 0), 0u) << untrusted.cause;
}

bool localhostHasIPv6() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (auto* a = list; a; a = a->ai_next) found |= a->ai_family == AF_INET6;
  ::freeaddrinfo(list);
  return found;
}

TEST(ForwardTest, ReachesAServerOnTheIPv6LoopbackOnly) {
  if (!localhostHasIPv6()) GTEST_SKIP() << "localhost does not resolve to ::1 on this machine";
  std::unique_ptr<HttpTestServer> server;
  try {
    server = std::make_unique<HttpTestServer>(
        [](const HttpRequest&) {
          HttpReply reply;
          reply.body = "six";
          return reply;
        },
        "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot listen on ::1: " << e.what();
  }
  TestClient client;
  auto response = forwardToLocal(client, server->port(), requestMessage("GET", "/"));
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(bodyOf(response), "six");
}

TEST(ForwardTest, HundredRequestsAtOnceOnAFixedNumberOfThreads) {
  constexpr int kCount = 100;
  TestClient client;

  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  int nextToAnswer = kCount - 1;
  int peakThreads = 0;
  HttpTestServer server([&](const HttpRequest& request) {
    const int index = std::stoi(request.target.substr(1));
    std::unique_lock lock(mutex);
    if (++arrived == kCount) peakThreads = threadCount();
    changed.notify_all();
    // Answer only once every request is here, last one first.
    changed.wait_for(lock, 10s, [&] { return arrived == kCount && nextToAnswer == index; });
    --nextToAnswer;
    changed.notify_all();
    HttpReply reply;
    reply.body = "answer " + std::to_string(index);
    return reply;
  });
  // Counted once the server runs: its accept thread, and any thread a sanitizer's
  // runtime starts beside the first one, are not the client's.
  const int baseline = threadCount();

  std::map<std::string, ResponseMessage> answers;
  for (int i = 0; i < kCount; ++i) {
    auto request = requestMessage("GET", "/" + std::to_string(i));
    request.RequestID = std::to_string(i);
    boost::asio::co_spawn(client.io, forwardToLocal(client.client, server.port(), request),
                          [&](std::exception_ptr, ResponseMessage response) {
                            answers.emplace(response.RequestID, std::move(response));
                          });
  }
  client.io.run_for(20s);  // ends early once every exchange is over
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const auto& response = answers.at(std::to_string(i));
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(bodyOf(response), "answer " + std::to_string(i));
  }
  EXPECT_EQ(arrived, kCount);
  // Beyond those, only the server's thread per connection.
  EXPECT_LE(peakThreads, baseline + server.connectionsAccepted());
}

TEST(ForwardTest, DestroyingTheClientAbandonsExchangesInFlight) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.raw = {{5s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}};
    return reply;
  });
  std::atomic<int> calls{0};
  {
    TestClient client;
    for (int i = 0; i < 3; ++i)
      boost::asio::co_spawn(
          client.io, forwardToLocal(client.client, server.port(), requestMessage("GET", "/")),
          [&](std::exception_ptr, ResponseMessage) { ++calls; });
    for (int i = 0; i < 200 && server.requests().size() < 3; ++i) client.io.run_for(10ms);
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ferrox
