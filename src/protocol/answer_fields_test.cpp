#include "protocol/answer_fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/messages.hpp"

namespace ferrox {
namespace {

// Fields as the local hop hands them on: names made canonical, those of one name joined
// in the order they came, written in the order of their names, byte for byte as the
// message of a map of the same fields.
TEST(AnswerFieldsTest, WriteAsTheMapOfTheSameFields) {
  AnswerFields fields;
  fields.add("x-multi", "one");
  fields.add("set-cookie", "a=1");
  fields.add("ETag", "\"v1\"");
  fields.add("Set-Cookie", "b=2");
  fields.add("X-MULTI", "two");
  fields.add("WWW-authenticate", "Basic");
  fields.add("X-Empty", "");
  fields.add("X-Quote", "say \"hi\"\\");
  fields.order();
  const HeaderMap expected{
      {"Etag", "\"v1\""}, {"Set-Cookie", "a=1, b=2"}, {"Www-Authenticate", "Basic"},
      {"X-Empty", ""},    {"X-Multi", "one, two"},    {"X-Quote", "say \"hi\"\\"}};
  EXPECT_EQ(fields.toMap(), expected);
  EXPECT_EQ(fields.value("Set-Cookie"), "a=1, b=2");
  EXPECT_EQ(fields.value("Vary"), std::nullopt);

  std::string flat, fromMap;
  encodeResponseTo(flat, "r1", 200, fields, "body");
  encodeResponseTo(fromMap, "r1", 200, expected, "body");
  EXPECT_EQ(flat, fromMap);

  // A name set anew takes its place in the order; one erased is gone with all its values.
  fields.set("Location", "/there");
  fields.set("X-Multi", "three");
  fields.erase("Set-Cookie");
  HeaderMap changed = expected;
  changed["Location"] = "/there";
  changed["X-Multi"] = "three";
  changed.erase("Set-Cookie");
  EXPECT_EQ(fields.toMap(), changed);
  flat.clear();
  fromMap.clear();
  encodeResponseTo(flat, "r2", 302, fields, "");
  encodeResponseTo(fromMap, "r2", 302, changed, "");
  EXPECT_EQ(flat, fromMap);

  // A map's fields are taken as it spells and orders them.
  const HeaderMap made{{"Content-Type", "text/plain"}, {"WWW-Authenticate", "Basic"}};
  EXPECT_EQ(AnswerFields::of(made).toMap(), made);
  flat.clear();
  fromMap.clear();
  encodeResponseTo(flat, "r3", 401, AnswerFields::of(made), "");
  encodeResponseTo(fromMap, "r3", 401, made, "");
  EXPECT_EQ(flat, fromMap);
}

}  // namespace
}  // namespace ferrox
