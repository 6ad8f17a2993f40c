#pragma once
// HTTP field and request-target rules shared by the tunnel's request building and the
// local HTTP client: tokens, canonical field names, valid values, escaping.

#include <string>
#include <string_view>

namespace ferrox {

// First letter and every letter after a hyphen upper case, the rest lower case; a name
// holding a byte that may not stand in a token comes back unchanged.
std::string canonicalHeaderName(std::string_view name);

bool isHttpToken(std::string_view text);
// No control bytes other than the horizontal tab.
bool isValidHeaderValue(std::string_view value);

// The path as sent: valid path characters and percent-escapes unchanged, every other
// byte percent-encoded, "/" for an empty path.
std::string escapeRequestPath(std::string_view path);
// The query as sent: unchanged except for blanks, which cannot stand in a request line.
std::string escapeRequestQuery(std::string_view query);
// Whether every "%" starts an escape of two hexadecimal digits.
bool hasValidEscapes(std::string_view text);

}  // namespace ferrox
