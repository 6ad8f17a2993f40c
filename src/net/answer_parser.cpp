#include "net/answer_parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/impl/basic_parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

template class boost::beast::http::basic_parser<false>;

namespace ferrox {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A body of unknown length past this takes room for the whole cap at once.
constexpr std::size_t kReserveWholeAbove = 1024 * 1024;

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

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

// The classes of the bytes of a head, a table lookup each: tchar of RFC 9110 (5.6.2), the
// bytes of a field name; and the bytes that a plain field value or status line holds
// (HTAB, SP and visible ASCII).
constexpr std::uint8_t kToken = 1;
constexpr std::uint8_t kPlain = 2;
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0x21; c < 0x7f; ++c) table[c] = kPlain;
  table['\t'] = table[' '] = kPlain;
  for (int c = '0'; c <= '9'; ++c) table[c] |= kToken;
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= kToken, table[c - 32] |= kToken;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] |= kToken;
  return table;
}();

bool is(std::uint8_t cls, char c) { return kByteClass[static_cast<unsigned char>(c)] & cls; }

// A head longer than this is left to Beast, which does not read it again from the start
// every time more of it arrives.
constexpr std::size_t kLeanHeadLimit = 64 * 1024;

bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (static_cast<char>(text[i] | 0x20) != lower[i]) return false;
  return true;
}

// The fields Beast reads itself, as they decide how the body is framed and whether the
// connection stays open.
bool isFraming(std::string_view name) {
  switch (name.size()) {
    case 7:
      return equalsLower(name, "upgrade");
    case 10:
      return equalsLower(name, "connection");
    case 14:
      return equalsLower(name, "content-length");
    case 16:
      return equalsLower(name, "proxy-connection");
    case 17:
      return equalsLower(name, "transfer-encoding");
    default:
      return false;
  }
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
  // One number however it came ("2, 2", or twice): the parser has refused any that differ.
  if (known == http::field::content_length) {
    if (hold_ && !hold_->take(name.size() + value.size() + MemoryBudget::kFieldCost)) {
      overBudget = true;
      ec = http::error::header_limit;
    }
    return;
  }
  if (!takeField(view(name), view(value), known == http::field::location))
    ec = http::error::header_limit;
}

bool AnswerParser::takeField(std::string_view name, std::string_view value, bool isLocation) {
  // A head of many small fields takes far more room as entries than as text.
  if (hold_ && !hold_->take(name.size() + value.size() + MemoryBudget::kFieldCost))
    return !(overBudget = true);
  if (isLocation && !location) location.emplace(value);
  fields.add(name, value);
  return true;
}

void AnswerParser::on_header_impl(error_code& ec) {
  ec = {};
  // Codings that came with chunked last, or without chunked at all: the body as it is
  // passed on is still in them, so a reader learns of them where it looks.
  if (!transferCodings_.empty() && (chunked() || !sawChunked_))
    fields.add("Content-Encoding", transferCodings_);
  if (auto length = content_length()) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *length).ptr;
    fields.add("Content-Length", std::string_view(digits, end - digits));
  }
  fields.order();
  contentEncoding = fields.value("Content-Encoding");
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

AnswerParser::Lean AnswerParser::parseHeadLean(beast::flat_buffer& buffer, error_code& ec) {
  // Beast reads the status line and the framing fields, handed over as they came; the
  // others are read here in one pass, where a field costs neither Beast's checks nor an
  // entry of its own. Anything out of the ordinary (a byte outside visible ASCII, a folded
  // line, a bare CR or LF) is left to Beast whole, so what is refused stays what Beast
  // refuses.
  const std::string_view text = textOf(buffer);
  const std::size_t limit = std::min<std::size_t>({text.size(), headerLimit_, kLeanHeadLimit});
  const char* const begin = text.data();
  const char* const end = begin + limit;
  const Lean more = limit < text.size() || limit == kLeanHeadLimit || limit == headerLimit_
                        ? Lean::ToBeast
                        : Lean::NeedMore;
  // After a line's CR: its LF.
  auto lineEnd = [&](const char*& p) {
    if (p + 1 >= end) return more;
    if (p[1] != '\n') return Lean::ToBeast;
    p += 2;
    return Lean::Done;
  };

  // A status line that is not "HTTP/x.y nnn" Beast refuses as soon as it sees it, before
  // the head has ended (a server that speaks another protocol may never end it): so is
  // it here.
  constexpr std::string_view kShape = "HTTP/0.0 000";
  for (std::size_t i = 0; i < std::min(kShape.size(), text.size()); ++i) {
    if (kShape[i] == '0' ? !isDigit(text[i]) : text[i] != kShape[i]) return Lean::ToBeast;
  }
  if (text.size() > kShape.size() && text[kShape.size()] != ' ' && text[kShape.size()] != '\r')
    return Lean::ToBeast;

  const char* p = begin;
  while (p < end && is(kPlain, *p)) ++p;
  if (p == end) return more;
  if (*p != '\r') return Lean::ToBeast;
  const std::string_view statusLine(begin, p - begin);
  if (auto r = lineEnd(p); r != Lean::Done) return r;

  char framing[1024];
  std::size_t framingSize = 0;
  auto append = [&](std::string_view piece) {
    if (framingSize + piece.size() > sizeof framing) return false;
    std::memcpy(framing + framingSize, piece.data(), piece.size());
    framingSize += piece.size();
    return true;
  };
  if (!append(statusLine)) return Lean::ToBeast;
  // The space before an empty reason, where Beast wants it.
  if (statusLine.size() == 12 && endsAfterCode(std::string_view(begin, 14)) && !append(" "))
    return Lean::ToBeast;
  append("\r\n");

  // Where the plain fields lie in the head, taken once the head is known to be whole.
  struct Span {
    std::size_t name, nameSize, value, valueSize;
  };
  std::array<Span, 64> spans;
  std::size_t count = 0;
  std::optional<std::string_view> firstLocation;
  std::size_t cost = 0;
  // Beast checks a framing field as soon as it has its line, and a head may never end:
  // one that has shown one and is not complete yet is Beast's.
  bool sawFraming = false;
  auto fail = [&](Lean r) { return r == Lean::NeedMore && sawFraming ? Lean::ToBeast : r; };
  for (;;) {
    if (p == end) return fail(more);
    if (*p == '\r') {
      if (auto r = lineEnd(p); r != Lean::Done) return fail(r);
      break;
    }
    const char* const line = p;
    while (p < end && is(kToken, *p)) ++p;
    if (p == end) return fail(more);
    if (p == line || *p != ':') return fail(Lean::ToBeast);
    const std::string_view name(line, p - line);
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value = p;
    const char* valueEnd = p;
    for (; p < end && is(kPlain, *p); ++p)
      if (*p != ' ' && *p != '\t') valueEnd = p + 1;
    if (p == end) return fail(more);
    if (*p != '\r') return fail(Lean::ToBeast);
    const char* const fieldEnd = p;
    if (auto r = lineEnd(p); r != Lean::Done) return fail(r);
    if (isFraming(name)) {
      sawFraming = true;
      if (!append(std::string_view(line, fieldEnd - line)) || !append("\r\n"))
        return fail(Lean::ToBeast);
      continue;
    }
    const std::string_view v(value, valueEnd - value);
    if (!firstLocation && equalsLower(name, "location")) firstLocation = v;
    cost += name.size() + v.size() + MemoryBudget::kFieldCost;
    if (count == spans.size()) return fail(Lean::ToBeast);
    spans[count++] = {static_cast<std::size_t>(name.data() - begin), name.size(),
                      static_cast<std::size_t>(v.data() - begin), v.size()};
  }
  if (!append("\r\n")) return fail(Lean::ToBeast);

  started_ = true;
  // A head of many small fields takes far more room as entries than as text.
  if (hold_ && !hold_->take(cost)) {
    overBudget = true;
    ec = http::error::header_limit;
    return Lean::Done;
  }
  if (firstLocation) location.emplace(*firstLocation);
  fields.assign(std::string_view(begin, p - begin), count);
  for (const Span& f : std::span(spans.data(), count))
    fields.addAt(f.name, f.nameSize, f.value, f.valueSize);
  const bool wasEager = eager();
  eager(false);
  put(boost::asio::buffer(framing, framingSize), ec);
  eager(wasEager);
  if (ec == http::error::need_more && is_header_done()) ec = {};
  if (ec) return Lean::Done;
  buffer.consume(p - begin);
  if (wasEager && !is_done() && buffer.size() > 0) buffer.consume(put(buffer.data(), ec));
  return Lean::Done;
}

beast::error_code AnswerParser::parse(beast::flat_buffer& buffer) {
  if (!started_) {
    // Empty lines before the status line are skipped (RFC 9112, 2.2), and only there.
    while (textOf(buffer).starts_with("\r\n")) buffer.consume(2);
    const std::string_view text = textOf(buffer);
    if (text.empty() || text == "\r") return http::error::need_more;
    beast::error_code ec;
    switch (parseHeadLean(buffer, ec)) {
      case Lean::Done:
        return ec;
      case Lean::NeedMore:
        gathering_ = true;
        return http::error::need_more;
      case Lean::ToBeast:
        break;
    }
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
