/*
 * Drives makeLocalRequest and asksForWebSocket with small messages and compares what comes back,
 * with no server or connection involved. A message goes through Base64 decoding of its body, then
 * the checks of method, path and sign of the port, then the URL, the header fields and last the
 * port's range. Many expectations depend on that order, since the first step to fail decides the
 * error text. The error texts are compared whole, so a change of wording in the builder shows up
 * here.
 */
#include "tunnel/local_request.hpp"

#include <gtest/gtest.h>

#include "support/request_message.hpp"

namespace ferrox {
namespace {

using testing::requestMessage;

// These refusals come before a URL exists, so they share one bare text that names neither method
// nor URL. A port of -1 belongs here, while 0 and 70000 pass this stage and fail later with a text
// of their own.
TEST(LocalRequestTest, RefusesRequestsThatCannotBeBuilt) {
  struct Case {
    const char* method;
    const char* path;
    std::int64_t port;
  };
  // "#top" fails because a path that isn't empty must start with "/" or "?". "/a#%zz" fails
  // although its fragment would be dropped, as escapes are checked on both sides of the "#".
  const Case cases[] = {
      {"GE T", "/", 3000},      {"GET\n", "/", 3000},    {"G(T", "/", 3000},
      {"GET", "abc", 3000},     {"GET", "1/x", 3000},    {"GET", ":80/x", 3000},
      {"GET", "@evil/x", 3000}, {"GET", "#top", 3000},   {"GET", "/", -1},
      {"GET", "/a\x01", 3000},  {"GET", "/a\x7f", 3000}, {"GET", "/?q=\n", 3000},
      {"GET", "/%zz", 3000},    {"GET", "/%4", 3000},    {"GET", "/a%", 3000},
      {"GET", "/a#%zz", 3000},
  };
  for (const auto& c : cases) {
    auto request = makeLocalRequest(c.port, requestMessage(c.method, c.path));
    // An ASSERT leaves the whole test, so the cases after a failing one don't run.
    ASSERT_FALSE(request.ok()) << c.method << " " << c.path;
    EXPECT_EQ(request.error().text(), "failed to create request") << c.method << " " << c.path;
  }
}

TEST(LocalRequestTest, BodyIsDecodedBeforeAnythingElseIsChecked) {
  // The method has a space and the path no leading slash, so either would be refused too; the
  // body's error must win.
  auto badBody = requestMessage("BAD METHOD", "x");
  badBody.Body = "!!!!";
  auto bad = makeLocalRequest(3000, badBody);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid request body encoding");

  auto good = makeLocalRequest(3000, requestMessage("PUT", "/", {}, "hello"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->body, "hello");
  // An empty Body skips decoding and leaves nullopt, which differs from a body of zero bytes.
  auto none = makeLocalRequest(3000, requestMessage("PUT", "/"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->body.has_value());
}

TEST(LocalRequestTest, BuildsTheURLThatIsSent) {
  struct Case {
    const char* path;
    const char* url;
  };
  // Path and query are escaped differently: the bytes of "é" become %C3%A9 in the path but stay
  // raw in the query, and "%zz" is let through in the query alone. In "/p#a?b" the cut at "#"
  // comes first, leaving "/p", so the later "?" starts no query. "/p?" keeps its bare "?".
  const Case cases[] = {
      {"", "http://localhost:3000/"},
      {"/", "http://localhost:3000/"},
      {"?a=1", "http://localhost:3000/?a=1"},
      {"/a/b?x=1&y=2", "http://localhost:3000/a/b?x=1&y=2"},
      {"/a%2Fb%20c", "http://localhost:3000/a%2Fb%20c"},
      {"/a b", "http://localhost:3000/a%20b"},
      {"/caf\xc3\xa9", "http://localhost:3000/caf%C3%A9"},
      {"/x\"<>\\^`{|}", "http://localhost:3000/x%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/!$&'()*+,;=:@[]-._~", "http://localhost:3000/!$&'()*+,;=:@[]-._~"},
      {"/p?q=%zz&r=a/b?c", "http://localhost:3000/p?q=%zz&r=a/b?c"},
      {"/p?q=a b", "http://localhost:3000/p?q=a%20b"},
      {"/p?q=caf\xc3\xa9", "http://localhost:3000/p?q=caf\xc3\xa9"},
      {"/p?", "http://localhost:3000/p?"},
      {"/p#frag", "http://localhost:3000/p"},
      {"/p?q#frag", "http://localhost:3000/p?q"},
      {"/p#a?b", "http://localhost:3000/p"},
      {"//other/x", "http://localhost:3000//other/x"},
      {"/../x/./y", "http://localhost:3000/../x/./y"},
  };
  for (const auto& c : cases) {
    auto request = makeLocalRequest(3000, requestMessage("GET", c.path));
    ASSERT_TRUE(request.ok()) << c.path << ": " << request.error().text();
    EXPECT_EQ(request->url, c.url) << c.path;
  }
}

TEST(LocalRequestTest, MethodAndHowFailuresNameIt) {
  struct Case {
    const char* method;
    const char* sent;
    const char* inErrors;
  };
  // The method is sent in the case it came in. For errors just the letters after the first are
  // lowered, so "M-SEARCH" gives "M-search" and "post" stays "post".
  const Case cases[] = {
      {"", "GET", "Get"},
      {"GET", "GET", "Get"},
      {"post", "post", "post"},
      {"DELETE", "DELETE", "Delete"},
      {"M-SEARCH", "M-SEARCH", "M-search"},
  };
  for (const auto& c : cases) {
    auto request = makeLocalRequest(3000, requestMessage(c.method, "/"));
    ASSERT_TRUE(request.ok()) << c.method;
    EXPECT_EQ(request->method, c.sent);
    EXPECT_EQ(request->errorMethodName, c.inErrors);
  }
}

TEST(LocalRequestTest, HeaderFieldsUnderCanonicalNames) {
  auto request = makeLocalRequest(3000, requestMessage("GET", "/",
                                                       {{"x-custom-thing", "1"},
                                                        {"ACCEPT", "text/html"},
                                                        {"host", "public.example"},
                                                        {"Content-Length", "99"},
                                                        {"transfer-encoding", "chunked"},
                                                        {"x-empty", ""}}));
  ASSERT_TRUE(request.ok());
  const HeaderMap expected{{"X-Custom-Thing", "1"}, {"Accept", "text/html"}, {"X-Empty", ""}};
  EXPECT_EQ(request->headers, expected);
  // The visitor's "host" value is dropped here and the target's own authority is used, because
  // makeLocalRequest sets nothing but the port on its target.
  EXPECT_EQ(request->host, "localhost:3000");

  // Two spellings of one name leave exactly one field.
  auto twice = makeLocalRequest(3000, requestMessage("GET", "/", {{"X-Id", "a"}, {"x-id", "b"}}));
  ASSERT_TRUE(twice.ok());
  // Which of the two values survives depends on the map's order, so the test leaves it open.
  EXPECT_EQ(twice->headers.size(), 1u);
  EXPECT_TRUE(twice->headers.count("X-Id"));
}

TEST(LocalRequestTest, BadHeaderFieldsAndPortsFailAsLocalServerErrors) {
  struct Case {
    HeaderMap headers;
    std::int64_t port;
    const char* text;
  };
  // The empty method shows up as "Get". A bad name is quoted as it came, a bad value under the
  // canonical name, so "x-a" reads "X-A". The explicit length 4 keeps the NUL inside the string,
  // which would otherwise end at "nul".
  const Case cases[] = {
      {{{"X-A", "one\ntwo"}},
       3000,
       R"(local server error: Get "http://localhost:3000/p": invalid header field value for "X-A")"},
      {{{"x-a", std::string("nul\0", 4)}},
       3000,
       R"(local server error: Get "http://localhost:3000/p": invalid header field value for "X-A")"},
      {{{"Bad Name", "v"}},
       3000,
       R"(local server error: Get "http://localhost:3000/p": invalid header field name "Bad Name")"},
      {{{"", "v"}},
       3000,
       R"(local server error: Get "http://localhost:3000/p": invalid header field name "")"},
      {{}, 70000, R"(local server error: Get "http://localhost:70000/p": invalid port 70000)"},
      {{}, 0, R"(local server error: Get "http://localhost:0/p": invalid port 0)"},
  };
  for (const auto& c : cases) {
    auto request = makeLocalRequest(c.port, requestMessage("", "/p", c.headers));
    ASSERT_FALSE(request.ok()) << c.text;
    EXPECT_EQ(request.error().text(), c.text);
  }
  // A tab is allowed in a value.
  EXPECT_TRUE(makeLocalRequest(3000, requestMessage("GET", "/", {{"X-A", "a\tb"}})).ok());
}

// A handshake is known by either of its fields, since a service may strip the one and
// keep the other; another protocol in Upgrade is no handshake.
TEST(LocalRequestTest, WhatAsksForAWebSocket) {
  // In "h2c, websocket/13" the first item doesn't match and the second does once cut at "/".
  // "websockets" fails because the whole name is compared, and "websocket" under Connection
  // doesn't count.
  const std::pair<HeaderMap, bool> cases[] = {
      {{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
      {{{"upgrade", "WebSocket"}}, true},
      {{{"UPGRADE", "h2c, websocket/13"}}, true},
      {{{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}}, true},
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade, HTTP2-Settings"}}, false},
      {{{"Upgrade", "websockets"}}, false},
      {{{"Sec-WebSocket-Version", "13"}, {"Connection", "websocket"}}, false},
      {{}, false},
  };
  for (const auto& [fields, asks] : cases) {
    // Spells out the fields, so that a failure tells which case it was.
    std::string shown;
    for (const auto& [name, value] : fields) shown += name + ": " + value + "; ";
    EXPECT_EQ(asksForWebSocket(fields), asks) << shown;
  }
}

}  // namespace
}  // namespace ferrox
