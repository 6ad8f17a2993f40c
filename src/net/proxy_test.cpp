/*
 * Checks proxyForURL() through the real environment variables, mostly with tables of cases. Each
 * case builds a ProxyEnv, which clears the proxy variables, sets its own and puts the old ones
 * back at the end of its scope, so neither the machine's settings nor an earlier case can change a
 * result. The environment belongs to the whole process, so cases must not run in parallel threads.
 */
#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace ferrox {
namespace {

// Only the variables named here are cleared and restored. One that the code reads but this list
// lacks would let the machine's own setting into the tests, and one that a case sets would stay
// set.
const char* const kProxyVars[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                  "https_proxy", "NO_PROXY",   "no_proxy"};

// Sets exactly the given proxy variables for one case and restores the rest afterwards.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : kProxyVars) {
      // A variable that is set but empty is saved too, and comes back as empty rather than unset.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnv() {
    // Clears first, because a variable the case set may not have existed before and so has no
    // entry in saved_.
    for (const char* name : kProxyVars) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

struct Case {
  // Printed when the row fails, since all rows of a table share one assertion.
  const char* what;
  std::map<std::string, std::string> env;
  const char* url;
  // The proxy URL expected, or "" for a direct connection.
  const char* want;
};

TEST(ProxyTest, ChoosesProxyByScheme) {
  const Case cases[] = {
      {"no variables", {}, "https://api.example.com/x", ""},
      {"https upper", {{"HTTPS_PROXY", "http://p:1"}}, "https://api.example.com/x", "http://p:1"},
      {"https lower", {{"https_proxy", "http://p:2"}}, "https://api.example.com/x", "http://p:2"},
      {"upper wins",
       {{"HTTPS_PROXY", "http://u:1"}, {"https_proxy", "http://l:1"}},
       "https://api.example.com/",
       "http://u:1"},
      {"empty upper falls back",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l:1"}},
       "https://api.example.com/",
       "http://l:1"},
      {"wss uses https proxy",
       {{"HTTPS_PROXY", "http://p:1"}},
       "wss://api.example.com/t",
       "http://p:1"},
      {"http ignores https proxy", {{"HTTPS_PROXY", "http://p:1"}}, "http://api.example.com/", ""},
      {"http upper", {{"HTTP_PROXY", "http://p:3"}}, "http://api.example.com/", "http://p:3"},
      {"ws lower", {{"http_proxy", "http://p:4"}}, "ws://api.example.com/", "http://p:4"},
      {"https ignores http proxy", {{"HTTP_PROXY", "http://p:3"}}, "https://api.example.com/", ""},
      {"bare host:port gets a scheme",
       {{"HTTPS_PROXY", "proxy.local:3128"}},
       "https://api.example.com/",
       "http://proxy.local:3128"},
      {"other scheme", {{"HTTP_PROXY", "http://p:3"}}, "ftp://api.example.com/", ""},
      {"unparsable url", {{"HTTP_PROXY", "http://p:3"}}, "/api/tunnels", ""},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the old variables are back before the next row saves
    // them.
    ProxyEnv env(c.env);
    EXPECT_EQ(proxyForURL(c.url), c.want) << c.what;
  }
}

TEST(ProxyTest, NeverProxiesLoopback) {
  // Both proxies are set and NO_PROXY is not, so an empty result for these URLs can come only from
  // the loopback rule.
  ProxyEnv env({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}});
  for (const char* url : {"http://localhost:3000/", "https://LOCALHOST/", "http://app.localhost/",
                          "http://127.0.0.1:8080/", "http://127.1.2.3/", "http://[::1]:80/",
                          "ws://[::ffff:127.0.0.1]/"})
    EXPECT_EQ(proxyForURL(url), "") << url;
  EXPECT_EQ(proxyForURL("http://localhost.example.com/"), "http://p:1");
  EXPECT_EQ(proxyForURL("http://128.0.0.1/"), "http://p:1");
}

TEST(ProxyTest, NoProxyExclusions) {
  const Case cases[] = {
      {"star", {{"NO_PROXY", "*"}}, "https://api.example.com/", ""},
      {"domain itself", {{"NO_PROXY", "example.com"}}, "https://example.com/", ""},
      {"domain covers subdomain", {{"NO_PROXY", "example.com"}}, "https://api.example.com/", ""},
      {"leading dot covers domain", {{"NO_PROXY", ".example.com"}}, "https://example.com/", ""},
      {"leading dot covers subdomain",
       {{"NO_PROXY", ".example.com"}},
       "https://a.example.com/",
       ""},
      {"suffix is not a subdomain",
       {{"NO_PROXY", "example.com"}},
       "https://badexample.com/",
       "http://p:1"},
      {"list with blanks and case",
       {{"no_proxy", "other.org , EXAMPLE.com"}},
       "https://Api.Example.com/",
       ""},
      {"matching port", {{"NO_PROXY", "example.com:443"}}, "https://example.com/", ""},
      {"other port", {{"NO_PROXY", "example.com:8443"}}, "https://example.com/", "http://p:1"},
      {"ip", {{"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.3/", ""},
      {"cidr", {{"NO_PROXY", "10.0.0.0/8"}}, "https://10.200.0.1:9000/", ""},
      {"cidr miss", {{"NO_PROXY", "10.0.0.0/8"}}, "https://11.0.0.1/", "http://p:1"},
      {"v6 cidr", {{"NO_PROXY", "fd00::/8"}}, "https://[fd12::1]/", ""},
      {"v6 with port", {{"NO_PROXY", "[fd12::1]:443"}}, "https://[fd12::1]/", ""},
      {"upper wins over lower",
       {{"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
       "https://example.com/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    // A copy, because the table is const. Without a proxy set here each result would be "", and
    // the exclusion rows would pass without testing anything.
    auto vars = c.env;
    vars["HTTPS_PROXY"] = "http://p:1";
    ProxyEnv env(vars);
    EXPECT_EQ(proxyForURL(c.url), c.want) << c.what;
  }
}

}  // namespace
}  // namespace ferrox
