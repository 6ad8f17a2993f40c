#include "net/answer_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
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

// tchar of RFC 9110, 5.6.2: the bytes of a field name.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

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

void AnswerFields::reserve(std::size_t bytes, std::size_t count) {
  text_.reserve(bytes);
  entries_.reserve(count);
}

void AnswerFields::add(std::string_view name, std::string_view value) {
  Entry e{};
  e.name = static_cast<std::uint32_t>(text_.size());
  e.nameSize = static_cast<std::uint32_t>(name.size());
  // The canonical form as canonicalHeaderName makes it, written as it is copied.
  const bool token = std::all_of(name.begin(), name.end(),
                                 [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
  bool upper = true;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (token && upper && u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
    if (token && !upper && u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
    upper = u == '-';
    text_ += c;
  }
  e.value = static_cast<std::uint32_t>(text_.size());
  e.valueSize = static_cast<std::uint32_t>(value.size());
  text_ += value;
  entries_.push_back(e);
}

void AnswerFields::order() {
  auto before = [this](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); };
  // A head has a few dozen fields at most, as a rule: an insertion sort, which allocates
  // nothing, unless it has many.
  if (entries_.size() > 64) {
    std::stable_sort(entries_.begin(), entries_.end(), before);
    return;
  }
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    const Entry e = entries_[i];
    std::size_t j = i;
    for (; j > 0 && before(e, entries_[j - 1]); --j) entries_[j] = entries_[j - 1];
    entries_[j] = e;
  }
}

bool AnswerFields::has(std::string_view canonicalName) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return nameOf(e) == canonicalName; });
}

std::optional<std::string> AnswerFields::value(std::string_view canonicalName) const {
  std::optional<std::string> joined;
  for (const Entry& e : entries_) {
    if (nameOf(e) != canonicalName) continue;
    if (joined) {
      *joined += ", ";
      *joined += valueOf(e);
    } else {
      joined.emplace(valueOf(e));
    }
  }
  return joined;
}

HeaderMap AnswerFields::toMap() const {
  HeaderMap map;
  for (std::size_t i = 0; i < entries_.size();) {
    const std::string_view name = nameOf(entries_[i]);
    std::string& value = map.emplace_hint(map.end(), name, valueOf(entries_[i]))->second;
    for (++i; i < entries_.size() && nameOf(entries_[i]) == name; ++i) {
      value += ", ";
      value += valueOf(entries_[i]);
    }
  }
  return map;
}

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

bool AnswerParser::parseHeadLean(beast::flat_buffer& buffer, std::size_t size, error_code& ec) {
  const std::string_view head = textOf(buffer).substr(0, size);
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  if (statusLine.find_first_of("\r\n") != std::string_view::npos) return false;
  // Beast reads the status line and the framing fields, handed over as they came; the
  // others are read here, where a field costs neither Beast's checks nor an entry of its
  // own. Anything out of the ordinary (a byte outside visible ASCII, a folded line) is
  // left to Beast whole, so what is refused stays what Beast refuses.
  char framing[1024];
  std::size_t framingSize = 0;
  auto append = [&](std::string_view text) {
    if (framingSize + text.size() > sizeof framing) return false;
    std::memcpy(framing + framingSize, text.data(), text.size());
    framingSize += text.size();
    return true;
  };
  if (!append(statusLine)) return false;
  if (endsAfterCode(head.substr(0, lineEnd + 2)) && !append(" ")) return false;
  if (!append("\r\n")) return false;

  struct Field {
    std::string_view name, value;
  };
  // Checked before any is taken, so that a head left to Beast has taken nothing.
  Field others[64];
  std::size_t count = 0;
  std::size_t at = lineEnd + 2;
  while (at < size - 2) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    std::size_t colon = 0;
    while (colon < line.size() && isTokenChar(static_cast<unsigned char>(line[colon]))) ++colon;
    if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
    for (char c : line.substr(colon + 1)) {
      auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    const std::string_view name = line.substr(0, colon);
    if (isFraming(name)) {
      if (!append(line) || !append("\r\n")) return false;
      continue;
    }
    if (count == std::size(others)) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isSpaceOrTab(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpaceOrTab(value.back())) value.remove_suffix(1);
    others[count++] = {name, value};
  }
  if (!append("\r\n")) return false;

  started_ = true;
  fields.reserve(size, count + 4);
  for (std::size_t i = 0; i < count; ++i) {
    if (!takeField(others[i].name, others[i].value, equalsLower(others[i].name, "location"))) {
      ec = http::error::header_limit;
      return true;
    }
  }
  const bool wasEager = eager();
  eager(false);
  put(boost::asio::buffer(framing, framingSize), ec);
  eager(wasEager);
  if (ec == http::error::need_more && is_header_done()) ec = {};
  if (ec) return true;
  buffer.consume(size);
  if (wasEager && !is_done() && buffer.size() > 0) buffer.consume(put(buffer.data(), ec));
  return true;
}

beast::error_code AnswerParser::parse(beast::flat_buffer& buffer) {
  if (!started_) {
    // Empty lines before the status line are skipped (RFC 9112, 2.2), and only there.
    while (textOf(buffer).starts_with("\r\n")) buffer.consume(2);
    const std::string_view text = textOf(buffer);
    if (text.empty() || text == "\r") return http::error::need_more;
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 <= headerLimit_) {
      beast::error_code ec;
      if (parseHeadLean(buffer, end + 4, ec)) return ec;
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
