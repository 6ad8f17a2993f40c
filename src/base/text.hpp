#pragma once
// ASCII text helpers for protocol names and values (header fields, schemes, hosts), which
// compare and fold case byte by byte, independent of any locale.

#include <string>
#include <string_view>

namespace ferrox {

// `text` with the letters A-Z lower-cased; every other byte unchanged.
std::string asciiLower(std::string_view text);

// Equal when letter case is ignored (ASCII letters only).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// `text` without leading and trailing bytes from `blanks`.
std::string_view trimmed(std::string_view text, std::string_view blanks = " \t");

}  // namespace ferrox
