#include "tunnel/tunnel_log.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "protocol/json.hpp"

namespace ferrox {

namespace {

// "2026-12-18T05:04:03.123Z": RFC 3339, UTC, milliseconds.
std::string timeNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
  return text;
}

// `text` as a JSON string literal for the log: the JSON writer's, with DEL and the C1
// controls (U+0080 to U+009F) escaped as well. JSON lets them through raw, and the tunnel's
// messages keep them so, but a terminal acts on them.
void appendLogString(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  json::appendString(out, text);
  if (out.find_first_of("\x7f\xc2", start) == std::string::npos) return;
  // The writer's output is valid UTF-8, so 0xC2 always starts a two-byte character.
  const std::string written = out.substr(start);
  out.resize(start);
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto c = static_cast<unsigned char>(written[i]);
    const auto next = i + 1 < written.size() ? static_cast<unsigned char>(written[i + 1]) : 0;
    if (c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) {
      const unsigned rune = c == 0x7f ? c : next;
      out += "\\u00";
      out.push_back(hex[rune >> 4]);
      out.push_back(hex[rune & 15]);
      if (c == 0xc2) ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// A JSON object written member by member; every text is escaped by appendLogString, so no
// control character reaches the terminal raw.
class Record {
 public:
  explicit Record(std::string_view event) {
    out_ = "{\"time\":\"" + timeNow() + "\"";
    text("event", event);
  }
  Record& text(std::string_view name, std::string_view value) {
    key(name);
    appendLogString(out_, value);
    return *this;
  }
  Record& number(std::string_view name, long long value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
  }
  Record& milliseconds(std::string_view name, std::chrono::microseconds value) {
    key(name);
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(value.count()) / 1000.0);
    out_ += text;
    return *this;
  }
  Record& flag(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
  }
  void write() {
    out_ += '}';
    logRecord(out_);
  }

 private:
  void key(std::string_view name) {
    out_ += ',';
    appendLogString(out_, name);
    out_ += ':';
  }
  std::string out_;
};

}  // namespace

void TunnelLog::request(const RequestRecord& r) const {
  if (format_ == LogFormat::Text) {
    std::string line;
    line.reserve(r.method.size() + r.path.size() + 16);
    line.append(r.method).append(" ").append(r.path).append(" \u2192 ");
    line += std::to_string(r.status);
    logLine(line);
    return;
  }
  Record("request")
      .text("request_id", r.requestID)
      .text("method", r.method)
      .text("path", r.path)
      .number("status", r.status)
      .milliseconds("duration_ms", r.duration)
      .number("request_bytes", static_cast<long long>(r.requestBytes))
      .number("response_bytes", static_cast<long long>(r.answerBytes))
      .flag("by_ferrox", r.madeUp)
      .write();
}

void TunnelLog::connected(std::string_view publicURL) const {
  if (format_ == LogFormat::Json) Record("connected").text("url", publicURL).write();
}

void TunnelLog::disconnected(std::string_view why, std::chrono::milliseconds delay) const {
  if (format_ == LogFormat::Text) return;
  Record("disconnected").text("error", why).write();
  Record("reconnecting").number("delay_ms", delay.count()).write();
}

void TunnelLog::note(std::string_view text) const {
  if (format_ == LogFormat::Text) {
    logLine(text);
    return;
  }
  Record("log").text("message", text).write();
}

void TunnelLog::warning(std::string_view text) const { message("warning", "Warning: ", text); }

void TunnelLog::error(std::string_view text) const { message("error", "Error: ", text); }

void TunnelLog::message(std::string_view event, std::string_view prefix,
                        std::string_view text) const {
  if (format_ == LogFormat::Text) {
    flushLog();  // request lines held back come first: this line may be about one of them
    const std::string line = std::string(prefix) + terminalSafe(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  Record(event).text("message", text).write();
}

}  // namespace ferrox
