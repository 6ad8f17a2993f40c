#include "net/url.hpp"

#include <algorithm>
#include <charconv>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "protocol/base64.hpp"

namespace ferrox {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

Result<void> parseAuthority(std::string_view authority, Url& url) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    url.host = std::string(authority.substr(0, close + 1));
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("invalid character after host " + quoted(rest));
      port = rest.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
        !std::all_of(port.begin(), port.end(), isDigit))
      return Error("invalid port " + quoted(port));
  }
  url.port = std::string(port);
  return {};
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto dropLastSegment = [&out] {
    auto slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', 1);
      out += in.substr(0, next);
      in.remove_prefix(next == std::string_view::npos ? in.size() : next);
    }
  }
  return out;
}

}  // namespace

std::string Url::hostPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::bareHost() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::str() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += hostPort();
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  if (hasControlByte(text)) return Error("invalid control character in URL");
  Url url;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (auto question = text.find('?'); question != std::string_view::npos) {
    url.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  // A scheme ends at the first colon, if that comes before any slash.
  if (auto colon = text.find(':'); colon != std::string_view::npos && colon < text.find('/')) {
    auto scheme = text.substr(0, colon);
    if (!isScheme(scheme)) {
      if (colon == 0) return Error("missing protocol scheme");
      return Error("first path segment in URL cannot contain colon");
    }
    url.scheme = std::string(scheme);
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    auto end = std::min(text.find('/'), text.size());
    url.hasAuthority = true;
    if (auto r = parseAuthority(text.substr(0, end), url); !r) return r.error();
    text.remove_prefix(end);
  }
  url.path = std::string(text);
  return url;
}

Url resolveReference(const Url& base, const Url& reference) {
  Url target;
  if (!reference.scheme.empty()) {
    target = reference;
    target.path = removeDotSegments(reference.path);
    return target;
  }
  if (reference.hasAuthority) {
    target = reference;
    target.path = removeDotSegments(reference.path);
  } else {
    if (reference.path.empty()) {
      target.path = base.path;
      target.query = reference.query ? reference.query : base.query;
    } else {
      if (reference.path.front() == '/') {
        target.path = removeDotSegments(reference.path);
      } else if (base.hasAuthority && base.path.empty()) {
        target.path = removeDotSegments("/" + reference.path);
      } else {
        auto slash = base.path.rfind('/');
        std::string merged =
            slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1);
        target.path = removeDotSegments(merged + reference.path);
      }
      target.query = reference.query;
    }
    target.hasAuthority = base.hasAuthority;
    target.userinfo = base.userinfo;
    target.host = base.host;
    target.port = base.port;
  }
  target.scheme = base.scheme;
  target.fragment = reference.fragment;
  return target;
}

std::string redactedUrl(std::string_view text) {
  const auto slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  const auto start = slashes + 2;
  const auto authorityEnd = text.find_first_of("/?#", start);
  const auto authority = text.substr(start, authorityEnd == std::string_view::npos
                                                ? std::string_view::npos
                                                : authorityEnd - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

std::string basicAuthorization(std::string_view userinfo) {
  return "Basic " + base64Encode(percentDecode(userinfo));
}

bool hasValidHost(const Url& url) {
  const std::string& host = url.host;
  if (host.empty()) return false;
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' &&
           std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return hexDigitValue(c) >= 0 || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return isAlpha(c) || isDigit(c) ||
           std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
  });
}

namespace {

std::string decodeEscapes(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexDigitValue(text[i + 1]);
      const int low = hexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsBlank && text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

}  // namespace

std::string percentDecode(std::string_view text) { return decodeEscapes(text, false); }

std::string formDecode(std::string_view text) { return decodeEscapes(text, true); }

}  // namespace ferrox
