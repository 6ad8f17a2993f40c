#pragma once
// Reading the answer to an HTTP/1.1 request, for every client of ferrox's: the head in
// the form it is passed on (canonical names, ordered by name, as one text with an entry
// per field),
// interim answers skipped, and the body handed piece by piece to a sink that drops it,
// keeps it up to a cap, or gunzips it up to a cap. Included by the few units that talk
// HTTP; Beast's parser is instantiated once, in answer_parser.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "net/gzip_decoder.hpp"
#include "net/memory_budget.hpp"
#include "protocol/answer_fields.hpp"
#include "protocol/messages.hpp"

extern template class boost::beast::http::basic_parser<false>;

namespace ferrox {

// Where the body of an answer goes while the parser reads it: dropped (a redirect's),
// kept up to the cap, or gunzipped up to the cap. Returning false stops the reading.
class BodySink {
 public:
  // Drops the body; a long one (over `limit` bytes) stops the reading.
  void drain(std::size_t limit);
  // Keeps up to `cap` bytes in `out`, charged to `hold` at its body cost when given,
  // gunzipped by `gunzip` when given.
  void keep(std::string& out, std::size_t cap, MemoryBudget::Hold* hold, GzipDecoder* gunzip);
  // Room for a body of known length, taken from the budget at once.
  bool reserve(std::size_t bytes);
  bool feed(std::string_view data);

  bool capped = false;      // the cap was reached; the rest is not wanted
  bool corrupt = false;     // the gzip data was corrupt
  bool overBudget = false;  // the memory budget had no room left

 private:
  enum class Mode { Drain, Keep, Gunzip };

  bool charge();

  Mode mode_ = Mode::Drain;
  std::string* out_ = nullptr;
  std::size_t cap_ = 0;
  MemoryBudget::Hold* hold_ = nullptr;
  GzipDecoder* gunzip_ = nullptr;
  std::size_t charged_ = 0;  // body bytes charged so far
  std::size_t drained_ = 0;
  std::size_t drainLimit_ = 0;
};

// Beast's parser for an answer, keeping its head as it is passed on rather than in a
// field list that would only be copied from, and handing every piece of the body to a
// BodySink, so a long body is neither an error nor kept beyond the cap. A plain head's
// fields are read by ferrox in one pass; Beast reads its status line, its framing
// fields and its body.
class AnswerParser : public boost::beast::http::basic_parser<false> {
 public:
  // The fields are charged to `hold`, when given, as they arrive.
  AnswerParser(BodySink& sink, MemoryBudget::Hold* hold);

  int status = 0;
  std::string reason;  // the status line's reason phrase
  // Without Transfer-Encoding, which is consumed here: a coding other than chunked moves
  // to the end of Content-Encoding, where a reader of the body looks for it. Content-Length
  // is one number, however many times the answer gave it. Ordered once the head is read.
  AnswerFields fields;
  // The first Location field, when there is one.
  std::optional<std::string> location;
  // The codings of the body as passed on: Content-Encoding's, then the transfer codings
  // other than chunked; set when there is one.
  std::optional<std::string> contentEncoding;
  bool overBudget = false;  // the fields would have passed the memory budget

  // Parses what `buffer` holds of the answer and consumes it: the head, and after it
  // (when eager) the body as far as the buffer goes; http::error::need_more when the
  // buffer ends first. Before the status line it skips empty lines (a stray CRLF that a
  // server wrote after its last answer on a kept connection), and it reads a status line
  // without a reason phrase ("HTTP/1.1 301") as one with an empty reason.
  boost::beast::error_code parse(boost::beast::flat_buffer& buffer);

  // Whether any of the answer has come, the bytes of a head still being gathered here
  // included; hides Beast's, as put_eof does.
  bool got_some() const { return gathering_ || basic_parser::got_some(); }
  // The end of the connection: an answer cut short is a partial message.
  void put_eof(boost::beast::error_code& ec) {
    if (!basic_parser::got_some()) {
      ec = boost::beast::http::error::partial_message;
      return;
    }
    basic_parser::put_eof(ec);
  }

  // The largest head read, status line and fields; hides Beast's, which parse() also
  // needs to know.
  void header_limit(std::uint32_t bytes) {
    headerLimit_ = bytes;
    basic_parser::header_limit(bytes);
  }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code& ec) override;
  void on_response_impl(int code, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field known, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  BodySink& sink_;
  MemoryBudget::Hold* hold_;
  std::string transferCodings_;  // those other than chunked, in order, joined with ", "
  bool sawChunked_ = false;
  bool started_ = false;              // the status line has been handed to the parser
  std::uint32_t headerLimit_ = 8192;  // Beast's default
  bool gathering_ = false;            // part of a head has come, not yet handed to Beast

  enum class Lean { Done, NeedMore, ToBeast };
  // Reads the head at the start of `buffer` without Beast's field parsing (see
  // answer_parser.cpp); ToBeast, with nothing taken, for a head it leaves to Beast.
  Lean parseHeadLean(boost::beast::flat_buffer& buffer, error_code& ec);
  // A field that is not framing, as read by either parser.
  bool takeField(std::string_view name, std::string_view value, bool isLocation);
};

// The most an answer's head (status line and fields) may take, for the local server's
// answers and the service's alike.
inline constexpr std::uint32_t kAnswerHeadLimit = 1024 * 1024;

// Whether `status` is an interim answer (100 Continue and the like), which the real one
// follows. 101 is not: it ends a WebSocket handshake.
inline bool isInterim(int status) { return status >= 100 && status < 200 && status != 101; }

// Parses what the read of the head brought beyond it: usually the whole of a short
// body, which then needs no read of its own, nor the turn of the loop that would
// complete one.
boost::beast::error_code parseBuffered(AnswerParser& parser, boost::beast::flat_buffer& buffer);

}  // namespace ferrox
