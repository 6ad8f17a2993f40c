/*
 * Pins the spelling canonicalHeaderName gives: one capital per hyphen-separated part, doubled
 * hyphens kept, an empty name left empty, and a name holding a space untouched.
 */
#include "protocol/http_fields.hpp"

#include <gtest/gtest.h>

namespace ferrox {
namespace {

TEST(HttpFieldsTest, CanonicalHeaderNames) {
  EXPECT_EQ(canonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderName("ETAG"), "Etag");
  EXPECT_EQ(canonicalHeaderName("x-b--c"), "X-B--C");
  EXPECT_EQ(canonicalHeaderName("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(canonicalHeaderName("bad name"), "bad name");
  EXPECT_EQ(canonicalHeaderName(""), "");
}

}  // namespace
}  // namespace ferrox
