#include "account/tunnels.hpp"

#include <gtest/gtest.h>

#include "support/fake_service.hpp"

namespace ferrox {
namespace {

using testing::FakeService;
using testing::HttpReply;
using testing::jsonReply;

TEST(TunnelsTest, ReadsTheListInOrder) {
  FakeService service;
  service.script("GET", "/api/tunnels", {jsonReply(200, R"({"tunnels":[
                    {"slug":"one","url":"https://one.example","connected_at":"2024-01-02T03:04:05Z","id":1,"port":3000},
                    {"SLUG":"two","Url":"https://two.example","connected_at":null}]} trailing text)")});
  auto tunnels = GetTunnels(service.url(), "key-1");
  ASSERT_TRUE(tunnels.ok()) << tunnels.error().text();
  ASSERT_EQ(tunnels->size(), 2u);
  EXPECT_EQ((*tunnels)[0].Slug, "one");
  EXPECT_EQ((*tunnels)[0].URL, "https://one.example");
  EXPECT_EQ((*tunnels)[0].ConnectedAt, "2024-01-02T03:04:05Z");
  EXPECT_EQ((*tunnels)[1].Slug, "two");
  EXPECT_EQ((*tunnels)[1].URL, "https://two.example");
  EXPECT_EQ((*tunnels)[1].ConnectedAt, "");

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer key-1");
}

TEST(TunnelsTest, EmptyLists) {
  for (const char* body : {R"({"tunnels":[]})", R"({"tunnels":null})", "{}", "null",
                           R"({"tunnels":[{"slug":"a"}],"tunnels":null})"}) {
    FakeService service;
    service.script("GET", "/api/tunnels", {jsonReply(200, body)});
    auto tunnels = GetTunnels(service.url(), "k");
    ASSERT_TRUE(tunnels.ok()) << body << ": " << tunnels.error().text();
    EXPECT_TRUE(tunnels->empty()) << body;
  }
}

TEST(TunnelsTest, Failures) {
  struct Case {
    HttpReply answer;
    const char* want;  // whole text, or the start of it when it ends in ": "
  } cases[] = {
      {jsonReply(401, R"({"tunnels":[]})"), "invalid or expired API key"},
      {jsonReply(403, R"({"error":"no"})"), "server returned 403"},
      {jsonReply(404, ""), "server returned 404"},
      {jsonReply(500, ""), "server returned 500"},
      {jsonReply(201, R"({"tunnels":[]})"), "server returned 201"},
      {jsonReply(200, ""), "failed to parse response: EOF"},
      {jsonReply(200, R"({"tunnels":[{"slug":"a","connected_at":5}]})"),
       "failed to parse response: "},
      {jsonReply(200, R"({"tunnels":{}})"), "failed to parse response: "},
      {jsonReply(200, R"({"tunnels":["x"]})"), "failed to parse response: "},
      {jsonReply(200, R"([])"), "failed to parse response: "},
      {jsonReply(200, R"({"tunnels":[)"), "failed to parse response: "},
      {jsonReply(200, R"({"tunnels":5,"tunnels":[]})"), "failed to parse response: "},
      {jsonReply(200, R"({"tunnels":[],"Tunnels":"x"})"), "failed to parse response: "},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.script("GET", "/api/tunnels", {c.answer});
    auto tunnels = GetTunnels(service.url(), "k");
    ASSERT_FALSE(tunnels.ok()) << c.want;
    std::string want = c.want;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(tunnels.error().text().starts_with(want)) << tunnels.error().text();
      EXPECT_GT(tunnels.error().text().size(), want.size());
      EXPECT_NE(tunnels.error().cause(), nullptr);
    } else {
      EXPECT_EQ(tunnels.error().text(), want);
    }
  }
}

TEST(TunnelsTest, RequestsThatGetNoAnswer) {
  auto empty = GetTunnels("", "k");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(),
            R"(request failed: GET "/api/tunnels": the URL has no scheme (http:// or https://))");

  FakeService service;
  service.script("GET", "/api/tunnels", {testing::noAnswer()});
  auto none = GetTunnels(service.url(), "k");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().text().starts_with("request failed: GET \"")) << none.error().text();

  auto badKey = GetTunnels(service.url(), "k\r\nX-Injected: 1");
  ASSERT_FALSE(badKey.ok());
  EXPECT_TRUE(badKey.error().text().ends_with(R"(invalid value for header "Authorization")"));
  EXPECT_EQ(badKey.error().text().find("Injected"), std::string::npos);

  auto unparsable = GetTunnels("http://[::1", "k");
  ASSERT_FALSE(unparsable.ok());
  EXPECT_TRUE(unparsable.error().text().starts_with("invalid URL")) << unparsable.error().text();
}

TEST(TunnelsTest, TrailingSlashGivesDoubleSlash) {
  FakeService service;
  service.script("GET", "//api/tunnels", {jsonReply(200, R"({"tunnels":[]})")});
  auto tunnels = GetTunnels(service.url() + "/", "k");
  ASSERT_TRUE(tunnels.ok()) << tunnels.error().text();
}

}  // namespace
}  // namespace ferrox
