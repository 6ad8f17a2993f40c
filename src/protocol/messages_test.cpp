/*
 * Pins the JSON text of the protocol messages and then holds the one-pass readers and raw-body
 * writers to the record-based ones. Hand-written tables fix the exact output of the encoders and
 * the exact results and error texts of the reference readers. The reference readers then serve as
 * the yardstick: two helpers decode the same text both ways and compare the outcomes, over a
 * shared list of texts cut at every length and over deep nesting. Writers that take raw body bytes
 * are compared with the record writers given the same body in Base64.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/base64.hpp"

namespace ferrox {
namespace {

using namespace std::string_literals;

// Type is left at the record's own default, so the tables that expect "type":"response" also check
// that default.
ResponseMessage response(std::string id, std::int64_t status, HeaderMap headers = {},
                         std::string body = {}) {
  ResponseMessage m;
  m.RequestID = std::move(id);
  m.Status = status;
  m.Headers = std::move(headers);
  m.Body = std::move(body);
  return m;
}

// Fills the record by position, so the order of these values has to follow the member order of
// RequestMessage. Several members are strings, and a swap between them would still compile.
RequestMessage request(std::string id, std::string method, std::string path, HeaderMap headers = {},
                       std::string body = {}) {
  return {"request",       std::move(id),      std::move(method),
          std::move(path), std::move(headers), std::move(body)};
}

// Compares whole strings rather than parsed values, so member order, spacing and the choice of
// escapes are all part of what is checked.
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
  // Unlike a response, a request drops its id when that is empty, along with the method and the
  // path, so only the type remains.
  EXPECT_EQ(encodeRequest(request("", "", "")), R"({"type":"request"})");
  EXPECT_EQ(encodeRequest(request("1", "POST", "/a?b=<c>", {{"Accept", "*/*"}}, "eA==")),
            R"({"type":"request","request_id":"1","method":"POST","path":"/a?b=\u003cc\u003e",)"
            R"("headers":{"Accept":"*/*"},"body":"eA=="})");
  EXPECT_EQ(encodeTunnelReady({"tunnel_ready", "https://a.example", "a"}),
            R"({"type":"tunnel_ready","url":"https://a.example","slug":"a"})");
  EXPECT_EQ(encodeError({"error", "quota & limits"}),
            R"({"type":"error","message":"quota \u0026 limits"})");
  // An empty message is dropped as a whole member, not written as "message":"".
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
    auto m = reference::decodeRequest(c.json);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result. The fatal form is needed because the lines below dereference m.
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    // Members are compared one at a time so that a failure shows which of them differs.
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
  // Errors name the member in its canonical spelling, so a bad "Request_Id" is reported as
  // "request_id". A value of the wrong kind is not forgiven by a later good one: request_id 1
  // followed by "r" still fails. The case that begins with \x00 needs the s suffix, since a plain
  // literal would end at the first zero byte and turn into the empty-input case.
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
    auto m = reference::decodeRequest(c.json);
    ASSERT_FALSE(m) << c.json;
    // The full text is compared, so rewording an error in the reader means changing this table as
    // well.
    EXPECT_EQ(m.error().text(), c.error) << c.json;
  }
}

TEST(MessagesTest, ReadsServiceMessages) {
  auto envelope = reference::decodeEnvelope(R"({"Type":"tunnel_ready","url":5})");
  ASSERT_TRUE(envelope) << envelope.error().text();
  EXPECT_EQ(envelope->Type, "tunnel_ready");  // members of other records are not looked at

  // A top-level null reads as an empty record rather than an error, while an array or a "type" of
  // another kind is refused.
  auto empty = reference::decodeEnvelope("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Type, "");
  EXPECT_FALSE(reference::decodeEnvelope(R"({"type":1})"));
  EXPECT_FALSE(reference::decodeEnvelope("[]"));

  auto ready = reference::decodeTunnelReady(
      R"({"type":"tunnel_ready","URL":"https://x.example","slug":"x"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->URL, "https://x.example");
  EXPECT_EQ(ready->Slug, "x");
  auto badReady = reference::decodeTunnelReady(R"({"type":"tunnel_ready","url":["https://x"]})");
  ASSERT_FALSE(badReady);
  // The key is matched in any letter case, but the error gives it in lower case.
  EXPECT_EQ(badReady.error().text(), "\"url\" is an array, not a string");

  auto error = reference::decodeError(R"({"type":"error","message":"slug taken"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message, "slug taken");
  EXPECT_FALSE(reference::decodeError(R"({"type":"error","message":7})"));
}

TEST(MessagesTest, RoundTripsThroughTheWriterAndReader) {
  std::string bytes;
  // The cast keeps i * 13 modulo 256. As 13 is odd, the first 256 steps give each byte value once,
  // so the body holds every byte value, zero included. Its 1000 bytes leave a remainder of 1
  // modulo 3, which makes the Base64 text end in "==".
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 13));
  auto answer = response("id \"1\"", 404,
                         {{"Content-Type", "text/html; charset=utf-8"},
                          {"Set-Cookie", "a=1, b=2"},
                          {"X-Ctl", "tab\there"}},
                         base64Encode(bytes));
  auto back = reference::decodeResponse(encodeResponse(answer));
  ASSERT_TRUE(back) << back.error().text();
  // The helper did not set Type, so this value comes from the default, through the writer and
  // back.
  EXPECT_EQ(back->Type, "response");
  EXPECT_EQ(back->RequestID, answer.RequestID);
  EXPECT_EQ(back->Status, 404);
  EXPECT_EQ(back->Headers, answer.Headers);
  EXPECT_EQ(base64Decode(back->Body), bytes);

  auto sent =
      request("r", "POST", "/upload?x=<1>&y=2", {{"Content-Length", "1000"}}, base64Encode(bytes));
  auto got = reference::decodeRequest(encodeRequest(sent));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, sent.Path);
  EXPECT_EQ(got->Headers, sent.Headers);
  EXPECT_EQ(got->Body, sent.Body);

  auto status = reference::decodeResponse(R"({"type":"response","status":200.5})");
  ASSERT_FALSE(status);
  // A fraction is refused instead of being cut to 200, and the error quotes the number.
  EXPECT_EQ(status.error().text(), "\"status\" is 200.5, not a 64-bit integer");
}

TEST(MessagesTest, HandlesBodiesOfManyMegabytes) {
  std::string bytes(10 * 1024 * 1024, 'x');
  // Changing every third byte keeps the body from being one repeated Base64 group. The size,
  // 10485760, leaves a remainder of 1 modulo 3, so padding is covered at this length too.
  for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<char>(i);
  auto answer = response("big", 200, {}, base64Encode(bytes));
  auto text = encodeResponse(answer);
  // EXPECT_TRUE on a comparison, not EXPECT_EQ, because a failing EXPECT_EQ would print both
  // strings of many megabytes. The same form is used for the other large bodies.
  EXPECT_TRUE(text == R"({"type":"response","request_id":"big","status":200,"body":")" +
                          answer.Body + "\"}");
  auto back = reference::decodeResponse(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Body == answer.Body);
}

// decodeMessage against the reference reader: decodeEnvelope, then the reader of the
// record that "type" names, then base64Decode of a request's body.
void expectSameAsReference(const std::string& text) {
  // Names the text under test in any failure reported from here, cut to 300 characters so that the
  // large messages don't flood the log.
  SCOPED_TRACE(text.size() < 300 ? text : text.substr(0, 300) + "...");
  auto got = decodeMessage(text);
  auto envelope = reference::decodeEnvelope(text);
  // The streamed expression runs only when the two outcomes differ, which means exactly one side
  // holds an error, and it picks that side. A fatal failure leaves only this helper, not the test
  // that called it.
  ASSERT_EQ(got.ok(), envelope.ok()) << (got ? envelope.error().text() : got.error().text());
  if (!envelope) {
    EXPECT_EQ(got.error().text(), envelope.error().text());
    return;
  }
  EXPECT_EQ(got->Type, envelope->Type);
  // These start out as the expected result for a type that names none of the three records: no
  // error, default records and no body. One branch below then replaces only the part that belongs
  // to the type.
  std::optional<Error> wantError;
  TunnelReadyMessage ready;
  ErrorMessage failure;
  RequestMessage request;
  std::string body;
  bool bodyInvalid = false;
  // The type's value is matched exactly, unlike the keys. "Request" or "request " with a trailing
  // space therefore falls through, and the records are expected to stay at their defaults.
  if (envelope->Type == "tunnel_ready") {
    auto r = reference::decodeTunnelReady(text);
    if (r)
      ready = *r;
    else
      wantError = r.error();
  } else if (envelope->Type == "error") {
    auto r = reference::decodeError(text);
    if (r)
      failure = *r;
    else
      wantError = r.error();
  } else if (envelope->Type == "request") {
    auto r = reference::decodeRequest(text);
    if (r) {
      request = *r;
      // An empty or absent body is not handed to base64Decode, so it counts as valid and empty.
      if (!request.Body.empty()) {
        auto bytes = base64Decode(request.Body);
        if (bytes)
          body = *bytes;
        else
          bodyInvalid = true;
      }
      // decodeMessage hands over the decoded bytes in its own body member and leaves Request.Body
      // empty, so the Base64 text is removed from the expected record. This is done for invalid
      // Base64 as well: such a request keeps its other members, has bodyInvalid set and has an
      // empty body.
      request.Body.clear();
    } else {
      // The request stays at its defaults here, so the comparisons below also demand that no
      // half-read record comes with an error.
      wantError = r.error();
    }
  }
  // A message that is valid JSON but has a member of the wrong kind is not a failed decode: the
  // call succeeds, Type is set, and the fault is carried in recordError.
  ASSERT_EQ(got->recordError.has_value(), wantError.has_value())
      << (wantError ? wantError->text() : got->recordError->text());
  if (wantError) {
    EXPECT_EQ(got->recordError->text(), wantError->text());
  }
  // All three records are compared whatever the type is, so members that belong to another record
  // must not leak into the result.
  EXPECT_EQ(got->Ready.Type, ready.Type);
  EXPECT_EQ(got->Ready.URL, ready.URL);
  EXPECT_EQ(got->Ready.Slug, ready.Slug);
  EXPECT_EQ(got->Failure.Type, failure.Type);
  EXPECT_EQ(got->Failure.Message, failure.Message);
  EXPECT_EQ(got->Request.Type, request.Type);
  EXPECT_EQ(got->Request.RequestID, request.RequestID);
  EXPECT_EQ(got->Request.Method, request.Method);
  EXPECT_EQ(got->Request.Path, request.Path);
  EXPECT_EQ(got->Request.Headers, request.Headers);
  EXPECT_EQ(got->Request.Body, "");
  EXPECT_TRUE(got->body == body);
  EXPECT_EQ(got->bodyInvalid, bodyInvalid);
}

// The service side's one-pass reader against the reference decodeEnvelope and
// decodeResponse.
void expectResponseSameAsReference(const std::string& text) {
  SCOPED_TRACE(text.size() < 300 ? text : text.substr(0, 300) + "...");
  auto got = decodeClientMessage(text);
  auto envelope = reference::decodeEnvelope(text);
  ASSERT_EQ(got.ok(), envelope.ok());
  if (!envelope) {
    EXPECT_EQ(got.error().text(), envelope.error().text());
    return;
  }
  EXPECT_EQ(got->Type, envelope->Type);
  // For other types the members are not judged: {"type":"pong","request_id":1} has to give no
  // recordError even though request_id is a number.
  if (envelope->Type != "response") {
    EXPECT_FALSE(got->recordError);
    EXPECT_EQ(got->Response.Type, "response");  // untouched default
    EXPECT_EQ(got->Response.RequestID, "");
    EXPECT_TRUE(got->body.empty());
    return;
  }
  auto want = reference::decodeResponse(text);
  ASSERT_EQ(!got->recordError, want.ok());
  // After a record error only its text is compared. The contents of Response and body are left
  // open in that case, which is looser than the check for decodeMessage.
  if (!want) {
    EXPECT_EQ(got->recordError->text(), want.error().text());
    return;
  }
  EXPECT_EQ(got->Response.Type, want->Type);
  EXPECT_EQ(got->Response.RequestID, want->RequestID);
  EXPECT_EQ(got->Response.Status, want->Status);
  EXPECT_EQ(got->Response.Headers, want->Headers);
  EXPECT_EQ(got->Response.Body, "");
  // An empty body is taken as valid without decoding. Otherwise an empty optional stands for
  // invalid Base64, and the bytes are then not compared, only the flag.
  auto body = want->Body.empty() ? std::optional<std::string>("") : base64Decode(want->Body);
  EXPECT_EQ(got->bodyInvalid, !body);
  if (body) {
    EXPECT_TRUE(got->body == *body);
  }
}

// Messages of every kind and shape, each also cut short at every length below.
const std::vector<std::string>& differentialCases() {
  // The hard cases are those where "type" changes on the way, since the reference reads the text
  // again once the final type is known and so sees each member, whatever type was current at that
  // point. With request, body "aGk=", pong, body "!!", request, the last body wins and is invalid;
  // with the two bodies swapped it is valid. Headers gathered across such changes must merge too:
  // A=1,B=2, then B=3, then C null gives A=1,B=3 and an empty C. Literals with a zero byte need
  // the s suffix to keep it.
  static const std::vector<std::string> cases = {
      // Plain messages, as the service writes them.
      R"({"type":"tunnel_ready","url":"https://a.example","slug":"a"})",
      R"({"type":"error","message":"slug taken"})",
      R"({"type":"request","request_id":"r1","method":"POST","path":"/x?y=1",)"
      R"("headers":{"Accept":"*/*","X-Two":"b"},"body":"aGVsbG8gd29ybGQ="})",
      R"({"type":"pong"})",
      R"({"type":"response","request_id":"r1","status":200,"headers":{"A":"1"},"body":"aGk="})",
      R"({"type":"nothing-known","url":5,"body":[1,2]})",
      "null",
      " \r\n\t{\"type\":\"request\"} \n",
      "{}",
      // Letter case and repeated keys.
      R"({"TYPE":"request","Request_ID":"r2","Method":"PUT","PATH":"/p","BODY":"eA=="})",
      R"({"type":"a","Type":"request","tYpE":"error","message":"m"})",
      R"({"type":"request","type":null,"method":"GET","method":null})",
      R"({"typ\u0065":"request","\u0070ath":"/e"})",
      R"({"type":"Request"})",
      R"({"type":"request ","method":"GET"})",
      // "type" after the members, or changing on the way.
      R"({"body":"aGk=","headers":{"A":"1"},"request_id":"r","type":"request"})",
      R"({"type":"pong","body":"aGk=","headers":{"A":"1"},"type":"request"})",
      R"({"type":"request","body":"aGk=","headers":{"A":"1"},"type":"pong"})",
      R"({"type":"request","headers":{"A":"1","B":"2"},"type":"error","headers":{"B":"3"},)"
      R"("type":"request","headers":{"C":null},"message":"m"})",
      R"({"type":"request","body":"aGk=","type":"pong","body":"!!","type":"request"})",
      R"({"type":"request","body":"!!","type":"pong","body":"aGk=","type":"request"})",
      R"({"type":"tunnel_ready","url":"u1","type":"x","url":"u2","type":"tunnel_ready"})",
      R"({"url":"u","type":"request","type":"tunnel_ready"})",
      // Headers: merging, null, repeated names, names differing in case.
      R"({"type":"request","headers":{"A":"1","B":"2"},"Headers":{"B":"3","C":"4"}})",
      R"({"type":"request","headers":{"A":"1"},"headers":null,"headers":{"B":"2"}})",
      R"({"type":"request","headers":{"X-A":null,"X-B":"b","X-A":"again"}})",
      R"({"type":"request","headers":{"x-a":"1","X-A":"2"},"headers":{}})",
      R"({"headers":{"A":"1"},"type":"request","headers":{"B":"2"}})",
      R"({"type":"response","headers":null,"status":1,"headers":{"A":"\u00e9"}})",
      // Members of the wrong kind: which one is reported, and when.
      R"({"type":"request","request_id":42})",
      R"({"type":"request","body":1,"method":true,"path":[]})",
      R"({"type":"request","headers":[],"request_id":{}})",
      R"({"type":"request","headers":{"X-N":1},"body":2})",
      R"({"type":"request","headers":{"X-N":{"deep":[1]}},"headers":null})",
      R"({"type":"request","headers":"Accept: */*"})",
      R"({"type":"request","request_id":1,"request_id":"r"})",
      R"({"type":"request","method":"GET","method":1})",
      R"({"type":"pong","request_id":1,"headers":{"X":2}})",
      R"({"type":"error","message":7})",
      R"({"type":"error","message":"m","url":7})",
      R"({"type":"tunnel_ready","slug":[],"url":{}})",
      R"({"type":1})",
      R"({"type":"request","type":false})",
      R"({"type":{},"request_id":2})",
      R"({"type":"request","request_id":1} x)",
      R"({"type":"response","status":"200"})",
      R"({"type":"response","status":200.5})",
      R"({"type":"response","status":1e3,"status":"x"})",
      R"({"type":"response","status":9223372036854775807,"request_id":null})",
      R"({"type":"response","status":-9223372036854775808})",
      R"({"type":"response","status":9223372036854775808})",
      R"({"type":"response","status":-0,"status":null})",
      // Not an object, or not JSON.
      R"(["request"])",
      R"("request")",
      "42",
      "true",
      "false",
      "-1.5e-3",
      "",
      "   ",
      "{",
      "nul",
      "{\"type\":\"request\"} {}",
      "{\"type\":\"request\"}]",
      "{\"type\":\"error\",\"message\":\"m\"}\x00"s,
      "<html>",
      "\x00\x01\x02"s,
      "\xef\xbb\xbf{}",
      // Bodies: escapes, line breaks, bad Base64, odd bytes.
      R"({"type":"request","body":""})",
      R"({"type":"request","body":null})",
      R"({"type":"request","body":"aGk"})",
      R"({"type":"request","body":"aG=k"})",
      R"({"type":"request","body":"a\u0047k="})",
      R"({"type":"request","body":"Zm9v\r\nYg=\r\n=\n"})",
      R"({"type":"request","body":"\r\n"})",
      R"({"type":"request","body":"\/\/\/\/"})",
      "{\"type\":\"request\",\"body\":\"aGk=\xc3\xa9\"}",
      "{\"type\":\"request\",\"body\":\"aG\xffk\"}",
      R"({"type":"request","body":"aGk=\ud800"})",
      "{\"type\":\"request\",\"body\":\"aG\tk\"}",
      R"({"type":"response","status":200,"body":"AAEC/w=="})",
      R"({"type":"response","status":200,"body":"AAEC/w="})",
      // Strings with escapes and bytes that are not UTF-8.
      "{\"type\":\"request\",\"path\":\"/\\u00e9\xe9\",\"headers\":{\"K\xff\":\"\\ud800\"}}",
      R"({"type":"request","method":"\ud83d\ude00","path":"\ud800\u0041\udc00"})",
      R"({"type":"tunnel_ready","url":"a\"b\\c\/\b\f\n\r\t"})",
      R"({"type":"request","path":"\x"})",
      R"({"type":"request","path":"\u12g4"})",
      "{\"type\":\"req\xc3\",\"url\":\"u\"}",
      "{\"ty\xffpe\":\"request\",\"type\":\"error\",\"message\":\"\xe2\x82\"}",
      "{\"type\":\"tunnel_ready\",\"url\":\"\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80\"}",
      // Keys that fold to a known one only outside ASCII, and other kinds in folded case.
      "{\"type\":\"tunnel_ready\",\"\xc5\xbflug\":\"x\",\"URL\":\"u\"}",
      R"({"TyPe":"response","REQUEST_ID":"r","Status":204,"HEADERS":{"a":"b"},"Body":"eA=="})",
      R"({"Type":"error","MESSAGE":"m","message":null})",
      // Skipped members of every kind, deep and wide.
      R"({"type":"request","extra":{"deep":[1,{"x":null}]},"n":1.5e9,"b":true,"a":[],)"
      R"("s":"\u00e9\n","request_id":"r"})",
      R"({"type":"pong","x":[0,0,0,-1,2.5e+3,"s",[],{},null,true,false]})",
      R"({"type":"pong","x":[1 2]})",
      R"({"type":"pong","x":{"a" 1}})",
      R"({"type":"pong","x":{"a":1,}})",
      R"({"type":"pong","x":[1,]})",
      R"({"type":"pong","x":01})",
      R"({"type":"pong","x":tru})",
      R"({"type":"pong","x":"a)"
      "\n"
      R"(b"})",
  };
  return cases;
}

TEST(MessagesTest, OnePassReadersAgreeWithTheReferenceReader) {
  for (const auto& text : differentialCases()) {
    // The bound is inclusive, so the run goes from the empty text up to the complete one. The cuts
    // in between fall inside keys, escapes, numbers and multi-byte characters, and the readers
    // have to agree on the error at each of them.
    for (std::size_t n = 0; n <= text.size(); ++n) {
      expectSameAsReference(text.substr(0, n));
      expectResponseSameAsReference(text.substr(0, n));
      // A fatal assertion in the helpers returns only to this loop. Without this check one fault
      // would be reported again for a great many prefixes.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Nesting around the limit, in a skipped member and as the whole message.
  auto nested = [](int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    // Builds depth opening parts, the inner text and as many closing parts: depth 2 with brackets
    // and nothing inside gives [[]].
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The object around "x" counts as one level, and the bare array gets depth + 1 to match, so all
  // three texts nest 1000 deep in the first round and 1001 in the second.
  for (int depth : {999, 1000}) {
    for (const auto& text : {R"({"type":"pong","x":)" + nested(depth, "[", "", "]") + "}",
                             R"({"type":"request","x":)" + nested(depth, "{\"a\":", "1", "}") + "}",
                             nested(depth + 1, "[", "", "]")}) {
      expectSameAsReference(text);
      expectResponseSameAsReference(text);
    }
  }
}

TEST(MessagesTest, OnePassReaderDecodesLargeBodiesFromTheText) {
  // The length is 3145729, one more than a multiple of 3, so the Base64 text ends in "==" and
  // padding is part of the large case.
  std::string bytes(3 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto text = base64Encode(bytes);
  // In order: a plain request; the body before the type, when it is not yet known whether the body
  // is wanted; one character replaced by the escape \/ so that the body can't be taken straight
  // from the text; one padding character missing; and a type whose body is expected to stay
  // undecoded.
  const std::string messages[] = {
      R"({"type":"request","request_id":"big","body":")" + text + "\"}",
      R"({"body":")" + text + R"(","type":"request"})",
      R"({"type":"request","body":")" + text.substr(0, 100) + "\\/" + text.substr(101) + "\"}",
      R"({"type":"request","body":")" + text.substr(0, text.size() - 1) + "\"}",
      R"({"type":"pong","body":")" + text + "\"}",
  };
  for (const auto& m : messages) expectSameAsReference(m);
  // Checked against the original bytes as well, so two readers that were wrong in the same way
  // would not pass.
  auto got = decodeMessage(messages[0]);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->bodyInvalid);
  EXPECT_TRUE(got->body == bytes);
}

TEST(MessagesTest, WritersWithRawBodiesMatchTheRecordWriters) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 13));
  const HeaderMap headerSets[] = {
      {}, {{"Content-Type", "text/html"}, {"X-Html", "<b>&</b>"}, {"X-Latin", "caf\xe9"}}};
  for (const auto& headers : headerSets) {
    // Lengths 0, 1, 2 and 1000 cover an empty body, for which the member is left out, and both
    // kinds of padding: 1 and 1000 bytes end in "==", 2 bytes in "=".
    for (std::string_view body : {std::string_view(), std::string_view(bytes).substr(0, 1),
                                  std::string_view(bytes).substr(0, 2), std::string_view(bytes)}) {
      for (std::string_view id : {"", "r1", "a\"b\\c\n\xe2\x80\xa8"}) {
        auto b64 = base64Encode(body);
        // The text already in the string has to survive, which shows that the writers append and
        // do not overwrite.
        std::string out = "kept:";
        encodeResponseTo(out, id, 201, headers, body);
        // The expected side encodes the same body to Base64 first, so both ways must give
        // identical text, down to escapes and omitted members.
        EXPECT_EQ(out, "kept:" + encodeResponse(response(std::string(id), 201, headers, b64)));

        out = "kept:";
        // An empty id also empties the method and path, which covers a request whose first written
        // member after the type is the headers, the body or nothing.
        encodeRequestTo(out, id, id.empty() ? "" : "POST", id.empty() ? "" : "/a?b=<c>", headers,
                        body);
        EXPECT_EQ(out,
                  "kept:" + encodeRequest(request(std::string(id), id.empty() ? "" : "POST",
                                                  id.empty() ? "" : "/a?b=<c>", headers, b64)));
      }
    }
  }
}

}  // namespace
}  // namespace ferrox
