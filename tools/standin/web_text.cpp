/*
 * Picks values out of HTTP request text and makes random names, hex strings and time stamps,
 * keeping no state between calls. The parsers answer absent or unusable input with an empty string
 * rather than an error, so a caller cannot tell a missing field from an empty one. The random
 * helpers share one source that throws when it fails.
 */
#include "web_text.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <ctime>
#include <stdexcept>

#include "base/text.hpp"
#include "net/url.hpp"

namespace standin {

namespace {

void randomBytes(unsigned char* out, std::size_t n) {
  // Without entropy the codes and keys would be guessable; better to stop.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
}

}  // namespace

std::string formField(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    auto amp = encoded.find('&');
    auto pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    auto eq = pair.find('=');
    // The name is decoded before it is compared, so "sl%75g=x" matches "slug". A pair without "="
    // counts as a name with an empty value.
    if (ferrox::formDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : ferrox::formDecode(pair.substr(eq + 1));
  }
  return {};
}

std::string bearerToken(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer ";
  // Also keeps the loop below from reading past the end of a short header.
  if (authorization.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return {};
  auto token = authorization.substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  return std::string(token);
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randomBytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) ferrox::appendHexByte(out, b);
  return out;
}

std::string randomSlug(std::size_t length) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Bytes 252 to 255 are dropped, since they would map to "a" to "d" again and make those letters
  // likelier. A block may therefore yield too few characters, and another is drawn.
  while (out.size() < length) {
    unsigned char b[16];
    randomBytes(b, sizeof b);
    for (unsigned char c : b)
      if (c < 252 && out.size() < length) out.push_back(alphabet[c % 36]);  // 252 = 7 * 36
  }
  return out;
}

bool validSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 63 || slug.front() == '-' || slug.back() == '-') return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string slugFromHost(std::string_view host) {
  // "Demo.localhost.:8080" loses its port, then the root dot, and ends as "demo".
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view suffix = ".localhost";
  // The result may still contain dots: "a.b.localhost" gives "a.b". It is not checked against
  // validSlug() here.
  if (lower.size() <= suffix.size() ||
      lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0)
    return {};
  lower.resize(lower.size() - suffix.size());
  return lower;
}

std::string utcTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace standin
