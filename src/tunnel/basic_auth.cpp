/*
 * Turns a USER:PASS value into a SHA-256 digest once, then judges each request by hashing the
 * credentials it carries and comparing digests. The plain text is not kept in the object. A caller
 * checks with admits before strip, since strip removes the very field that admits reads.
 */
#include "tunnel/basic_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/text.hpp"
#include "protocol/base64.hpp"

namespace ferrox {

namespace {

// Returns the raw digest bytes, not hex, so the length is the same for any input.
std::string sha256(std::string_view text) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace

Result<BasicAuth> BasicAuth::parse(std::string_view value) {
  // The line feed goes first, so that "\r\n" loses both characters. This must precede the
  // empty-password check: "user:\n" would otherwise pass it.
  if (value.ends_with('\n')) value.remove_suffix(1);
  if (value.ends_with('\r')) value.remove_suffix(1);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos)
    return Error("credentials must be USER:PASS, with a colon after the user name");
  if (colon + 1 == value.size()) return Error("the password must not be empty");
  if (hasControlByte(value)) return Error("credentials must not hold control characters");
  return BasicAuth(sha256(value));
}

// The first Authorization entry decides; later ones are not looked at.
bool BasicAuth::admits(const HeaderMap& headers) const {
  for (const auto& [name, value] : headers) {
    if (!equalsIgnoreCase(name, "Authorization")) continue;
    std::string_view v = trimmed(value);
    const auto space = v.find(' ');
    if (space == std::string_view::npos || !equalsIgnoreCase(v.substr(0, space), "Basic"))
      return false;
    // Trimming again allows several spaces between the scheme and the value.
    auto decoded = base64Decode(trimmed(v.substr(space + 1)));
    if (!decoded) return false;
    // Digests of equal length, compared without an early exit: the time tells nothing of
    // how much of a guess was right.
    const std::string given = sha256(*decoded);
    return CRYPTO_memcmp(given.data(), digest_.data(), digest_.size()) == 0;
  }
  return false;
}

void BasicAuth::strip(HeaderMap& headers) {
  // Removes every entry with that name in any letter case, whatever its scheme.
  std::erase_if(headers, [](const auto& entry) {
    return equalsIgnoreCase(entry.first, "Authorization");
  });
}

HeaderMap BasicAuth::challengeFields() {
  return {{"Content-Type", "text/plain"}, {"Www-Authenticate", "Basic realm=\"ferrox\""}};
}

}  // namespace ferrox
