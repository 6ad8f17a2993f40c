#include "tunnel/local_request.hpp"

#include <algorithm>
#include <cctype>

#include "base/quote.hpp"
#include "protocol/base64.hpp"

namespace ferrox {
namespace {

bool isTokenByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Bytes that may stand unescaped in a request path.
bool isPathByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]/%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

void appendEscaped(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

std::string methodErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  std::transform(op.begin() + 1, op.end(), op.begin() + 1,
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return op;
}

}  // namespace

bool isHttpToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenByte(static_cast<unsigned char>(c));
  });
}

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c != '\t' && isControl(static_cast<unsigned char>(c)); });
}

std::string canonicalHeaderName(std::string_view name) {
  if (!isHttpToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

bool hasValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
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

std::string localServerError(std::string_view errorOp, std::string_view url,
                             std::string_view cause) {
  std::string text = "local server error: ";
  text += errorOp;
  text += ' ';
  text += quoted(url);
  text += ": ";
  text += cause;
  return text;
}

Result<LocalRequest> makeLocalRequest(std::int64_t port, const RequestMessage& message) {
  LocalRequest request;
  // The body comes first: a request with a bad body is refused whatever else is wrong.
  if (!message.Body.empty()) {
    auto decoded = base64Decode(message.Body);
    if (!decoded) return Error("invalid request body encoding");
    request.body = std::move(*decoded);
  }

  const Error cannotCreate("failed to create request");
  const std::string_view method = message.Method;
  if (!method.empty() && !isHttpToken(method)) return cannotCreate;
  const std::string_view path = message.Path;
  if (!path.empty() && path.front() != '/' && path.front() != '?') return cannotCreate;
  if (port < 0) return cannotCreate;
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return isControl(static_cast<unsigned char>(c)); }))
    return cannotCreate;

  // The fragment starts at the first "#", even inside the query; it is checked but not sent.
  const auto hash = path.find('#');
  const auto beforeFragment = path.substr(0, hash);
  const auto question = beforeFragment.find('?');
  const auto pathPart = beforeFragment.substr(0, question);
  if (!hasValidEscapes(pathPart)) return cannotCreate;
  if (hash != std::string_view::npos && !hasValidEscapes(path.substr(hash + 1)))
    return cannotCreate;

  request.method = method.empty() ? "GET" : std::string(method);
  request.errorOp = methodErrorOp(method);
  request.host = "localhost:" + std::to_string(port);
  request.url = "http://" + request.host + escapeRequestPath(pathPart);
  if (question != std::string_view::npos)
    request.url += "?" + escapeRequestQuery(beforeFragment.substr(question + 1));

  // Entries are applied under their canonical names; a later name with the same canonical
  // form replaces an earlier one.
  for (const auto& [name, value] : message.Headers) {
    if (!isHttpToken(name))
      return Error(localServerError(request.errorOp, request.url,
                                    "invalid header field name " + quoted(name)));
    auto canonical = canonicalHeaderName(name);
    if (!isValidHeaderValue(value))
      return Error(localServerError(request.errorOp, request.url,
                                    "invalid header field value for " + quoted(canonical)));
    if (canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding")
      continue;
    request.headers[std::move(canonical)] = value;
  }

  if (port == 0 || port > 65535)
    return Error(
        localServerError(request.errorOp, request.url, "invalid port " + std::to_string(port)));
  return request;
}

}  // namespace ferrox
