// Feeds arbitrary tunnel requests (fields NUL-separated: port, method, path, body, then
// header names and values) to the builder of the local request. A request it builds must
// be one that can go on the wire as it is: a request target of printable bytes that keeps
// the meaning of the path it came from, token method and field names, field values
// without control bytes. A request it refuses gets one of the three refusals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/local_request.hpp"
#include "protocol/base64.hpp"
#include "protocol/http_fields.hpp"

namespace {

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty() && out.size() < 32) {
    auto nul = text.find('\0');
    out.push_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a path stands for, once its escapes are undone.
std::string unescaped(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 &&
        hexValue(path[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = fields(std::string_view(reinterpret_cast<const char*>(data), size));
  if (f.size() < 3) return 0;
  std::int64_t port = 0;
  for (char c : f[0].substr(0, 8)) port = port * 256 + static_cast<unsigned char>(c);
  if (!f[0].empty() && f[0][0] == '-') port = -port;
  ferrox::RequestMessage message;
  message.Type = "request";
  message.Method = std::string(f[1]);
  message.Path = std::string(f[2]);
  if (f.size() > 3) message.Body = std::string(f[3]);
  for (std::size_t i = 4; i + 1 < f.size(); i += 2) message.Headers[std::string(f[i])] = f[i + 1];

  auto built = ferrox::makeLocalRequest(port, message);
  if (!built) {
    const std::string& why = built.error().text();
    if (why != "invalid request body encoding" && why != "failed to create request" &&
        why.rfind("local server error: ", 0) != 0) {
      std::abort();
    }
    return 0;
  }

  const std::string origin = "http://localhost:" + std::to_string(port);
  if (port < 1 || port > 65535) std::abort();
  if (built->host != "localhost:" + std::to_string(port)) std::abort();
  if (built->url.rfind(origin + "/", 0) != 0) std::abort();
  std::string_view target = std::string_view(built->url).substr(origin.size());
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '#') std::abort();
  }

  // The path part: every "%" starts an escape, escaping it again changes nothing, and it
  // stands for the same bytes as the path of the message.
  std::string_view sentPath = target.substr(0, target.find('?'));
  if (!ferrox::hasValidEscapes(sentPath)) std::abort();
  if (ferrox::escapeRequestPath(sentPath) != sentPath) std::abort();
  std::string_view asked = std::string_view(message.Path).substr(0, message.Path.find('#'));
  asked = asked.substr(0, asked.find('?'));
  if (unescaped(sentPath) != unescaped(asked.empty() ? "/" : asked)) std::abort();

  if (!ferrox::isHttpToken(built->method)) std::abort();
  if (message.Body.empty() ? built->body.has_value()
                           : built->body != ferrox::base64Decode(message.Body)) {
    std::abort();
  }
  for (const auto& [name, value] : built->headers) {
    if (!ferrox::isHttpToken(name) || ferrox::canonicalHeaderName(name) != name) std::abort();
    if (!ferrox::isValidHeaderValue(value)) std::abort();
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") std::abort();
  }
  return 0;
}
