#include "net/url.hpp"

#include <gtest/gtest.h>

namespace ferrox {
namespace {

std::string resolve(const std::string& base, const std::string& reference) {
  auto b = parseUrl(base);
  auto r = parseUrl(reference);
  if (!b || !r) return "<error>";
  return resolveReference(*b, *r).str();
}

TEST(UrlTest, SplitsIntoParts) {
  auto url = parseUrl("HTTP://user:pw@[::1]:8080/a/b?q=1&u=http://x#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "HTTP");
  EXPECT_EQ(url->userinfo, "user:pw");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->bareHost(), "::1");
  EXPECT_EQ(url->port, "8080");
  EXPECT_EQ(url->hostPort(), "[::1]:8080");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1&u=http://x");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->str(), "HTTP://user:pw@[::1]:8080/a/b?q=1&u=http://x#frag");
}

// The examples of RFC 3986, section 5.4, and references that once went wrong: a "://"
// in the query of a relative reference, and a reference that is only a query.
TEST(UrlTest, ResolvesReferences) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"next?u=http://other/x", "http://a/b/c/next?u=http://other/x"},
      {"?page=2", "http://a/b/c/d;p?page=2"},
      {"HTTPS://B:8443/x/../y", "HTTPS://B:8443/y"},
  };
  for (const auto& [reference, want] : cases)
    EXPECT_EQ(resolve(base, reference), want) << reference;
  EXPECT_EQ(resolve("http://h:1", "x"), "http://h:1/x");
}

TEST(UrlTest, RefusesMalformedURLs) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[::1/x", "missing ']' in host"},
      {"http://h:99999/", "invalid port \"99999\""},
      {"http://h:8x/", "invalid port \"8x\""},
      {"http://[::1]x/", "invalid character after host \"x\""},
      {"http://h/a\nb", "invalid control character in URL"},
      {":x", "missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [text, why] : cases) {
    auto url = parseUrl(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error().text(), why) << text;
  }
}

TEST(UrlTest, RedactsThePasswordOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:s3cret@127.0.0.1:1/x", "http://user:***@127.0.0.1:1/x"},
      {"https://u:p@ss@h?q=http://a:b@c", "https://u:***@h?q=http://a:b@c"},
      {"ws://:pw@h", "ws://:***@h"},
      {"http://user@h/a:b@c", "http://user@h/a:b@c"},
      {"http://h/path?x=1", "http://h/path?x=1"},
      {"//u:p@h", "//u:***@h"},
      {"not a url: a@b", "not a url: a@b"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(redactedUrl(text), shown) << text;
}

TEST(UrlTest, PercentDecode) {
  EXPECT_EQ(percentDecode("a%20b%3a%zz%4+"), "a b:%zz%4+");
  // In form data "+" is a blank, and an escaped "+" stays a "+".
  EXPECT_EQ(formDecode("a+b%2B%zz"), "a b+%zz");
}

}  // namespace
}  // namespace ferrox
