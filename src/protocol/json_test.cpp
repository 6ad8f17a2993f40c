/*
 * Drives the JSON code through parse(), parseFirst(), quote(), appendString() and the functions
 * that look up members, mostly from tables of input and exact result. Error texts are compared
 * word for word, so rewording a message in the reader means changing a table here. Raw string
 * literals hand their backslashes to the parser as escapes, while ordinary literals put the bytes
 * themselves into the input. Literals that hold a NUL carry the s suffix, since a plain C string
 * would end at it.
 */
#include "protocol/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferrox::json {
namespace {

using namespace std::string_literals;

TEST(JsonTest, ParsesEveryKindOfValue) {
  auto v =
      parse(R"( {"s":"x","n":-12.5e+3,"t":true,"f":false,"z":null,"a":[1,[],{}],"o":{"k":"v"}} )");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->kind, Kind::Object);
  // Fatal if it fails, because the lookups below use the pointers from findMember() without
  // testing them for null.
  ASSERT_EQ(v->members.size(), 7u);
  EXPECT_EQ(findMember(*v, "s")->text, "x");
  EXPECT_EQ(findMember(*v, "n")->kind, Kind::Number);
  // A number keeps its spelling, here with the plus sign in the exponent; nothing is converted
  // until toInt64() is asked.
  EXPECT_EQ(findMember(*v, "n")->text, "-12.5e+3");
  EXPECT_TRUE(findMember(*v, "t")->boolean);
  EXPECT_EQ(findMember(*v, "f")->kind, Kind::Bool);
  EXPECT_FALSE(findMember(*v, "f")->boolean);
  EXPECT_EQ(findMember(*v, "z")->kind, Kind::Null);
  const Value* a = findMember(*v, "a");
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_EQ(a->items[1].kind, Kind::Array);
  EXPECT_EQ(a->items[2].kind, Kind::Object);
  EXPECT_EQ(findMember(*findMember(*v, "o"), "k")->text, "v");
  EXPECT_EQ(findMember(*v, "missing"), nullptr);
  EXPECT_EQ(findMember(*a, "s"), nullptr);  // not an object
}

TEST(JsonTest, DecodesStrings) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair
      {R"("\u0000")", "\0"s},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Unpaired surrogates and invalid bytes read as U+FFFD, one per byte.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"\xe9\"", "\xef\xbf\xbd"},
      {"\"a\xff\xfe"
       "b\"",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut-off sequence
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().text();
    EXPECT_EQ(v->kind, Kind::String);
    EXPECT_EQ(v->text, c.want) << c.json;
  }
  // Keys get the same treatment.
  auto v = parse("{\"k\xe9y\":1}");
  ASSERT_TRUE(v);
  // The stray byte is replaced within the key, and the letters around it survive.
  EXPECT_EQ(v->members[0].first, "k\xef\xbf\xbdy");
}

TEST(JsonTest, RejectsMalformedText) {
  struct Case {
    std::string json, error;
  };
  // The character named in a message is the one where reading stopped, not always the one a person
  // would blame: "01" fails on the 1, because the 0 alone is a complete number, and "[1,]" on the
  // bracket, where a value was due.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":"x)", "unexpected end of JSON input"},
      {R"({"a":1,)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"null x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e3", "invalid character 'e' in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {"{}\0"s, "invalid character '\\x00' after top-level value"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    // Fatal, so that error() is not asked of a result that succeeded.
    ASSERT_FALSE(v) << c.json;
    EXPECT_EQ(v.error().text(), c.error) << c.json;
  }
}

TEST(JsonTest, LimitsNesting) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still allowed: 1000 nested arrays parse, and 1001 do not.
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "exceeded max depth");

  // Far deeper than any stack allows, and unterminated.
  std::string hostile;
  // Each round opens one more object, so the reader gives up at the 1001st brace and never gets
  // near the end. Only the failure is checked, since surviving the input is the point.
  for (int i = 0; i < 1'000'000; ++i) hostile += "{\"a\":";
  EXPECT_FALSE(parse(hostile));
}

TEST(JsonTest, ParseFirstReadsOnlyTheFirstValue) {
  struct Case {
    std::string json;
    bool ok;
    std::string error;
  };
  // The first three inputs would fail in parse(), which rejects anything after the value. The last
  // shows that the first value itself must still be complete.
  const Case cases[] = {
      {R"({"a":1} trailing text)", true, ""},
      {R"({"a":1}{"a":2})", true, ""},
      {"null <html>", true, ""},
      {"", false, "EOF"},
      {" \r\n\t", false, "EOF"},
      {"<html>", false, "invalid character '<' looking for beginning of value"},
      {R"({"a":)", false, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto v = parseFirst(c.json);
    EXPECT_EQ(v.ok(), c.ok) << c.json;
    if (!v) {
      EXPECT_EQ(v.error().text(), c.error) << c.json;
    }
  }
  auto v = parseFirst(R"({"a":1}{"a":2})");
  ASSERT_TRUE(v);
  // The 1 comes from the first object; the second was never read.
  EXPECT_EQ(findMember(*v, "a")->text, "1");
}

TEST(JsonTest, FindsMembersIgnoringCaseLastOneWins) {
  auto v = parse(R"({"Type":"a","other":1,"TYPE":"b","type_":"c"})");
  ASSERT_TRUE(v);
  // "TYPE" stands later in the document than "Type", so its value wins whatever the case of the
  // key asked for.
  EXPECT_EQ(findMember(*v, "type")->text, "b");
  EXPECT_EQ(findMember(*v, "TyPe")->text, "b");
  // Keys are compared whole: neither a prefix such as "typ" nor the longer "type_" counts as a
  // match.
  EXPECT_EQ(findMember(*v, "typ"), nullptr);
  EXPECT_EQ(v->members.size(), 4u);  // duplicates are kept in the tree
}

TEST(JsonTest, ConvertsIntegerLiterals) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> want;
  };
  // Both ends of the 64-bit range are tried together with the first value beyond each. 3000.0 is
  // refused although it is whole, because the decision rests on the spelling, and a number in
  // quotes is a String.
  const Case cases[] = {
      {"3000", 3000},
      {"-0", 0},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"3000.5", std::nullopt},
      {"3000.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"3000\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(toInt64(*v), c.want) << c.json;
  }
}

TEST(JsonTest, StrictReadersRejectWrongTypes) {
  auto v = parse(R"({"name":"a","NAME":null,"port":8080,"Port":null,"id":5,"n":[],"big":1e3})");
  ASSERT_TRUE(v);
  std::string name = "old";
  EXPECT_TRUE(readString(*v, "name", name));
  EXPECT_EQ(name, "a");  // a later null keeps the value

  std::int64_t port = 0;
  EXPECT_TRUE(readInt64(*v, "port", port));
  // The null under "Port" comes after the 8080 and does not reset it.
  EXPECT_EQ(port, 8080);

  std::string s;
  auto r = readString(*v, "id", s);
  ASSERT_FALSE(r);
  // The message shows the key as the caller spelled it, followed by the type found.
  EXPECT_EQ(r.error().text(), "\"id\" is a number, not a string");
  r = readString(*v, "n", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "\"n\" is an array, not a string");
  r = readInt64(*v, "name", port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "\"name\" is a string, not an integer");
  r = readInt64(*v, "big", port);
  ASSERT_FALSE(r);
  // Here the type is right but the literal is not an integer, so the message quotes the literal
  // instead of naming a kind.
  EXPECT_EQ(r.error().text(), "\"big\" is 1e3, not a 64-bit integer");

  // A wrong type counts even when a later duplicate has the right one.
  auto dup = parse(R"({"id":5,"id":"x"})");
  ASSERT_TRUE(dup);
  // The 5 already ends the call with an error, before the string after it is looked at.
  EXPECT_FALSE(readString(*dup, "id", s));

  // Missing members leave the field alone.
  s = "keep";
  EXPECT_TRUE(readString(*v, "absent", s));
  EXPECT_EQ(s, "keep");
}

TEST(JsonTest, LenientReaderTreatsOtherTypesAsEmpty) {
  auto v = parse(R"({"code":"abc","CODE":5,"token":null,"key":{},"error":"e1","Error":"e2"})");
  ASSERT_TRUE(v);
  // The number under "CODE" comes later but is passed over, so the earlier string still counts.
  EXPECT_EQ(stringOrEmpty(*v, "code"), "abc");
  EXPECT_EQ(stringOrEmpty(*v, "token"), "");
  EXPECT_EQ(stringOrEmpty(*v, "key"), "");
  EXPECT_EQ(stringOrEmpty(*v, "error"), "e2");
  EXPECT_EQ(stringOrEmpty(*v, "missing"), "");
  // A default Value is Null, not an object, and is treated as having no members.
  EXPECT_EQ(stringOrEmpty(Value{}, "code"), "");
}

TEST(JsonTest, WriterEscapes) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
      {"\0"s, R"("\u0000")"},
      {"<a href=x>&</a>", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"caf\xe9", R"("caf\ufffd")"},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.want) << c.text;
    // What the writer writes, the reader reads back (invalid bytes as U+FFFD).
    auto back = parse(c.want);
    ASSERT_TRUE(back) << c.want;
  }
  std::string out = "x:";
  appendString(out, "a<");
  // The "x:" in front shows that appendString() adds to the buffer and does not clear it.
  EXPECT_EQ(out, R"(x:"a\u003c")");
}

TEST(JsonTest, RoundTripsEveryByte) {
  std::string text;
  for (int i = 0; i < 256; ++i) text.push_back(static_cast<char>(i));
  text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8";
  auto v = parse(quote(text));
  ASSERT_TRUE(v);
  std::string want = text.substr(0, 128);
  // In ascending order none of these 128 bytes is followed by a continuation byte that would
  // complete a sequence, so each one is replaced separately. The valid sequences appended after
  // them come back unchanged.
  for (int i = 128; i < 256; ++i) want += "\xef\xbf\xbd";
  want += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8";
  EXPECT_EQ(v->text, want);
}

// The reader scans runs of plain bytes many at a time; a byte that ends a run must be
// seen wherever it falls within a step.
TEST(JsonTest, FindsSpecialBytesAtEveryOffset) {
  struct Case {
    std::string raw;   // as it stands in the literal
    std::string want;  // decoded; empty: the literal is malformed
  };
  // The bytes sit at the edges of the signed comparison in the scan: 0x7F is the largest positive
  // value, 0x80 the most negative, and 0x1F lies just below the space.
  const Case cases[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\x7f", "\x7f"},
      {"\xff", "\xef\xbf\xbd"},
      {"\x80", "\xef\xbf\xbd"},
      {"\x01", ""},
      {"\x1f", ""},
  };
  for (const auto& c : cases) {
    // Forty offsets cover every position in a 16-byte step at least twice, and in an 8-byte step
    // five times.
    for (std::size_t before = 0; before < 40; ++before) {
      // The tail is 21 to 37 bytes long, so a full 16-byte step still fits where the special byte
      // stands, and the wide scan has to find it, not the loop for the remainder.
      const std::string head(before, 'a'), tail(37 - before % 17, 'b');
      auto v = parse("\"" + head + c.raw + tail + "\"");
      SCOPED_TRACE(testing::PrintToString(c.raw) + " after " + std::to_string(before));
      if (c.want.empty()) {
        EXPECT_FALSE(v);
        continue;
      }
      ASSERT_TRUE(v);
      EXPECT_EQ(v->text, head + c.want + tail);
    }
  }
}

TEST(JsonTest, HandlesLongStrings) {
  std::string body(14'000'000, 'A');
  // '+' is plain for both reader and writer, so the body stays one unbroken run of 14 million
  // bytes.
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = '+';
  std::string doc = R"({"type":"request","body":)" + quote(body) + "}";
  // The 28 are 25 characters before the body, its two quotes and the closing brace; a single
  // escape would make the document longer.
  EXPECT_EQ(doc.size(), body.size() + 28);
  auto v = parse(doc);
  ASSERT_TRUE(v);
  // Compared with == inside EXPECT_TRUE so that a failure does not print both strings of 14
  // million characters.
  EXPECT_TRUE(findMember(*v, "body")->text == body);
}

}  // namespace
}  // namespace ferrox::json
