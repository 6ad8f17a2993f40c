#include "net/answer_parser.hpp"

#include <cstring>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/impl/basic_parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "protocol/http_fields.hpp"

template class boost::beast::http::basic_parser<false>;

namespace ferrox {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A body of unknown length past this takes room for the whole cap at once.
constexpr std::size_t kReserveWholeAbove = 1024 * 1024;

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// The canonical form of each field name Beast knows, made once: the parser matches
// known names ignoring case, so the canonical form does not depend on how one came.
const std::string& canonicalKnownName(http::field known) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> table(static_cast<std::size_t>(http::field::xref) + 1);
    for (std::size_t i = 1; i < table.size(); ++i)
      table[i] = canonicalHeaderName(view(http::to_string(static_cast<http::field>(i))));
    return table;
  }();
  return names[static_cast<std::size_t>(known)];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A status line that ends right after its code ("HTTP/1.1 301\r\n"), which Beast refuses
// for want of the space before the reason.
bool endsAfterCode(std::string_view text) {
  return text.size() >= 14 && text.starts_with("HTTP/") && isDigit(text[5]) && text[6] == '.' &&
         isDigit(text[7]) && text[8] == ' ' && isDigit(text[9]) && isDigit(text[10]) &&
         isDigit(text[11]) && text[12] == '\r' && text[13] == '\n';
}

std::string_view textOf(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

void BodySink::drain(std::size_t limit) {
  mode_ = Mode::Drain;
  drained_ = 0;
  drainLimit_ = limit;
}

void BodySink::keep(std::string& out, std::size_t cap, MemoryBudget::Hold* hold,
                    GzipDecoder* gunzip) {
  mode_ = gunzip ? Mode::Gunzip : Mode::Keep;
  out_ = &out;
  cap_ = cap;
  hold_ = hold;
  gunzip_ = gunzip;
  charged_ = 0;
}

bool BodySink::reserve(std::size_t bytes) {
  if (hold_ && !hold_->take(hold_->bodyCost(bytes))) return !(overBudget = true);
  charged_ = bytes;
  out_->reserve(bytes);
  return true;
}

bool BodySink::feed(std::string_view data) {
  // A body of unknown length that has grown large takes room for the whole cap at once:
  // pages become resident only as they are written, while growing by doubling would
  // hold up to twice the body and copy it at every step.
  if (mode_ != Mode::Drain && out_->size() >= kReserveWholeAbove && out_->capacity() < cap_)
    out_->reserve(cap_);
  switch (mode_) {
    case Mode::Drain:
      drained_ += data.size();
      return drained_ <= drainLimit_;
    case Mode::Keep: {
      const std::size_t room = cap_ - out_->size();
      if (data.size() > room) {
        out_->append(data.substr(0, room));
        capped = true;
        charge();
        return false;
      }
      out_->append(data);
      return charge();
    }
    case Mode::Gunzip:
      switch (gunzip_->feed(data, *out_, cap_)) {
        case GzipDecoder::Status::Ok:
          return charge();
        case GzipDecoder::Status::Full:
          capped = true;
          charge();
          return false;
        case GzipDecoder::Status::Corrupt:
          corrupt = true;
          return false;
      }
  }
  return false;
}

bool BodySink::charge() {
  if (!hold_ || out_->size() <= charged_) return true;
  if (!hold_->take(hold_->bodyCost(out_->size()) - hold_->bodyCost(charged_)))
    return !(overBudget = true);
  charged_ = out_->size();
  return true;
}

AnswerParser::AnswerParser(BodySink& sink, MemoryBudget::Hold* hold) : sink_(sink), hold_(hold) {}

void AnswerParser::on_request_impl(http::verb, string_view, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // never called: this parser reads answers
}

void AnswerParser::on_response_impl(int code, string_view phrase, int, error_code& ec) {
  status = code;
  reason.assign(phrase.data(), phrase.size());
  ec = {};
}

void AnswerParser::on_field_impl(http::field known, string_view name, string_view value,
                                 error_code& ec) {
  ec = {};
  if (is_header_done()) return;  // a trailer: the head has been passed on already
  if (known == http::field::location && !location) location.emplace(view(value));
  if (known == http::field::transfer_encoding) {
    // The parser has checked the framing and undoes chunked; the other codings stay on
    // the body.
    for (auto coding : http::token_list{value}) {
      if (beast::iequals(coding, "chunked")) {
        sawChunked_ = true;
        continue;
      }
      if (beast::iequals(coding, "identity")) continue;
      if (!transferCodings_.empty()) transferCodings_ += ", ";
      transferCodings_ += view(coding);
    }
    return;
  }
  // A head of many small fields takes far more room as entries than as text.
  if (hold_ && !hold_->take(name.size() + value.size() + MemoryBudget::kFieldCost)) {
    overBudget = true;
    ec = http::error::header_limit;
    return;
  }
  // One number however it came ("2, 2", or twice): the parser has refused any that differ.
  if (known == http::field::content_length) return;
  auto [it, inserted] = known == http::field::unknown
                            ? fields.try_emplace(canonicalHeaderName(view(name)), view(value))
                            : fields.try_emplace(canonicalKnownName(known), view(value));
  if (!inserted) {
    it->second += ", ";
    it->second += view(value);
  }
}

void AnswerParser::on_header_impl(error_code& ec) {
  ec = {};
  // Names made once: a key made for each look-up would cost an allocation per answer.
  static const std::string kContentEncoding = "Content-Encoding";
  static const std::string kContentLength = "Content-Length";
  // Codings that came with chunked last, or without chunked at all: the body as it is
  // passed on is still in them, so a reader learns of them where it looks.
  if (!transferCodings_.empty() && (chunked() || !sawChunked_)) {
    auto [it, inserted] = fields.try_emplace(kContentEncoding, transferCodings_);
    if (!inserted) {
      it->second += ", ";
      it->second += transferCodings_;
    }
  }
  if (auto it = fields.find(kContentEncoding); it != fields.end()) contentEncoding = it->second;
  if (auto length = content_length())
    fields.insert_or_assign(kContentLength, std::to_string(*length));
}

void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
  ec = {};
}

std::size_t AnswerParser::on_body_impl(string_view body, error_code& ec) {
  // On refusal the sink knows why.
  ec = sink_.feed(view(body)) ? error_code() : http::error::body_limit;
  return body.size();
}

void AnswerParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

void AnswerParser::on_finish_impl(error_code& ec) { ec = {}; }

beast::error_code AnswerParser::parse(beast::flat_buffer& buffer) {
  if (!started_) {
    // Empty lines before the status line are skipped (RFC 9112, 2.2), and only there.
    while (textOf(buffer).starts_with("\r\n")) buffer.consume(2);
    const std::string_view text = textOf(buffer);
    if (text.empty() || text == "\r") return http::error::need_more;
    if (text.find('\n') != std::string_view::npos) {
      if (endsAfterCode(text)) {
        // The space before an empty reason, put in where the parser wants it.
        buffer.commit(boost::asio::buffer_copy(buffer.prepare(1), boost::asio::buffer(" ", 1)));
        auto* p = static_cast<char*>(buffer.data().data());
        std::memmove(p + 13, p + 12, buffer.size() - 13);
        p[12] = ' ';
      }
      started_ = true;
    }
  }
  beast::error_code ec;
  if (buffer.size() == 0) return http::error::need_more;
  buffer.consume(put(buffer.data(), ec));
  return ec;
}

beast::error_code parseBuffered(AnswerParser& parser, beast::flat_buffer& buffer) {
  if (parser.is_done() || buffer.size() == 0) return {};
  parser.eager(true);
  beast::error_code ec = parser.parse(buffer);
  if (ec == http::error::need_more) ec = {};
  return ec;
}

}  // namespace ferrox
