#pragma once
// Small text helpers of the stand-in's HTTP side: query and form fields, bearer
// credentials, random codes and keys, time stamps.

#include <string>
#include <string_view>

namespace standin {

// The percent-decoded value of the first `name` field in a query or form body
// ("a=1&b=2", "+" for a blank); "" when absent.
std::string formField(std::string_view encoded, std::string_view name);

// The credential after "Bearer " (scheme in any letter case); "" when there is none.
std::string bearerToken(std::string_view authorization);

// `bytes` random bytes from OpenSSL's generator, as lower-case hex.
std::string randomHex(std::size_t bytes);
// A random tunnel name of `length` lower-case letters and digits.
std::string randomSlug(std::size_t length);

// Lower-case letters, digits and inner hyphens, 1 to 63 characters: a DNS label.
bool validSlug(std::string_view slug);

// The slug of a Host value "SLUG.localhost[:PORT]" (letter case ignored); "" otherwise.
std::string slugFromHost(std::string_view host);

// The current UTC time as RFC 3339 text, e.g. "2026-01-02T03:04:05Z".
std::string utcTimestamp();

}  // namespace standin
