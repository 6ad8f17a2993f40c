/*
 * Runs the client against small HTTP servers on loopback and checks both sides of the exchange:
 * the answer the client returns and the requests the server recorded. Each test scripts a server
 * through a handler, which either fills in a reply or gives raw bytes with delays, for answers
 * that are late, broken or split. A LoopClient is then driven from the test's thread through
 * send(), which runs the event loop until one answer is there; tests about overlap or teardown
 * spawn on the loop themselves. Requests are recorded in order of arrival, so tests that send one
 * after another can match them by index. Connection counts show whether a connection was reused.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/child_process.hpp"
#include "support/gzip_data.hpp"
#include "support/http_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pki.hpp"

// A namespace of its own: this file shares a unit with other tests of net/.
namespace ferrox::http_client_tests {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using Outcome = HttpAnswer::Outcome;

// The rules the tunnel's hop to its local server follows, spelled out: redirects stay on
// the first request's origin, one that sets a cookie is the answer, credentials follow
// to subdomains too, and the next request names the page that redirected.
constexpr RedirectRules kLocalHopRedirects{.maxRequests = 10,
                                           .credentials = CredentialRule::Hosts::SameOrSubdomain,
                                           .withinOrigin = true,
                                           .answerSetCookie = true,
                                           .referer = true,
                                           .dropContentTypeWithBody = false,
                                           .websocketSchemes = false};

// The host is the name localhost, not an address, so each exchange also goes through the client's
// lookup, and the Host field and Referer expected below carry that name.
std::string localURL(int port, const std::string& target) {
  return "http://localhost:" + std::to_string(port) + target;
}

// A request as the tunnel makes it for its local server at `port`: `target` as it goes
// on the wire, header names in canonical form.
OutgoingRequest toLocalServer(int port, std::string method, const std::string& target,
                              HeaderMap headers = {}, std::optional<std::string> body = {}) {
  // OutgoingRequest is filled by position: method, URL, headers, body, redirect rules. Its last
  // field, host, stays empty, so the Host field sent is taken from the URL.
  return OutgoingRequest{std::move(method), localURL(port, target), std::move(headers),
                         std::move(body), kLocalHopRedirects};
}

// The marker keeps a missing field apart from one that is present with an empty value; both would
// otherwise compare equal to "".
std::string fieldOf(const HttpAnswer& answer, const std::string& name) {
  return answer.headers.value(name).value_or("<none>");
}

// A port with nothing listening on it: bound, then closed again.
int unusedPort() {
  // The port stays zero in the zeroed address, which makes the kernel pick a free one. Nothing
  // reserves it after the close, so another process could take it before the test uses it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the size of the buffer and writes back the size used, so it must be
  // set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel stores the port in network byte order, while the URLs built from it need the
  // host's.
  return ntohs(a.sin_port);
}

// Linux lists one directory per thread under /proc/self/task, so counting the entries counts the
// threads of the process. Yields 0 when the directory cannot be opened.
int threadsOfThisProcess() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    // The entries "." and ".." are not threads; thread entries are named by number, so skipping
    // names that start with a dot is enough.
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// The client with a loop of its own. The tests drive it from their thread: send() runs
// the loop until its answer is there.
struct LoopClient {
  explicit LoopClient(HttpLimits limits = {}) : client(limits) {}
  boost::asio::io_context io;  // first: the client's connections close before it goes
  HttpClient client;
};

// Runs one exchange to its end. The handler writes to a local by reference, which holds because
// run() returns once the loop has no work left, and by then the handler has been called.
// Connections idle in the client's pool survive between calls, so successive sends on one
// LoopClient can share a connection.
HttpAnswer send(LoopClient& c, OutgoingRequest request) {
  std::optional<HttpAnswer> answer;
  boost::asio::co_spawn(c.io, c.client.send(std::move(request)),
                        [&](std::exception_ptr failure, HttpAnswer a) {
                          // An exception thrown in the handler leaves through io.run(), so a
                          // failure inside the coroutine surfaces in the test that called send().
                          if (failure) std::rethrow_exception(failure);
                          answer = std::move(a);
                        });
  // A run() that ends for lack of work leaves the context stopped, and a second run() would then
  // return at once without doing anything. Restarting first lets one LoopClient serve many sends.
  c.io.restart();
  c.io.run();
  // value() throws when no answer was stored, so a loop that ended early fails the test instead of
  // yielding a default answer that looks like success.
  return std::move(answer).value();
}

TEST(HttpClientTest, AnswerFieldsUnderCanonicalNamesAndTheHeadItWrites) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.status = 201;
    // Repeated names and odd capitals on purpose: x-multi and X-MULTI must end up as one field,
    // and so must the two Set-Cookie lines, although another field stands between them.
    reply.headers = {{"ETag", "\"v1\""}, {"Set-Cookie", "a=1; Path=/"},
                     {"x-multi", "one"}, {"Set-Cookie", "b=2"},
                     {"X-MULTI", "two"}, {"Content-Type", "text/html"},
                     {"X-Empty", ""}};
    reply.body = "made";
    return reply;
  });
  LoopClient client;
  auto answer = send(client, toLocalServer(server.port(), "GET", "/things",
                                           {{"Cookie", "s=1"}, {"X-Custom-Thing", "v"}}));
  EXPECT_EQ(answer.outcome, Outcome::Answered) << answer.cause;
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "made");
  // Values of a repeated name are joined with ", " in order of arrival, so "one" and "two" become
  // "one, two". ETag turns into Etag, the canonical form. Content-Length is not among the fields
  // set above: the test server adds it for the four bytes of "made".
  const HeaderMap expected{{"Content-Length", "4"}, {"Content-Type", "text/html"},
                           {"Etag", "\"v1\""},      {"Set-Cookie", "a=1; Path=/, b=2"},
                           {"X-Empty", ""},         {"X-Multi", "one, two"}};
  EXPECT_EQ(answer.headers.toMap(), expected);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/things");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.header("Host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(seen.headerCount("Host"), 1);
  EXPECT_EQ(seen.header("Cookie"), "s=1");
  // A GET without a body announces no length at all, not a length of zero; ContentLengthRules
  // covers the methods that do send 0.
  EXPECT_FALSE(seen.hasHeader("Content-Length"));
  EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(seen.hasHeader("Accept"));
  EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
  // The caller's names go out as they are given.
  bool asGiven = false;
  // Looks at the names as received, letter by letter, so a change of capitals on the way out would
  // be noticed.
  for (const auto& [name, value] : seen.headers) asGiven |= name == "X-Custom-Thing";
  EXPECT_TRUE(asGiven);
}

TEST(HttpClientTest, UserAgentRule) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply{}; });
  LoopClient client;
  struct Case {
    HeaderMap headers;
    bool sent;
    std::string value;
  };
  // No field gives the client's own value, a given value replaces it, and an empty one suppresses
  // the field altogether.
  const Case cases[] = {
      {{}, true, "ferrox/"},
      {{{"User-Agent", "tool/2.0"}}, true, "tool/2.0"},
      {{{"User-Agent", ""}}, false, ""},
  };
  for (const auto& c : cases) send(client, toLocalServer(server.port(), "GET", "/", c.headers));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].hasHeader("User-Agent"), cases[i].sent) << i;
    // Compares just the beginning, so the text after "ferrox/" can change without breaking the
    // test. For the third case the prefix is empty and matches anything; the check of hasHeader
    // above is what decides there.
    EXPECT_EQ(requests[i].header("User-Agent").substr(0, cases[i].value.size()), cases[i].value);
  }
}

TEST(HttpClientTest, ContentLengthRules) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply{}; });
  LoopClient client;
  // 2,097,155 bytes, more than a socket is likely to take in one go, so the first direct write
  // should leave a remainder for the asynchronous write to finish. The odd 3 keeps the size off a
  // round block boundary.
  const std::string big(2 * 1024 * 1024 + 3, 'b');
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string length;  // "" when no Content-Length may be sent
  };
  // Without a body, POST, PUT and PATCH announce a length of 0 and other methods announce nothing.
  // The method is compared with its capitals, so "post" counts as one of the others. With a body
  // the length goes out whatever the method, even for HEAD.
  const Case cases[] = {
      {"POST", {}, "0"},       {"PUT", {}, "0"},      {"PATCH", {}, "0"},
      {"GET", {}, ""},         {"DELETE", {}, ""},    {"OPTIONS", {}, ""},
      {"post", {}, ""},        {"POST", "a=1", "3"},  {"GET", "xyz", "3"},
      {"DELETE", "gone", "4"}, {"HEAD", "ping", "4"}, {"PUT", big, std::to_string(big.size())},
  };
  for (const auto& c : cases) {
    auto answer = send(client, toLocalServer(server.port(), c.method, "/m", {}, c.body));
    EXPECT_EQ(answer.outcome, Outcome::Answered) << c.method << ": " << answer.cause;
    EXPECT_EQ(answer.status, 200) << c.method;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& seen = requests[i];
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " with " + (c.body ? std::to_string(c.body->size()) : "no") + " bytes");
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.hasHeader("Content-Length"), !c.length.empty());
    EXPECT_EQ(seen.header("Content-Length"), c.length);
    // For the large PUT this shows that the part written at once and the part written later join
    // up without a gap or an overlap.
    EXPECT_EQ(seen.body, c.body.value_or(""));
    // No defaults of the client's own beyond the length.
    EXPECT_FALSE(seen.hasHeader("Content-Type"));
    EXPECT_FALSE(seen.hasHeader("Expect"));
    EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
  }

  // Fields the caller gives do go out.
  send(client, toLocalServer(server.port(), "POST", "/m",
                             {{"Accept", "*/*"}, {"Content-Type", "application/json"}}, "{}"));
  auto last = server.requests().back();
  EXPECT_EQ(last.header("Content-Type"), "application/json");
  EXPECT_EQ(last.header("Accept"), "*/*");
}

// Two rounds on one client: a connection that could not be made must leave nothing behind in the
// pool that changes the outcome of the next attempt.
TEST(HttpClientTest, RefusedConnectionFailsTheExchange) {
  const int port = unusedPort();
  LoopClient client;
  for (int i = 0; i < 2; ++i) {
    auto answer = send(client, toLocalServer(port, "POST", "/x"));
    EXPECT_EQ(answer.outcome, Outcome::ExchangeFailed);
    EXPECT_EQ(answer.url, localURL(port, "/x"));
    // The cause also holds the address tried and the system's full wording, so just the one stable
    // word is looked for.
    EXPECT_NE(answer.cause.find("refused"), std::string::npos) << answer.cause;
  }
}

// The client undoes gzip when it added Accept-Encoding itself; when the caller supplied the field,
// the packed bytes and their headers pass through untouched. The handler chooses its reply by path
// first, then by whether the request asked for gzip.
TEST(HttpClientTest, GzipIsUndoneOnlyWhenThisClientAskedForIt) {
  const std::string plain(5000, 'z');
  const std::string packed = testing::gzipCompress(plain);
  HttpTestServer server([&](const HttpRequest& request) {
    HttpReply reply;
    if (request.target == "/corrupt") {
      // The coding's name is matched without regard to case, so "GZIP" still starts the decoder.
      // Ten bytes is the length of the fixed gzip header, so the start looks right and the failure
      // comes from the filler after it.
      reply.headers = {{"Content-Encoding", "GZIP"}};
      reply.body = packed.substr(0, 10) + std::string(40, 'x');
    } else if (request.target == "/members") {
      reply.headers = {{"Content-Encoding", "gzip"}};
      // Gzip members written one after another form a valid stream, so the decoder must go on
      // after the end of the first instead of stopping at "first,".
      reply.body = testing::gzipCompress("first,") + testing::gzipCompress("second");
    } else if (request.target == "/truncated") {
      reply.headers = {{"Content-Encoding", "gzip"}};
      // A gzip member ends with eight bytes of checksum and length. Dropping six leaves the
      // compressed data whole but the trailer short, so the failure has to come from the check
      // that the stream was complete, not from the data itself.
      reply.body = packed.substr(0, packed.size() - 6);
    } else if (request.header("Accept-Encoding") == "gzip") {
      reply.headers = {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}};
      reply.body = request.method == "HEAD" ? "" : packed;
    } else {
      reply.body = plain;
    }
    return reply;
  });
  LoopClient client;
  const int port = server.port();

  auto decoded = send(client, toLocalServer(port, "GET", "/"));
  EXPECT_EQ(decoded.body, plain);
  // Content-Encoding and Content-Length described the packed form, so both are removed once the
  // body is unpacked; a length left in place would contradict the 5000 bytes delivered.
  EXPECT_EQ(decoded.headers.toMap(), (HeaderMap{{"Vary", "Accept-Encoding"}}));

  auto passed = send(client, toLocalServer(port, "GET", "/", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(passed.body, packed);
  EXPECT_EQ(fieldOf(passed, "Content-Encoding"), "gzip");
  EXPECT_EQ(fieldOf(passed, "Content-Length"), std::to_string(packed.size()));

  // Not asked for: with a Range, and for HEAD. An empty Accept-Encoding counts as none.
  auto ranged = send(client, toLocalServer(port, "GET", "/", {{"Range", "bytes=0-"}}));
  EXPECT_EQ(ranged.body, plain);
  auto head = send(client, toLocalServer(port, "HEAD", "/"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD does not ask for gzip, so the server announces the plain size, 5000. The client must take
  // the answer as finished after the head, or it would wait for 5000 bytes that never come.
  EXPECT_EQ(fieldOf(head, "Content-Length"), std::to_string(plain.size()));
  auto emptyAccept = send(client, toLocalServer(port, "GET", "/", {{"Accept-Encoding", ""}}));
  EXPECT_EQ(emptyAccept.body, plain);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  // The recorded order is that of the sends above: 0 plain, 1 with the caller's gzip, 2 with
  // Range, 3 HEAD, 4 with an empty Accept-Encoding.
  EXPECT_FALSE(requests[2].hasHeader("Accept-Encoding"));
  EXPECT_FALSE(requests[3].hasHeader("Accept-Encoding"));
  EXPECT_EQ(requests[4].header("Accept-Encoding"), "gzip");
  // The caller's empty field must not go out beside the client's own.
  EXPECT_EQ(requests[4].headerCount("Accept-Encoding"), 1);

  EXPECT_EQ(send(client, toLocalServer(port, "GET", "/members")).body, "first,second");

  for (const char* path : {"/corrupt", "/truncated"}) {
    auto broken = send(client, toLocalServer(port, "GET", path));
    EXPECT_EQ(broken.outcome, Outcome::BodyFailed) << path;
  }
}

// A transfer coding other than chunked is the server's too: undone when this client asked
// for gzip, else passed on as a content coding, so the visitor reads the server's body.
TEST(HttpClientTest, GzipTransferCodingReachesTheVisitorReadable) {
  const std::string plain = "hello, visitor";
  const std::string packed = testing::gzipCompress(plain);
  char size[16];
  // A chunk starts with its size in hexadecimal, hence %zx: 34 bytes would be announced as 22.
  std::snprintf(size, sizeof size, "%zx", packed.size());
  HttpTestServer server([&](const HttpRequest&) {
    HttpReply reply;
    reply.raw = {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                           std::string(size) + "\r\n" + packed + "\r\n0\r\n\r\n"}};
    return reply;
  });
  LoopClient client;
  auto undone = send(client, toLocalServer(server.port(), "GET", "/"));
  EXPECT_EQ(undone.body, plain);
  // Nothing is left of the head: the transfer coding belongs to the one connection, and the
  // content coding it was turned into was undone.
  EXPECT_EQ(undone.headers.toMap(), HeaderMap{});
  auto passed =
      send(client, toLocalServer(server.port(), "GET", "/", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(passed.body, packed);
  EXPECT_EQ(passed.headers.toMap(), (HeaderMap{{"Content-Encoding", "gzip"}}));
}

// A server that writes a stray CRLF before an answer (after the last one on the
// connection, or after a 100 Continue): the connection is kept and the answer read.
TEST(HttpClientTest, StrayEmptyLineBeforeAnAnswerOnAKeptConnection) {
  // Atomic because the handler runs on the server's threads, not on the test's.
  std::atomic<int> count{0};
  HttpTestServer server([&](const HttpRequest&) {
    HttpReply reply;
    // Selects the script for each request. In the third, the stray line arrives 20 ms ahead of the
    // real head, so the parser set up after the 100 first meets a lone CRLF and must ask for more
    // rather than report an error.
    const int n = ++count;
    if (n == 1)
      reply.raw = {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"}};
    else if (n == 2)
      reply.raw = {{0ms, "\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2"}};
    else
      reply.raw = {{0ms, "HTTP/1.1 100 Continue\r\n\r\n\r\n"},
                   {20ms, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n3"}};
    return reply;
  });
  LoopClient client;
  for (const char* body : {"1", "2", "3"}) {
    auto answer = send(client, toLocalServer(server.port(), "GET", "/"));
    EXPECT_EQ(answer.outcome, Outcome::Answered) << answer.cause;
    EXPECT_EQ(answer.body, body);
  }
  // A single connection for three requests proves that the stray line made the client neither drop
  // the connection nor open another.
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST(HttpClientTest, BodyIsCutAtTheCap) {
  HttpTestServer server([](const HttpRequest& request) {
    HttpReply reply;
    reply.status = 203;
    if (request.target == "/gzip") {
      reply.headers = {{"Content-Encoding", "gzip"}};
      reply.body = testing::gzipCompress(std::string(5000, 'g'));
    } else {
      // The path gives the size of the body: "/1001" is answered with 1001 bytes.
      reply.body = std::string(std::stoul(request.target.substr(1)), 'c');
    }
    return reply;
  });
  LoopClient client({.timeout = 5s, .maxBody = 1000});
  const int port = server.port();

  auto over = send(client, toLocalServer(port, "GET", "/1001"));
  EXPECT_EQ(over.outcome, Outcome::Answered);
  EXPECT_EQ(over.status, 203);
  EXPECT_EQ(over.body, std::string(1000, 'c'));
  // The head is passed on as the server sent it: the length still says 1001 although 1000 bytes
  // were kept.
  EXPECT_EQ(fieldOf(over, "Content-Length"), "1001");

  // Exactly at the cap nothing is cut, so together with the case above this pins the boundary to
  // the byte.
  auto exact = send(client, toLocalServer(port, "GET", "/1000"));
  EXPECT_EQ(exact.body, std::string(1000, 'c'));

  auto far = send(client, toLocalServer(port, "GET", "/300000"));
  EXPECT_EQ(far.body, std::string(1000, 'c'));

  // The program's own cap.
  LoopClient defaults;
  // One byte over the default cap of 10,485,760, so exactly the last byte is lost.
  auto large = send(defaults, toLocalServer(port, "GET", "/10485761"));
  EXPECT_EQ(large.status, 203);
  EXPECT_EQ(large.body, std::string(10'485'760, 'c'));

  // The cap counts decoded bytes.
  auto unpacked = send(client, toLocalServer(port, "GET", "/gzip"));
  EXPECT_EQ(unpacked.status, 203);
  EXPECT_EQ(unpacked.body, std::string(1000, 'g'));
}

// When the limit passes while the body is read, the answer says whether the body was
// still streaming in: an event stream, or chunks that kept coming.
TEST(HttpClientTest, TimeLimitBeforeAndAfterTheHead) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  // One chunk of nine bytes: seven for "data: 1" and two for the line feeds that end the event.
  const std::string event = "9\r\ndata: 1\n\n\r\n";
  HttpTestServer server([&](const HttpRequest& request) {
    HttpReply reply;
    if (request.target == "/slow-head") {
      // Three seconds is ten times the client's limit of 300 ms, so the limit passes well before
      // the head arrives, even on a slow machine.
      reply.raw = {{3s, head + "hello"}};
    } else if (request.target == "/slow-body") {
      reply.raw = {{0ms, head + "he"}, {3s, "llo"}};
    } else {
      // Capitals and a charset parameter are there on purpose: the client compares the part before
      // the semicolon, without regard to case.
      const std::string type =
          request.target == "/events" ? "Content-Type: Text/Event-Stream; charset=utf-8\r\n" : "";
      reply.raw = {{0ms, chunked + type + "\r\n" + event}};
      // Thirty events 100 ms apart keep the body coming for about three seconds with no closing
      // chunk, so the limit passes in the middle of the stream, after some events have been
      // received.
      for (int i = 0; i < 30; ++i) reply.raw.emplace_back(100ms, event);
    }
    return reply;
  });
  LoopClient client({.timeout = 300ms});

  auto late = send(client, toLocalServer(server.port(), "GET", "/slow-head"));
  EXPECT_EQ(late.outcome, Outcome::ExchangeFailed);
  EXPECT_EQ(late.url, localURL(server.port(), "/slow-head"));
  EXPECT_EQ(late.cause, "time limit of 300 ms exceeded while awaiting response headers");
  EXPECT_FALSE(late.streamCut);

  // A body of known length that stalls is a plain failure. Without the event stream type,
  // "/chunks" still counts as streaming because it is chunked and part of the body had arrived.
  const std::pair<const char*, bool> cases[] = {
      {"/slow-body", false}, {"/events", true}, {"/chunks", true}};
  for (const auto& [target, streamCut] : cases) {
    auto cut = send(client, toLocalServer(server.port(), "GET", target));
    EXPECT_EQ(cut.outcome, Outcome::BodyFailed) << target;
    EXPECT_EQ(cut.streamCut, streamCut) << target;
  }
}

// The exchanges of a client share one timer. An exchange that starts as the last one
// ends, before the timer has stopped, must still get its own time limit.
TEST(HttpClientTest, TimeLimitOfAnExchangeStartedAsTheLastOneEnds) {
  HttpTestServer server([](const HttpRequest& request) {
    HttpReply reply;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    reply.raw = {{request.target == "/slow" ? 3s : 0ms, head + "hello"}};
    return reply;
  });
  LoopClient client({.timeout = 300ms});
  std::optional<HttpAnswer> fast, slow;
  // Both sends are awaited in one coroutine, so the second starts straight after the first
  // finishes, without the loop running dry in between as it would with the helper send(). The
  // closure must outlive the coroutine, which uses its captures; it does, since run() finishes
  // within this scope.
  auto both = [&]() -> boost::asio::awaitable<void> {
    // Kept in a named variable and then moved, because g++ 12 destroys a temporary made inside a
    // co_await expression twice, as the client's source notes.
    auto first = toLocalServer(server.port(), "GET", "/fast");
    fast = co_await client.client.send(std::move(first));
    auto second = toLocalServer(server.port(), "GET", "/slow");
    slow = co_await client.client.send(std::move(second));
  };
  boost::asio::co_spawn(client.io, both(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  client.io.run();
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(fast->body, "hello");
  EXPECT_EQ(slow->outcome, Outcome::ExchangeFailed);
  // The slow request would be answered after 3 s, so getting this message shows that the limit was
  // running for the second exchange as well.
  EXPECT_NE(slow->cause.find("time limit of 300 ms exceeded"), std::string::npos) << slow->cause;
}

TEST(HttpClientTest, BodyShorterThanItsLengthOrBrokenAnswer) {
  HttpTestServer server([](const HttpRequest& request) {
    HttpReply reply;
    if (request.target == "/short")
      reply.raw = {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}};
    else
      reply.raw = {{0ms, "this is not http\r\n\r\n"}};
    // Without the close the client would wait for the missing seven bytes until its time limit,
    // and the test would exercise the limit instead of the early end.
    reply.close = true;
    return reply;
  });
  LoopClient client({.timeout = 5s});
  auto shortBody = send(client, toLocalServer(server.port(), "GET", "/short"));
  // The outcome tells how far the exchange got: here a valid head was read and the body failed,
  // while the garbage below never yields a head and so fails the exchange as a whole.
  EXPECT_EQ(shortBody.outcome, Outcome::BodyFailed);
  auto garbage = send(client, toLocalServer(server.port(), "GET", "/garbage"));
  EXPECT_EQ(garbage.outcome, Outcome::ExchangeFailed);
  EXPECT_EQ(garbage.url, localURL(server.port(), "/garbage"));
}

TEST(HttpClientTest, ChunkedAnswerWithTrailersAndInterimHead) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.raw = {{0ms,
                  "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
                  "X-Real: 1\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: abc\r\n\r\n"}};
    return reply;
  });
  LoopClient client;
  auto answer = send(client, toLocalServer(server.port(), "GET", "/"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello world");
  // Three things must be gone: the field of the interim answer, the Trailer announcement, and the
  // trailer field itself, which arrives after the head was handed over. The body is the two chunks
  // of 5 and 6 bytes joined.
  EXPECT_EQ(answer.headers.toMap(), (HeaderMap{{"X-Real", "1"}}));
}

TEST(HttpClientTest, NoContentAnswerHasNoBody) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.raw = {{0ms, "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n"}};
    return reply;
  });
  LoopClient client;
  // The 204 carries no length, yet the connection stays open. The status alone must end the
  // answer; a client that read until the close would hang until its time limit.
  auto answer = send(client, toLocalServer(server.port(), "DELETE", "/item"));
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.headers.toMap(), (HeaderMap{{"X-A", "b"}}));
}

TEST(HttpClientTest, ProxySettingsAreIgnored) {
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
  // Both spellings of each name are set, since programs that honour these variables differ in
  // which they read.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, proxyURL.c_str(), 1);
  LoopClient client;
  auto answer = send(client, toLocalServer(server.port(), "GET", "/"));
  // The environment belongs to the whole process, so the variables are removed before the checks
  // and later tests do not see them. They were set before the client was made, so reading them at
  // construction or at sending would both show.
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(answer.body, "direct");
  // Checks that the proxy was never even connected to, which the body alone would not prove.
  EXPECT_EQ(proxy.connectionsAccepted(), 0);
}

TEST(HttpClientTest, IdleConnectionsAreReused) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "ok";
    return reply;
  });
  LoopClient client;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(send(client, toLocalServer(server.port(), "GET", "/")).status, 200);
  // Reuse depends on each answer having been read to its end with nothing left in the buffer, so
  // this also shows that the five bodies were consumed cleanly.
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// A kept connection that the server closes instead of answering the next request on it:
// a GET goes once more on a new connection, a POST (not idempotent) does not.
TEST(HttpClientTest, RequestOnAKeptConnectionThatTheServerDropsIsSentOnceMore) {
  std::atomic<int> count{0};
  HttpTestServer server([&](const HttpRequest& request) {
    // The counter sees attempts, not calls: 1 is GET /a, 2 is GET /b dropped, 3 is GET /b again on
    // a new connection, 4 is POST /c dropped. The body "GET 3" therefore proves the second
    // attempt.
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
  LoopClient client;
  EXPECT_EQ(send(client, toLocalServer(server.port(), "GET", "/a")).body, "GET 1");
  EXPECT_EQ(send(client, toLocalServer(server.port(), "GET", "/b")).body, "GET 3");
  // The GET left a second connection in the pool, so the POST that follows starts on a reused one.
  // That matters because a request on a fresh connection would not be sent again whatever its
  // method.
  EXPECT_EQ(server.connectionsAccepted(), 2);

  auto post = send(client, toLocalServer(server.port(), "POST", "/c", {}, "x"));
  EXPECT_EQ(post.outcome, Outcome::ExchangeFailed);
  EXPECT_EQ(post.url, localURL(server.port(), "/c"));
  auto requests = server.requests();
  // Four rather than five: the POST reached the server once and was not repeated.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].target, "/b");
  EXPECT_EQ(requests[2].target, "/b");
  EXPECT_EQ(requests[3].target, "/c");
}

// A server that closes each connection after its answer, without saying so: the kept
// connection is dead before the next request. A POST, which could not be sent again,
// sees that before it is sent; a GET finds out by trying and goes once more.
TEST(HttpClientTest, KeptConnectionClosedWhileIdleIsNotUsedForTheNextRequest) {
  std::atomic<int> count{0};
  HttpTestServer server([&](const HttpRequest& request) {
    HttpReply reply;
    reply.body = request.method + " " + std::to_string(++count);
    reply.close = true;
    return reply;
  });
  LoopClient client;
  // One connection is closed per answer, so the number of answers so far is the number of closes
  // to wait for before the next request.
  int expectClosed = 0;
  for (const char* method : {"GET", "POST", "GET", "POST"}) {
    // The server's close has reached this side before the next request goes out.
    for (int i = 0; i < 500 && server.connectionsClosed() < expectClosed; ++i)
      std::this_thread::sleep_for(10ms);
    // The wait above gives up after 500 steps of 10 ms, about 5 s; going on without the close
    // would test ordinary reuse instead of a dead connection.
    ASSERT_EQ(server.connectionsClosed(), expectClosed);
    auto answer = send(client, toLocalServer(server.port(), method, "/", {}, "x"));
    EXPECT_EQ(answer.outcome, Outcome::Answered) << answer.cause;
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Only the method at the start is compared, because the number after it depends on how many
    // attempts the server counted.
    EXPECT_EQ(answer.body.rfind(method, 0), 0u) << answer.body;
    ++expectClosed;
  }
  // One connection per request. The GET's failed attempt used the old connection, so the second
  // try adds no extra one to the count.
  EXPECT_EQ(server.connectionsAccepted(), 4);
}

// Redirects under the local hop's rules, on one server.
class HttpClientRedirectTest : public ::testing::Test {
 protected:
  // The handler keeps a pointer to the fixture and reads server_'s port. That is sound because
  // answer() runs when a request arrives, which is after the fixture is built.
  HttpClientRedirectTest()
      : server_([this](const HttpRequest& request) { return answer(request); }) {}

  HttpReply answer(const HttpRequest& request) {
    HttpReply reply;
    const std::string& t = request.target;
    auto redirect = [&](int status, std::string location) {
      reply.status = status;
      reply.headers = {{"Location", std::move(location)}};
      reply.body = "moved";
    };
    if (t.rfind("/chain/", 0) == 0) {
      // Seven is the length of "/chain/", so the rest is the number of redirects still to come:
      // "/chain/2" leads to 1, then to 0, which answers.
      int n = std::stoi(t.substr(7));
      if (n > 0)
        redirect(302, "/chain/" + std::to_string(n - 1));
      else
        reply.body = "end of chain";
    } else if (t == "/found") {
      redirect(302, "/target");
    } else if (t == "/see-other") {
      // A relative reference with a query and a fragment: resolved against /see-other it becomes
      // /target?x=1, and the fragment must not reach the wire.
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
      // The bracket of the IPv6 address is never closed, so this Location cannot be parsed as a
      // URL.
      redirect(302, "http://[::1/x");
    } else {
      // Echoes what arrived, so the answer shows the method, target and body of the last hop. With
      // no body the text still ends in a space, as in "GET /target ".
      reply.body = request.method + " " + t + " " + request.body;
    }
    return reply;
  }

  HttpAnswer fetch(std::string method, const std::string& target, HeaderMap headers = {},
                   std::optional<std::string> body = {}) {
    return send(client_, toLocalServer(server_.port(), std::move(method), target,
                                       std::move(headers), std::move(body)));
  }

  std::string base() const { return "http://localhost:" + std::to_string(server_.port()); }

  // Declared before the client, so it is destroyed after it: the client's connections are closed
  // while the server still exists.
  HttpTestServer server_;
  LoopClient client_;
};

TEST_F(HttpClientRedirectTest, PostBecomesGetAfter302And303) {
  for (const char* path : {"/found", "/see-other"}) {
    auto answer = fetch("POST", path, {}, "form=data");
    EXPECT_EQ(answer.status, 200);
    // Handed back whole, though the redirect left it behind.
    EXPECT_EQ(answer.requestBody, "form=data");
    const std::string expected =
        std::string("GET ") + (path == std::string("/found") ? "/target " : "/target?x=1 ");
    EXPECT_EQ(answer.body, expected);
  }
  auto requests = server_.requests();
  // Two requests for each path. Index 1 is the hop after /found, which as a GET without a body
  // announces no length.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_FALSE(requests[1].hasHeader("Content-Length"));
  EXPECT_EQ(requests[1].header("Referer"), base() + "/found");
}

TEST_F(HttpClientRedirectTest, BodyIsDroppedAfter301To303AndHeadStaysHead) {
  // The method is GET already, so this singles out the body: it must go even when the redirect has
  // no method to change.
  fetch("GET", "/found", {}, "payload");
  fetch("HEAD", "/see-other");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].hasHeader("Content-Length"));
  EXPECT_EQ(requests[3].method, "HEAD");
  // HEAD survives a 303, which turns other methods into GET, and the query of the relative
  // Location is kept.
  EXPECT_EQ(requests[3].target, "/target?x=1");
}

// The Referer names the page that redirected, never with its user name and password or
// a fragment.
TEST_F(HttpClientRedirectTest, RefererCarriesNoCredentialsNorFragment) {
  // Three hops: /with-user leads to /found with a user name, password and fragment in its URL, and
  // /found leads to /target. The third request's Referer is built from that second URL, so it is
  // the one to look at.
  auto answer = fetch("GET", "/with-user");
  EXPECT_EQ(answer.body, "GET /target ");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/found");
  EXPECT_EQ(requests[2].header("Referer"), base() + "/found");
}

TEST_F(HttpClientRedirectTest, TemporaryAndPermanentKeepMethodAndBody) {
  for (const char* path : {"/temporary", "/permanent"}) {
    auto answer = fetch("POST", path, {}, "keep me");
    EXPECT_EQ(answer.body, "POST /target keep me") << path;
    // No redirect took the body away here, so it is handed back from the request itself rather
    // than from the copy set aside when a redirect turns into a GET.
    EXPECT_EQ(answer.requestBody, "keep me");
  }
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("Content-Length"), "7");
}

TEST_F(HttpClientRedirectTest, NineRedirectsAreFollowedTheTenthFails) {
  auto nine = fetch("GET", "/chain/9");
  EXPECT_EQ(nine.status, 200);
  EXPECT_EQ(nine.body, "end of chain");
  // Nine redirects take ten requests, /chain/9 down to /chain/0, which is the full allowance of
  // maxRequests.
  EXPECT_EQ(server_.requests().size(), 10u);

  auto ten = fetch("GET", "/chain/10");
  EXPECT_EQ(ten.outcome, Outcome::ExchangeFailed);
  // The failure names the URL that would have been next. The tenth request, for /chain/1, was
  // still sent and answered; /chain/0 was never asked for, hence twenty requests in total and not
  // twenty-one.
  EXPECT_EQ(ten.url, base() + "/chain/0");
  EXPECT_EQ(ten.cause, "stopped after 10 redirects");
  EXPECT_EQ(server_.requests().size(), 20u);
}

TEST_F(HttpClientRedirectTest, RefererAndCredentialsAcrossHosts) {
  const HeaderMap secrets{
      {"Authorization", "Bearer s3cret"}, {"Cookie", "sid=1"}, {"X-Other", "kept"}};
  // Same host: everything follows.
  fetch("GET", "/found", secrets);
  // Another host (127.0.0.1 is not localhost by name): credentials stay behind.
  fetch("GET", "/other-host", secrets);
  // A Referer of the caller's own is kept.
  fetch("GET", "/found", {{"Referer", "https://a/"}});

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

TEST_F(HttpClientRedirectTest, RedirectWithoutUsableLocation) {
  // Without a Location there is nothing to follow, so the 302 is itself the answer, body included.
  auto stay = fetch("GET", "/no-location");
  EXPECT_EQ(stay.outcome, Outcome::Answered);
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(stay.body, "stay");

  auto bad = fetch("GET", "/bad-location");
  EXPECT_EQ(bad.outcome, Outcome::ExchangeFailed);
  // The failure is reported at the page that redirected, since the broken Location gives no URL to
  // name.
  EXPECT_EQ(bad.url, base() + "/bad-location");
  EXPECT_EQ(bad.cause.rfind("failed to parse Location header ", 0), 0u) << bad.cause;
}

// Whether something accepts TCP connections on 127.0.0.1 at `port`.
bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect is proof enough; nothing is sent, so the server just sees a connection
  // that closes again.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An https URL goes over TLS with the program's TLS set-up: the certificate is checked
// against the trusted roots (here SSL_CERT_FILE) and the name localhost.
TEST(HttpClientTest, HttpsGoesOverTLS) {
  const char* openssl = "/usr/bin/openssl";
  // The test needs the openssl program as its server and is skipped, not failed, on machines
  // without it.
  if (::access(openssl, X_OK) != 0) GTEST_SKIP() << "no " << openssl;
  testing::ScratchDir dir;
  const auto pki = testing::makeTestPKI(dir.path());
  const int tlsPort = unusedPort();
  testing::ChildProcess tls(
      openssl,
      {"s_server", "-quiet", "-www", "-accept", std::to_string(tlsPort), "-cert",
       (dir.path() / "server.pem").string(), "-key", (dir.path() / "server.key").string()},
      {"PATH=/usr/bin:/bin"});
  // The child needs a moment before it listens. This polls for up to 250 steps of 20 ms, about 5
  // s, and the assertion after it prints the child's error output if it never came up.
  for (int i = 0; i < 250 && !accepting(tlsPort); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(accepting(tlsPort)) << tls.err();
  const std::string url = "https://localhost:" + std::to_string(tlsPort) + "/";

  ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
  LoopClient trusting;
  auto secure = send(trusting, OutgoingRequest{"GET", url});
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  // A client of its own, because copies or later sends of the first would share its pool and could
  // reuse the connection already verified there, without a new handshake.
  LoopClient other;
  auto untrusted = send(other, OutgoingRequest{"GET", url});
  ::unsetenv("SSL_CERT_FILE");

  EXPECT_EQ(secure.outcome, Outcome::Answered) << secure.cause;
  EXPECT_EQ(secure.status, 200);
  EXPECT_NE(secure.body.find("s_server"), std::string::npos) << secure.body;
  // The handshake comes before any request is written, so a certificate that is not trusted ends
  // the exchange with no answer head. The cause is compared by its prefix; the rest is the TLS
  // library's wording.
  EXPECT_EQ(untrusted.outcome, Outcome::ExchangeFailed);
  EXPECT_EQ(untrusted.url, url);
  EXPECT_EQ(untrusted.cause.rfind("tls handshake: ", 0), 0u) << untrusted.cause;
}

bool localhostHasIPv6() {
  addrinfo hints{};
  // One socket type keeps the list to one entry per address. The family is left open, so both IPv4
  // and IPv6 results come back and can be searched.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (auto* a = list; a; a = a->ai_next) found |= a->ai_family == AF_INET6;
  ::freeaddrinfo(list);
  return found;
}

TEST(HttpClientTest, ReachesAServerOnTheIPv6LoopbackOnly) {
  if (!localhostHasIPv6()) GTEST_SKIP() << "localhost does not resolve to ::1 on this machine";
  // A pointer, so that the server can be created inside the try, where a failure to listen becomes
  // a skip, and still be alive for the request after it.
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
  LoopClient client;
  auto answer = send(client, toLocalServer(server->port(), "GET", "/"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "six");
}

TEST(HttpClientTest, HundredRequestsAtOnceOnAFixedNumberOfThreads) {
  constexpr int kCount = 100;
  LoopClient client;

  // Guards the three counters below, which the handlers change from many server threads at once.
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  // Answers go out from index 99 down to 0. The first request sent is answered last, so a client
  // that waited for one answer before sending the next request could not get through.
  int nextToAnswer = kCount - 1;
  int peakThreads = 0;
  HttpTestServer server([&](const HttpRequest& request) {
    const int index = std::stoi(request.target.substr(1));
    std::unique_lock lock(mutex);
    // Sampled when the hundredth request arrives, while none of the exchanges has been answered
    // yet; a client that used a thread per exchange would show its highest count here.
    if (++arrived == kCount) peakThreads = threadsOfThisProcess();
    changed.notify_all();
    // Answer only once every request is here, last one first.
    changed.wait_for(lock, 10s, [&] { return arrived == kCount && nextToAnswer == index; });
    // Also reached when the wait gives up after 10 s, so a client that cannot hold a hundred
    // exchanges open makes the test fail rather than hang.
    --nextToAnswer;
    changed.notify_all();
    HttpReply reply;
    reply.body = "answer " + std::to_string(index);
    return reply;
  });
  // Counted once the server runs: its accept thread, and any thread a sanitizer's
  // runtime starts beside the first one, are not the client's.
  const int baseline = threadsOfThisProcess();

  std::map<int, HttpAnswer> answers;
  for (int i = 0; i < kCount; ++i)
    boost::asio::co_spawn(
        client.io, client.client.send(toLocalServer(server.port(), "GET", "/" + std::to_string(i))),
        [&answers, i](std::exception_ptr, HttpAnswer answer) {
          answers.emplace(i, std::move(answer));
        });
  client.io.run_for(20s);  // ends early once every exchange is over
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    // The handlers ignore the exception argument, so an exchange that threw leaves a default
    // answer with status 0 here and fails the check below.
    const auto& answer = answers.at(i);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "answer " + std::to_string(i));
  }
  EXPECT_EQ(arrived, kCount);
  // Beyond those, only the server's thread per connection.
  EXPECT_LE(peakThreads, baseline + server.connectionsAccepted());
}

TEST(HttpClientTest, DestroyingTheClientAbandonsExchangesInFlight) {
  HttpTestServer server([](const HttpRequest&) {
    HttpReply reply;
    // The answer is due after 5 s, long after the client is destroyed, so the three exchanges are
    // surely still waiting for a head.
    reply.raw = {{5s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}};
    return reply;
  });
  // Declared outside the block because the completion handlers refer to it and must not outlive
  // it.
  std::atomic<int> calls{0};
  {
    LoopClient client;
    for (int i = 0; i < 3; ++i)
      boost::asio::co_spawn(client.io, client.client.send(toLocalServer(server.port(), "GET", "/")),
                            [&](std::exception_ptr, HttpAnswer) { ++calls; });
    // Runs the loop in slices of 10 ms, for up to about 2 s, until the server holds the three
    // requests. The exchanges are then suspended in their reads when the block ends.
    for (int i = 0; i < 200 && server.requests().size() < 3; ++i) client.io.run_for(10ms);
  }
  // Destroying the loop destroys the suspended coroutines without resuming them, so none of the
  // completion handlers is called, not even with an error.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ferrox::http_client_tests
