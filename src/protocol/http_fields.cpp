#include "protocol/http_fields.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace ferrox {
namespace {

// Byte tests by table: these run for every header field of every request and answer,
// and the C library's versions are calls that consult the locale.
constexpr bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr auto kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = isAsciiAlnum(static_cast<unsigned char>(c));
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isTokenByte(unsigned char c) { return kTokenBytes[c]; }

// Bytes that may stand unescaped in a request path.
bool isPathByte(unsigned char c) {
  if (isAsciiAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]/%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  appendHexByte(out, c, /*upper=*/true);
}

}  // namespace

bool isHttpToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenByte(static_cast<unsigned char>(c));
  });
}

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    return c != '\t' && isControlByte(static_cast<unsigned char>(c));
  });
}

std::string canonicalHeaderName(std::string_view name) {
  // One pass that checks and converts: this runs for every field of every request and
  // answer. A name that is not a token stays as it came.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (!isTokenByte(u)) return std::string(name);
    if (upper && u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
    if (!upper && u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
    upper = u == '-';
  }
  return out;
}

bool hasValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::string escapeRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (isPathByte(u))
      out += c;
    else
      appendEscaped(out, u);
  }
  return out;
}

std::string escapeRequestQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

bool hasListItem(std::string_view list, std::string_view item) {
  bool found = false;
  forEachListItem(list,
                  [&](std::string_view each) { return !(found = equalsIgnoreCase(each, item)); });
  return found;
}

bool isHopByHop(std::string_view canonicalName) {
  static constexpr std::string_view kNames[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                "Te",         "Trailer",    "Transfer-Encoding",
                                                "Upgrade"};
  return std::find(std::begin(kNames), std::end(kNames), canonicalName) != std::end(kNames);
}

}  // namespace ferrox
