#pragma once
// HTTP field and request-target rules shared by the tunnel's request building and the
// local HTTP client: tokens, canonical field names, valid values, escaping.

#include <string>
#include <string_view>

#include "base/text.hpp"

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

// Calls `visit` with each item of the comma-separated field value `list`, blanks around
// it trimmed, empty items left out; stops early when `visit` returns false.
template <class Visit>
void forEachListItem(std::string_view list, Visit&& visit) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto item = trimmed(list.substr(0, comma));
    if (!item.empty() && !visit(item)) return;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
}

// Whether the comma-separated field value `list` holds `item`, letter case ignored.
bool hasListItem(std::string_view list, std::string_view item);

// Whether a field of this canonical name belongs to one connection and never passes an
// intermediary (RFC 9110, 7.6.1): Connection, Keep-Alive, Proxy-Connection, Te, Trailer,
// Transfer-Encoding and Upgrade. The fields that Connection names are such fields too.
bool isHopByHop(std::string_view canonicalName);

}  // namespace ferrox
