/*
 * Checks the origin comparison, single redirect steps under three sets of rules, and the
 * credential state kept over two hops. The first two tests are tables whose rows run
 * independently; the last passes one CredentialRule through consecutive calls, because its result
 * depends on what the earlier hop left behind.
 */
#include "net/redirect.hpp"

#include <gtest/gtest.h>

namespace ferrox {
namespace {

// EXPECT_TRUE records a failure without stopping the test, so text that does not parse yields an
// empty Url instead of dereferencing an error.
Url parsedUrl(std::string_view text) {
  auto parsed = parseUrl(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed ? *parsed : Url{};
}

TEST(RedirectStepTest, OriginsAndLoopbackNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://localhost:3000/a", "http://localhost:3000/b?x", true},
      {"http://localhost:3000/", "http://127.0.0.1:3000/", true},
      {"http://localhost:3000/", "http://[::1]:3000/", true},
      {"http://LOCALHOST.:3000/", "http://127.8.9.10:3000/", true},
      {"http://localhost:3000/", "http://localhost:3001/", false},
      {"http://localhost:3000/", "https://localhost:3000/", false},
      {"http://localhost/", "http://localhost:80/", true},
      {"http://localhost:3000/", "http://example.com:3000/", false},
      {"http://localhost:3000/", "http://127.0.0.1.nip.io:3000/", false},
      {"http://10.0.0.5:8080/", "http://10.0.0.5:8080/x", true},
      {"http://10.0.0.5:8080/", "http://localhost:8080/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(parsedUrl(c.a), parsedUrl(c.b)), c.same) << c.a << " " << c.b;
}

TEST(RedirectStepTest, OneStepForEveryClient) {
  // All defaults: credentials stay with the exact first host, no Referer is written, and ws or wss
  // targets are refused.
  const RedirectRules service{};
  const RedirectRules local{.credentials = CredentialRule::Hosts::SameOrSubdomain,
                            .referer = true};
  const RedirectRules handshake{.websocketSchemes = true};
  struct Case {
    const char* name;
    const RedirectRules& rules;
    const char* from;
    const char* location;
    int status;
    int requests;
    const char* failure;  // "" when followed
    const char* next;     // the next URL, or the URL the failure names
    bool asGet;
    const char* referer;
    bool credentials;
  } cases[] = {
      {"relative, 303", local, "http://a:1/x/y?q#f", "z?w#g", 303, 1, "", "http://a:1/x/z?w", true,
       "http://a:1/x/y?q", true},
      {"307 keeps the method", local, "http://a/x", "/y", 307, 1, "", "http://a/y", false,
       "http://a/x", true},
      {"no Referer from https to http", local, "https://a/x", "http://a/y", 302, 1, "",
       "http://a/y", true, "", false},
      {"Referer without credentials", local, "http://u:p@a/x", "/y", 302, 1, "", "http://u:p@a/y",
       true, "http://a/x", true},
      {"subdomain keeps credentials", local, "http://a.test/", "http://b.a.test/", 302, 1, "",
       "http://b.a.test/", true, "http://a.test/", true},
      {"other host", service, "http://a.test/", "http://b.a.test/", 302, 1, "", "http://b.a.test/",
       true, "", false},
      {"blanks escaped", service, "http://a/", "/a b?c d", 301, 1, "", "http://a/a%20b?c%20d",
       true, "", true},
      {"ws as http", handshake, "http://a/x", "wss://a/y", 307, 1, "", "https://a/y", false, "",
       true},
      {"ws refused elsewhere", service, "http://a/x", "ws://a/y", 307, 1,
       "unsupported URL scheme \"ws\"", "ws://a/y", false, "", true},
      {"tenth request", service, "http://a/", "/b", 302, 10, "stopped after 10 redirects",
       "http://a/b", false, "", true},
      {"bad escape", service, "http://a/", "/%zz", 302, 1,
       "failed to parse Location header \"/%zz\": invalid URL escape", "http://a/", false, "",
       true},
      {"unparsable", service, "http://a/", "http://[::1/", 302, 1,
       "failed to parse Location header \"http://[::1/\": missing ']' in host", "http://a/", false,
       "", true},
      {"no host", service, "http://a/", "http:///x", 302, 1, "the URL has no host", "http:///x",
       false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rule for each row, since a row that goes from https to http would otherwise deny
    // credentials to all rows after it.
    CredentialRule credentials(parsedUrl(c.from), c.rules.credentials);
    NextHop hop = nextHop(parsedUrl(c.from), c.location, c.status, c.requests, c.rules, credentials);
    EXPECT_EQ(hop.failure.value_or(""), c.failure);
    EXPECT_EQ(hop.url.str(), c.next);
    // A failed step returns before the remaining members are worked out, so the last three columns
    // of such a row are not compared.
    if (hop.failure) continue;
    EXPECT_EQ(hop.asGet, c.asGet);
    EXPECT_EQ(hop.referer, c.referer);
    EXPECT_EQ(hop.credentials, c.credentials);
  }
}

// A request that names its own Referer keeps it; once a redirect has gone from https to
// http, credentials never come back, not even to the first host.
TEST(RedirectStepTest, StateAcrossHops) {
  const RedirectRules local{.referer = true};
  // One rule for both hops, with "a" as the first host.
  CredentialRule credentials(parsedUrl("https://a/"));
  auto down = nextHop(parsedUrl("https://a/"), "http://a/1", 302, 1, local, credentials, true);
  EXPECT_EQ(down.referer, "");
  EXPECT_FALSE(down.credentials);
  // This hop goes from http to https on host "a", which alone would keep the credentials; the
  // false below comes from the downgrade remembered from the first hop.
  auto back = nextHop(down.url, "https://a/2", 302, 2, local, credentials);
  EXPECT_FALSE(back.credentials);
}

}  // namespace
}  // namespace ferrox
