#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/base64.hpp"

namespace ferrox {
namespace {

using namespace std::string_literals;

ResponseMessage response(std::string id, std::int64_t status, HeaderMap headers = {},
                         std::string body = {}) {
  ResponseMessage m;
  m.RequestID = std::move(id);
  m.Status = status;
  m.Headers = std::move(headers);
  m.Body = std::move(body);
  return m;
}

RequestMessage request(std::string id, std::string method, std::string path, HeaderMap headers = {},
                       std::string body = {}) {
  return {"request",       std::move(id),      std::move(method),
          std::move(path), std::move(headers), std::move(body)};
}

TEST(MessagesTest, EncodesResponsesExactly) {
  struct Case {
    const char* name;
    ResponseMessage message;
    std::string want;
  };
  const Case cases[] = {
      {"minimal", response("abc", 200), R"({"type":"response","request_id":"abc","status":200})"},
      {"empty request id", response("", 502),
       R"({"type":"response","request_id":"","status":502})"},
      {"negative and large status", response("x", -9223372036854775807 - 1),
       R"({"type":"response","request_id":"x","status":-9223372036854775808})"},
      {"header order",
       response("r", 201,
                {{"X-B", "2"}, {"Content-Type", "text/plain"}, {"X-A", "1"}, {"date", "d"}},
                "aGk="),
       R"({"type":"response","request_id":"r","status":201,)"
       R"("headers":{"Content-Type":"text/plain","X-A":"1","X-B":"2","date":"d"},"body":"aGk="})"},
      {"escaped header values",
       response("r1", 200, {{"X-Html", "<b>&</b>"}, {"X-Latin", "caf\xe9"}}),
       R"({"type":"response","request_id":"r1","status":200,)"
       R"("headers":{"X-Html":"\u003cb\u003e\u0026\u003c/b\u003e","X-Latin":"caf\ufffd"}})"},
      {"escaped request id", response("a\"b\\c\n\xe2\x80\xa8", 200),
       R"({"type":"response","request_id":"a\"b\\c\n\u2028","status":200})"},
      {"empty header value", response("r", 204, {{"X-Empty", ""}}),
       R"({"type":"response","request_id":"r","status":204,"headers":{"X-Empty":""}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeResponse(c.message), c.want) << c.name;
  }
}

TEST(MessagesTest, EncodesServiceMessagesLeavingOutEmptyMembers) {
  EXPECT_EQ(encodeRequest(request("", "", "")), R"({"type":"request"})");
  EXPECT_EQ(encodeRequest(request("1", "POST", "/a?b=<c>", {{"Accept", "*/*"}}, "eA==")),
            R"({"type":"request","request_id":"1","method":"POST","path":"/a?b=\u003cc\u003e",)"
            R"("headers":{"Accept":"*/*"},"body":"eA=="})");
  EXPECT_EQ(encodeTunnelReady({"tunnel_ready", "https://a.example", "a"}),
            R"({"type":"tunnel_ready","url":"https://a.example","slug":"a"})");
  EXPECT_EQ(encodeError({"error", "quota & limits"}),
            R"({"type":"error","message":"quota \u0026 limits"})");
  EXPECT_EQ(encodeError({"error", ""}), R"({"type":"error"})");
}

TEST(MessagesTest, ReadsRequests) {
  struct Case {
    const char* name;
    std::string json;
    RequestMessage want;
  };
  const Case cases[] = {
      {"full",
       R"({"type":"request","request_id":"r1","method":"GET","path":"/x?y=1",)"
       R"("headers":{"Accept":"*/*","X-Two":"b"},"body":"aGk="})",
       {"request", "r1", "GET", "/x?y=1", {{"Accept", "*/*"}, {"X-Two", "b"}}, "aGk="}},
      {"no headers, no body",
       R"({"type":"request","request_id":"r","method":"GET","path":"/"})",
       {"request", "r", "GET", "/", {}, ""}},
      {"empty body", R"({"type":"request","body":""})", {"request", "", "", "", {}, ""}},
      {"other letter case",
       R"({"TYPE":"request","Request_ID":"r2","Method":"PUT","PATH":"/p"})",
       {"request", "r2", "PUT", "/p", {}, ""}},
      {"exact and folded keys, later wins",
       R"({"type":"a","Type":"b"})",
       {"b", "", "", "", {}, ""}},
      {"extra members skipped",
       R"({"type":"request","extra":{"deep":[1,{"x":null}]},"n":1.5e9,"b":true,"a":[],"request_id":"r"})",
       {"request", "r", "", "", {}, ""}},
      {"null strings",
       R"({"type":null,"request_id":null,"method":"GET","path":null,"body":null})",
       {"", "", "GET", "", {}, ""}},
      {"null keeps earlier value",
       R"({"method":"GET","method":null})",
       {"", "", "GET", "", {}, ""}},
      {"headers null", R"({"headers":null})", {}},
      {"header entry null",
       R"({"headers":{"X-A":null,"X-B":"b"}})",
       {"", "", "", "", {{"X-A", ""}, {"X-B", "b"}}, ""}},
      {"repeated header name",
       R"({"headers":{"X-A":"1","X-A":"2"}})",
       {"", "", "", "", {{"X-A", "2"}}, ""}},
      {"second headers member merges",
       R"({"headers":{"A":"1","B":"2"},"Headers":{"B":"3","C":"4"}})",
       {"", "", "", "", {{"A", "1"}, {"B", "3"}, {"C", "4"}}, ""}},
      {"headers null after entries", R"({"headers":{"A":"1"},"headers":null})", {}},
      {"names differing in case kept apart",
       R"({"headers":{"x-a":"1","X-A":"2"}})",
       {"", "", "", "", {{"X-A", "2"}, {"x-a", "1"}}, ""}},
      {"escapes and invalid bytes",
       "{\"path\":\"/\\u00e9\xe9\",\"headers\":{\"K\xff\":\"\\ud800\"}}",
       {"", "", "", "/\xc3\xa9\xef\xbf\xbd", {{"K\xef\xbf\xbd", "\xef\xbf\xbd"}}, ""}},
      {"top-level null", "null", {}},
      {"white space around", " \r\n\t{\"type\":\"request\"} \n", {"request", "", "", "", {}, ""}},
  };
  for (const auto& c : cases) {
    auto m = decodeRequest(c.json);
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->Type, c.want.Type) << c.name;
    EXPECT_EQ(m->RequestID, c.want.RequestID) << c.name;
    EXPECT_EQ(m->Method, c.want.Method) << c.name;
    EXPECT_EQ(m->Path, c.want.Path) << c.name;
    EXPECT_EQ(m->Headers, c.want.Headers) << c.name;
    EXPECT_EQ(m->Body, c.want.Body) << c.name;
  }
}

TEST(MessagesTest, RejectsMalformedRequests) {
  struct Case {
    std::string json, error;
  };
  const Case cases[] = {
      {R"({"type":"request","request_id":42})", "\"request_id\" is a number, not a string"},
      {R"({"type":"request","Request_Id":{}})", "\"request_id\" is an object, not a string"},
      {R"({"method":true})", "\"method\" is a boolean, not a string"},
      {R"({"request_id":1,"request_id":"r"})", "\"request_id\" is a number, not a string"},
      {R"({"headers":[]})", "\"headers\" is an array, not an object"},
      {R"({"headers":"Accept: */*"})", "\"headers\" is a string, not an object"},
      {R"({"headers":{"X-N":1}})", "header \"X-N\" is a number, not a string"},
      {R"({"headers":{"X-L":["a","b"]}})", "header \"X-L\" is an array, not a string"},
      {R"({"body":["aGk="]})", "\"body\" is an array, not a string"},
      {R"(["request"])", "message is an array, not an object"},
      {R"("request")", "message is a string, not an object"},
      {"42", "message is a number, not an object"},
      {"true", "message is a boolean, not an object"},
      {R"({"type":"request"} {})", "invalid character '{' after top-level value"},
      {R"({"type":"request")", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"\x00\x01\x02"s, "invalid character '\\x00' looking for beginning of value"},
      {"\x1f\x8b\x08", "invalid character '\\x1f' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto m = decodeRequest(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().text(), c.error) << c.json;
  }
}

TEST(MessagesTest, ReadsServiceMessages) {
  auto envelope = decodeEnvelope(R"({"Type":"tunnel_ready","url":5})");
  ASSERT_TRUE(envelope) << envelope.error().text();
  EXPECT_EQ(envelope->Type, "tunnel_ready");  // members of other records are not looked at

  auto empty = decodeEnvelope("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Type, "");
  EXPECT_FALSE(decodeEnvelope(R"({"type":1})"));
  EXPECT_FALSE(decodeEnvelope("[]"));

  auto ready = decodeTunnelReady(R"({"type":"tunnel_ready","URL":"https://x.example","slug":"x"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->URL, "https://x.example");
  EXPECT_EQ(ready->Slug, "x");
  auto badReady = decodeTunnelReady(R"({"type":"tunnel_ready","url":["https://x"]})");
  ASSERT_FALSE(badReady);
  EXPECT_EQ(badReady.error().text(), "\"url\" is an array, not a string");

  auto error = decodeError(R"({"type":"error","message":"slug taken"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message, "slug taken");
  EXPECT_FALSE(decodeError(R"({"type":"error","message":7})"));
}

TEST(MessagesTest, RoundTripsThroughTheWriterAndReader) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 13));
  auto answer = response("id \"1\"", 404,
                         {{"Content-Type", "text/html; charset=utf-8"},
                          {"Set-Cookie", "a=1, b=2"},
                          {"X-Ctl", "tab\there"}},
                         base64Encode(bytes));
  auto back = decodeResponse(encodeResponse(answer));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Type, "response");
  EXPECT_EQ(back->RequestID, answer.RequestID);
  EXPECT_EQ(back->Status, 404);
  EXPECT_EQ(back->Headers, answer.Headers);
  EXPECT_EQ(base64Decode(back->Body), bytes);

  auto sent =
      request("r", "POST", "/upload?x=<1>&y=2", {{"Content-Length", "1000"}}, base64Encode(bytes));
  auto got = decodeRequest(encodeRequest(sent));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, sent.Path);
  EXPECT_EQ(got->Headers, sent.Headers);
  EXPECT_EQ(got->Body, sent.Body);

  auto status = decodeResponse(R"({"type":"response","status":200.5})");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "\"status\" is 200.5, not a 64-bit integer");
}

TEST(MessagesTest, HandlesBodiesOfManyMegabytes) {
  std::string bytes(10 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<char>(i);
  auto answer = response("big", 200, {}, base64Encode(bytes));
  auto text = encodeResponse(answer);
  EXPECT_TRUE(text == R"({"type":"response","request_id":"big","status":200,"body":")" +
                          answer.Body + "\"}");
  auto back = decodeResponse(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Body == answer.Body);
}

}  // namespace
}  // namespace ferrox
