#include "net/answer_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "support/gzip_data.hpp"

// A namespace of its own: this file shares a unit with other tests of net/.
namespace ferrox::answer_parser_tests {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

struct Answer {
  int status = 0;
  std::string reason;
  HeaderMap fields;
  std::string body;
  bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << a.status << " \"" << a.reason << "\" {";
  for (const auto& [name, value] : a.fields) *os << name << ": " << value << "; ";
  *os << "} body \"" << a.body << "\"";
}

// Reads `bytes` as one answer that the server ends by closing the connection, handed to
// `read` (the parser and the buffer) `step` bytes at a time; nullopt when the parser
// refuses it, and why in `refusal`.
template <class Read>
std::optional<Answer> readAnswer(std::string_view bytes, std::size_t step,
                                 beast::error_code* refusal, Read read) {
  BodySink sink;
  Answer answer;
  sink.keep(answer.body, 1 << 20, nullptr, nullptr);
  AnswerParser parser(sink, nullptr);
  parser.body_limit(boost::none);
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (std::size_t at = 0; at < bytes.size() && !ec && !parser.is_done(); at += step) {
    const auto piece = bytes.substr(at, step);
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(piece.size()),
                                           boost::asio::buffer(piece.data(), piece.size())));
    for (;;) {
      ec = read(parser, buffer);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || parser.is_done() || buffer.size() == 0) break;
      parser.eager(true);  // the head is done: on to the body in the same bytes
    }
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (refusal) *refusal = ec;
  if (ec) return std::nullopt;
  answer.status = parser.status;
  answer.reason = parser.reason;
  answer.fields = parser.fields.toMap();
  return answer;
}

std::optional<Answer> parseAnswer(std::string_view bytes, std::size_t step,
                                  beast::error_code* refusal = nullptr) {
  return readAnswer(bytes, step, refusal, [](AnswerParser& parser, beast::flat_buffer& buffer) {
    return parser.parse(buffer);
  });
}

// The same answer read by Beast's parser alone, all its fields through the field callback,
// as a head that does not start with an empty line and has a reason phrase is read when
// it is handed to Beast directly.
std::optional<Answer> parseByBeast(std::string_view bytes, std::size_t step,
                                   beast::error_code* refusal) {
  return readAnswer(bytes, step, refusal, [](AnswerParser& parser, beast::flat_buffer& buffer) {
    beast::error_code ec;
    if (buffer.size() == 0) return beast::error_code(http::error::need_more);
    buffer.consume(parser.put(buffer.data(), ec));
    return ec;
  });
}

std::string chunked(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n0\r\n\r\n";
}

// What a local server sends and how ferrox reads it: the cases of an independent parser's
// response tests where ferrox differed (bytes as in those tests), answers that real small
// servers send, and the refusals that keep an answer from being read two ways.
TEST(AnswerParserTest, ReadsWhatServersSendAndRefusesWhatCouldBeReadTwoWays) {
  const std::string packed = testing::gzipCompress("hello, visitor");
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Answer> expected;  // nullopt: refused
  };
  const Case cases[] = {
      // A stray CRLF before the status line, as after a body or a 100 Continue.
      {"response starting with CRLF",
       "\r\nHTTP/1.1 200 OK\r\nHeader1: Value1\r\nHeader2:\t Value2\r\nContent-Length: 0\r\n\r\n",
       Answer{200, "OK", {{"Header1", "Value1"}, {"Header2", "Value2"}, {"Content-Length", "0"}}}},
      {"empty lines before the status line", "\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       Answer{204, "No Content", {}}},
      // Only CRLF is an empty line; a bare CR or LF there is not.
      {"CR before the status line", "\rHTTP/1.1\t200 OK\r\n\r\n", std::nullopt},
      {"LF before the status line", "\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"no reason phrase", "HTTP/1.1 301\r\n\r\n", Answer{301, "", {}}},
      {"no reason phrase, with fields and a body", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
       Answer{200, "", {{"Content-Length", "2"}}, "ok"}},
      {"empty reason phrase after space", "HTTP/1.1 200 \r\n\r\n", Answer{200, "", {}}},
      {"one-digit status code", "HTTP/1.1 2 OK\r\n\r\n", std::nullopt},
      // Transfer codings other than chunked stay on the body, so they are passed on as
      // content codings, after the server's own.
      {"gzip, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked(packed),
       Answer{200, "OK", {{"Content-Encoding", "gzip"}}, packed}},
      {"content coding, then gzip, chunked",
       "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
           chunked("xyz"),
       Answer{200, "OK", {{"Content-Encoding", "br, gzip"}}, "xyz"}},
      {"gzip to the end of the connection",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + packed,
       Answer{200, "OK", {{"Content-Encoding", "gzip"}}, packed}},
      // Content-Length is one number.
      {"Content-Length: 2, 2", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nOK",
       Answer{200, "OK", {{"Content-Length", "2"}}, "OK"}},
      {"two equal Content-Length fields",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nOK",
       Answer{200, "OK", {{"Content-Length", "2"}}, "OK"}},
      // Refused, as what could be read two ways must be.
      {"two Content-Length fields that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nOKK", std::nullopt},
      {"Content-Length: 2, 3", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nOKK", std::nullopt},
      {"Content-Length with Transfer-Encoding",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked("hello"),
       std::nullopt},
      // The standard reads this body to the end of the connection; refusing fails safe.
      {"multiple transfer-encoding where chunked is not the last one",
       "HTTP/1.1 200 OK\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "identity\r\n\r\nWorld",
       std::nullopt},
      {"trailing space on chunked body",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "25  \r\nThis is the data in the first chunk\r\n\r\n"
       "1C\r\nand this is the second one\r\n\r\n0  \r\n\r\n",
       std::nullopt},
      {"no carriage ret",
       "HTTP/1.1 200 OK\nContent-Type: text/html; charset=utf-8\nConnection: close\n\n"
       "these headers are from http://news.ycombinator.com/",
       std::nullopt},
      {"bare CR after response line", "HTTP/1.1 200 OK\rContent-Length: 0\r\n\r\n", std::nullopt},
      {"spaces in header name",
       "HTTP/1.1 200 OK\r\nServer: Microsoft-IIS/6.0\r\nX-Powered-By: ASP.NET\r\n"
       "en-US Content-Type: text/xml\r\nContent-Type: text/xml\r\nContent-Length: 16\r\n"
       "Date: Fri, 23 Jul 2010 18:45:38 GMT\r\nConnection: keep-alive\r\n\r\n<xml>hello</xml>",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time: where the reads happen to split it changes nothing.
    for (std::size_t step : {c.bytes.size(), std::size_t{1}}) {
      const auto got = parseAnswer(c.bytes, step);
      EXPECT_EQ(got, c.expected) << c.name << ", in pieces of " << step;
    }
  }
}

// The head's fields are read by ferrox where they are plain and by Beast otherwise: both
// ways must agree on every answer: what is passed on, what is refused and why. Answers
// that real servers send, and many of each with a byte changed, added or taken out.
TEST(AnswerParserTest, ReadsEveryHeadAsBeastWould) {
  const std::string seeds[] = {
      "HTTP/1.1 200 OK\r\nserver: nginx/1.22.1\r\nDate: Fri, 18 Dec 2026 12:00:00 GMT\r\n"
      "Content-Type: text/html\r\nContent-Length: 5\r\nLast-Modified: Fri, 18 Dec 2026\r\n"
      "Connection: keep-alive\r\nETag: \"5-6\"\r\nAccept-Ranges: bytes\r\n\r\nhello",
      "HTTP/1.1 302 Found\r\nLocation: /a\r\nset-cookie: a=1\r\nSet-Cookie: b=2\r\n"
      "X-Empty:\r\nx-odd-CASE:  v  \r\nlocation: /b\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nVary: A\r\nTransfer-Encoding: gzip, chunked\r\nVary: B\r\n"
      "Content-Encoding: br\r\nTrailer: X-T\r\n\r\n3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nFolded: a\r\n b\r\nHigh: \xe9t\xe9\r\n\r\nto "
      "the end",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: abc=\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nproxy-connection: close\r\n\r\n",
  };
  const char alphabet[] = "\r\n :\t,;aZ0-9\x7f\x80\x00";
  // A fixed seed: the same answers on every run.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };

  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = seed;
      for (int edits = 1 + next() % 3; edits > 0; --edits) {
        const std::size_t at = next() % bytes.size();
        const char c = alphabet[next() % (sizeof alphabet - 1)];
        switch (next() % 3) {
          case 0:
            bytes[at] = c;
            break;
          case 1:
            bytes.insert(at, 1, c);
            break;
          default:
            bytes.erase(at, 1);
        }
      }
      if (round == 0) bytes = seed;
      // Where the two differ on purpose: an empty line before the status line, and a
      // status line without a reason phrase.
      const std::size_t firstLine = bytes.find("\r\n");
      if (firstLine == 0 || firstLine == 12) continue;
      // Why a head is refused is compared when it comes whole: Beast reports a fault in a
      // head that came in pieces either at once or, once it has waited for more, only
      // when the head ends, so a head that is never ended is refused as partial or as
      // malformed depending on where the reads split it.
      for (std::size_t step : {bytes.size(), std::size_t{7}}) {
        beast::error_code byBeast;
        const auto expected = parseByBeast(bytes, step, &byBeast);
        beast::error_code got;
        ASSERT_EQ(parseAnswer(bytes, step, &got), expected)
            << ::testing::PrintToString(bytes) << " in pieces of " << step;
        if (step == bytes.size()) {
          ASSERT_EQ(got, byBeast) << ::testing::PrintToString(bytes);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ferrox::answer_parser_tests
