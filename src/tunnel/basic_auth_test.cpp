/*
 * Checks which credential strings are accepted, with the exact text of each refusal, then which
 * request headers a parsed value admits. Encoded values are built with base64Encode, so the cases
 * read as plain user names and passwords. The stripping of the field is checked last.
 */
#include "tunnel/basic_auth.hpp"

#include <gtest/gtest.h>

#include "protocol/base64.hpp"

namespace ferrox {
namespace {

TEST(BasicAuthTest, ParsesUserColonPassword) {
  const std::pair<const char*, const char*> refused[] = {
      {"nocolon", "credentials must be USER:PASS, with a colon after the user name"},
      {"user:", "the password must not be empty"},
      {"user:\n", "the password must not be empty"},
      {"us\ter:pw", "credentials must not hold control characters"},
  };
  for (const auto& [value, why] : refused) {
    auto parsed = BasicAuth::parse(value);
    ASSERT_FALSE(parsed.ok()) << value;
    EXPECT_EQ(parsed.error().text(), why);
  }
  // The password may hold colons; a file's final line end is not part of it.
  auto fromFile = BasicAuth::parse("ann:a:b\r\n");
  // Stops here on a refusal, because the next line dereferences the result.
  ASSERT_TRUE(fromFile.ok());
  EXPECT_TRUE(fromFile->admits({{"Authorization", "Basic " + base64Encode("ann:a:b")}}));
}

TEST(BasicAuthTest, AdmitsOnlyTheRightCredentials) {
  auto auth = BasicAuth::parse("ann:s3cret");
  ASSERT_TRUE(auth.ok());
  const std::string right = base64Encode("ann:s3cret");
  // Each refused case differs from an accepted one in one respect: the password, the user, the
  // scheme, a missing value or bad Base64. The accepted variant mixes letter case and adds spaces.
  struct Case {
    HeaderMap headers;
    bool admitted;
  } cases[] = {
      {{}, false},
      {{{"Authorization", "Basic " + right}}, true},
      {{{"authorization", "bAsIc  " + right + " "}}, true},
      {{{"Authorization", "Basic " + base64Encode("ann:wrong")}}, false},
      {{{"Authorization", "Basic " + base64Encode("bob:s3cret")}}, false},
      {{{"Authorization", "Bearer " + right}}, false},
      {{{"Authorization", "Basic"}}, false},
      {{{"Authorization", "Basic not*base64"}}, false},
  };
  for (const auto& c : cases) {
    // An empty map has no first entry to print, hence "none".
    EXPECT_EQ(auth->admits(c.headers), c.admitted)
        << (c.headers.empty() ? "none" : c.headers.begin()->second);
  }
  // The value "x" is no valid credential, yet the field still goes; the other entry stays.
  HeaderMap headers{{"authorization", "x"}, {"Accept", "*/*"}};
  BasicAuth::strip(headers);
  EXPECT_EQ(headers, (HeaderMap{{"Accept", "*/*"}}));
}

}  // namespace
}  // namespace ferrox
