/*
 * Feeds hand-built heads to routeRequest and checks the outcome, with no socket or loop involved.
 * A table gives each head either the status of its refusal or the endpoint, id and body limit of
 * its route.
 */
#include "inspect/route.hpp"

#include <gtest/gtest.h>

namespace ferrox {
namespace {

// The head alone decides, and a request refused for who sent it is refused before the
// size of its body counts: a hostile page learns nothing from a 413.
TEST(RouteTest, DecidesFromTheHeadAndBoundsEveryBody) {
  auto address = parseListenAddress("127.0.0.1:4040");
  ASSERT_TRUE(address.ok());
  // Holds a reference to the parsed address, so `address` has to outlive it.
  const InspectorIdentity self{*address, 4040, "s3cret"};
  using Endpoint = Route::Endpoint;
  // Above the small limit of 4096 but below the 16,777,216 of a replay, so it is too large for
  // every route except a replay.
  constexpr std::uint64_t kLarge = 16'000'000;
  constexpr std::uint64_t kReplayLimit = 16u << 20;
  struct Case {
    const char* name;
    RoutingHead head;
    int refused;  // the status, or 0 when routed
    Endpoint endpoint = Endpoint::Page;
    std::uint64_t id = 0;
    std::uint64_t bodyLimit = 0;  // 0: the small limit
  };
  // Builds a head whose Host is right, so a case spells out only what it varies. By default it
  // holds the token and no origin, which is enough for a GET but not for a POST.
  const auto own = [](const char* method, const char* target,
                      std::optional<std::uint64_t> length = std::nullopt,
                      std::string_view token = "s3cret", std::string_view origin = "") {
    return RoutingHead{method, target, "127.0.0.1:4040", token, origin, length};
  };
  // PUT with a large body gives 405 and not 413, because the size is compared only once a route is
  // found. A chunked body has no length to compare, so it is routed, and the limit travels with
  // the route. "3x" starts with a number but does not end with it, so it is no id.
  const Case cases[] = {
      {"a rebound name with a large body",
       {"POST", "/api/exchanges/1/replay", "evil.example:4040", "", "http://evil.example:4040",
        kLarge},
       403},
      {"no token with a large body",
       own("POST", "/api/exchanges/1/replay", kLarge, "", "http://127.0.0.1:4040"), 403},
      {"another origin with a large body",
       own("POST", "/api/exchanges/1/replay", kLarge, "s3cret", "http://evil.example"), 403},
      {"a method the page never uses, with a large body", own("PUT", "/", kLarge), 405},
      {"a replay",
       own("POST", "/api/exchanges/7/replay", kLarge, "s3cret", "http://127.0.0.1:4040"), 0,
       Endpoint::Replay, 7, kReplayLimit},
      {"a replay over the limit",
       own("POST", "/api/exchanges/7/replay", kReplayLimit + 1, "s3cret", "http://127.0.0.1:4040"),
       413},
      {"a replay with a chunked body",
       own("POST", "/api/exchanges/7/replay", std::nullopt, "s3cret", "http://127.0.0.1:4040"), 0,
       Endpoint::Replay, 7, kReplayLimit},
      {"a clear", own("POST", "/api/clear", 0, "s3cret", "http://127.0.0.1:4040"), 0,
       Endpoint::Clear},
      {"a clear with a body", own("POST", "/api/clear", 5000, "s3cret", "http://127.0.0.1:4040"),
       413},
      {"the page", own("GET", "/", std::nullopt, ""), 0, Endpoint::Page},
      {"the page with a body", own("GET", "/", kLarge, ""), 413},
      {"a file of the page", own("GET", "/app.js", std::nullopt, ""), 0, Endpoint::Asset},
      {"the page's template", own("GET", "/index.html", std::nullopt, ""), 404},
      {"events, the token in the query", own("GET", "/api/events?token=s3cret", std::nullopt, ""),
       0, Endpoint::Events},
      {"a detail", own("GET", "/api/exchanges/12"), 0, Endpoint::Detail, 12},
      {"an answer body", own("GET", "/api/exchanges/3/answer/body"), 0, Endpoint::AnswerBody, 3},
      {"no number", own("GET", "/api/exchanges/3x"), 404},
      {"no such action", own("GET", "/api/exchanges/3/other"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routed = routeRequest(c.head, self);
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(routed));
      EXPECT_EQ(std::get<Refusal>(routed).status, c.refused);
      continue;
    }
    // The message is evaluated only when the assertion fails, which is when a Refusal is there to
    // be read.
    ASSERT_TRUE(std::holds_alternative<Route>(routed)) << std::get<Refusal>(routed).reason;
    const auto& route = std::get<Route>(routed);
    EXPECT_EQ(route.endpoint, c.endpoint);
    EXPECT_EQ(route.id, c.id);
    // 4096 is the default of Route, which the endpoints other than a replay leave unchanged.
    EXPECT_EQ(route.bodyLimit, c.bodyLimit ? c.bodyLimit : 4096u);
    // An asset is set for the files of the page and stays null for every other endpoint, the page
    // itself included.
    EXPECT_EQ(route.asset != nullptr, c.endpoint == Endpoint::Asset);
  }
}

}  // namespace
}  // namespace ferrox
